/*
 * Exposes hook installation to the interface as the async command ensure_agent_status_hook. It
 * takes agentId and runs install_agent_status_hook on the shared task runtime's blocking pool, so
 * the file work happens off the calling thread.
 */
#include "agents/hook_install/agent_hook_install_commands.hpp"

#include "core/task_runtime.hpp"

namespace mivora {

Result<AgentHookStatus> ensure_agent_status_hook(std::string agent_id) {
    return TaskRuntime::shared().run_blocking<AgentHookStatus>(
        "ensure_agent_status_hook", [id = std::move(agent_id)] { return install_agent_status_hook(id); });
}

void register_agent_hook_install_commands(ipc::CommandTable& t) {
    using namespace ipc;
    // Writes the agents' configuration files.
    t.async("ensure_agent_status_hook", ensure_agent_status_hook, arg<std::string>("agentId"));
}

}  // namespace mivora
