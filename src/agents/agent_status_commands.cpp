/*
 * Exposes the hook-ingest settings and two agent-status inference functions as synchronous IPC
 * commands. Each row binds a command name to a function, its arguments by JSON key and the shared
 * states it needs.
 */
#include "agents/agent_status_commands.hpp"

namespace mivora {

// Copies only the port and the token, the part of the ingest settings a client needs.
Result<HookIngestClientConfig> get_hook_ingest_config(const HookIngestConfig& config) {
    return HookIngestClientConfig{config.port, config.token};
}

void register_agent_status_commands(ipc::CommandTable& t) {
    using namespace ipc;
    t.sync("get_hook_ingest_config", get_hook_ingest_config, state<HookIngestConfig>("ingest"));
    t.sync("infer_agent_user_response", infer_agent_user_response, arg<std::string>("sessionId"),
           arg<std::uint64_t>("baselineRevision"), arg<std::string>("expectedEventType"),
           state<HookStatusRuntime>("runtime"));
    t.sync("infer_agent_interrupt", infer_agent_interrupt, arg<std::string>("sessionId"),
           arg<std::optional<std::uint64_t>>("baselineRevision"), state<LiveTerminalSessions>("manager"),
           state<HookStatusRuntime>("runtime"));
}

}  // namespace mivora
