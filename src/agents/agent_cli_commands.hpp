#pragma once
// The commands about the agents' programs: the Claude checks, program detection and the latest
// published versions.
#include <string>
#include <vector>

#include "agents/agent_cli_detection.hpp"
#include "core/result.hpp"
#include "ipc/command_table.hpp"

namespace mivora {

class Database;

inline constexpr std::string_view kAgentDetectionTaskFailed = "Agent detection background task failed: ";

Unit check_claude_ready_command();
Result<ClaudeCliInfo> get_claude_cli_info_command();
Result<std::vector<AgentCliInfo>> inspect_agent_clis();
// The release sources are agent_release_sources(): the defaults or the environment's addresses.
Result<std::string> check_agent_latest_version_command(std::string agent_id, Database& database);

// Rows: check_claude_ready, get_claude_cli_info, inspect_agent_clis, check_agent_latest_version.
void register_agent_cli_commands(ipc::CommandTable& table);

}  // namespace mivora
