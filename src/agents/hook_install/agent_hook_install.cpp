#include "agents/hook_install/agent_hook_install.hpp"

namespace mivora {

Result<AgentHookStatus> install_agent_status_hook(const std::string& agent_id) {
    return fail("install_agent_status_hook is not built yet: " + agent_id);
}

}  // namespace mivora
