/*
 * Declares the ingest-config lookup and the function that adds the agent-status commands to an IPC
 * command table.
 */
#pragma once
#include "agents/hook_ingest/hook_ingest_config.hpp"
#include "agents/hook_ingest/hook_status_runtime.hpp"
#include "ipc/command_table.hpp"

namespace mivora {

Result<HookIngestClientConfig> get_hook_ingest_config(const HookIngestConfig& config);

// Rows: get_hook_ingest_config, infer_agent_user_response, infer_agent_interrupt.
void register_agent_status_commands(ipc::CommandTable& table);

}  // namespace mivora
