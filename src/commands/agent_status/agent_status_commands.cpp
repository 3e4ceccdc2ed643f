/*
 * Lets the pages read the hook ingest endpoint's port and token through a synchronous IPC command
 * backed by shared state.
 */
#include "commands/agent_status/agent_status_commands.hpp"

namespace mivora {

Result<HookIngestClientConfig> get_hook_ingest_config(const HookIngestConfig& config) {
    return HookIngestClientConfig{config.port, config.token};
}

void register_agent_status_commands(ipc::CommandTable& t) {
    using namespace ipc;
    // The handler receives the HookIngestConfig held in shared state under "ingest" and copies out
    // only the port and token.
    t.sync("get_hook_ingest_config", get_hook_ingest_config, state<HookIngestConfig>("ingest"));
}

}  // namespace mivora
