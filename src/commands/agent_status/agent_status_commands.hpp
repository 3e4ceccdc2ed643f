/*
 * Declarations for the hook ingest config command and the function that registers it.
 */
#pragma once
#include "hook_ingest/hook_ingest_config.hpp"
#include "ipc/command_table.hpp"

namespace mivora {

Result<HookIngestClientConfig> get_hook_ingest_config(const HookIngestConfig& config);

void register_agent_status_commands(ipc::CommandTable& table);

}  // namespace mivora
