#pragma once
// The command that (re)installs one agent's status hook for the interface.
#include <string>

#include "agents/hook_install/agent_hook_install.hpp"
#include "ipc/command_table.hpp"

namespace mivora {

// install_agent_status_hook on the blocking pool; a worker that ends without a result gives
// "ensure_agent_status_hook后台任务失败: {cause}".
Result<AgentHookStatus> ensure_agent_status_hook(std::string agent_id);

// Rows: ensure_agent_status_hook.
void register_agent_hook_install_commands(ipc::CommandTable& t);

}  // namespace mivora
