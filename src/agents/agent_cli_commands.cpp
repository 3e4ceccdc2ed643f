/*
 * Exposes the agent program checks as IPC commands. The Claude checks and program detection each
 * run as one blocking job on the shared task runtime. The latest-version command validates the
 * agent id, resolves the stored proxy on that runtime, then fetches the release document.
 * register_agent_cli_commands binds each function to its name, the last with an "agentId" argument
 * and the database state.
 */
#include "agents/agent_cli_commands.hpp"

#include "agents/agent_cli_versions.hpp"
#include "database/database.hpp"
#include "core/task_runtime.hpp"
#include "network/network_proxy.hpp"

namespace mivora {

Unit check_claude_ready_command() {
    // Uses check_claude_ready's default time limit.
    return TaskRuntime::shared().run_blocking<void>("check_claude_ready", [] { return check_claude_ready(); });
}

Result<ClaudeCliInfo> get_claude_cli_info_command() {
    return TaskRuntime::shared().run_blocking<ClaudeCliInfo>(
        "get_claude_cli_info", []() -> Result<ClaudeCliInfo> { return get_claude_cli_info(); });
}

Result<std::vector<AgentCliInfo>> inspect_agent_clis() {
    // The detection has a failure text of its own.
    return TaskRuntime::shared().run_blocking<std::vector<AgentCliInfo>>(
        "inspect_agent_clis", []() -> Result<std::vector<AgentCliInfo>> {
            try {
                return inspect_agent_clis_blocking();
            } catch (const std::exception& ex) {
                // An exception from detection becomes the fixed prefix followed by its message
                // instead of escaping the blocking job.
                return fail(std::string(kAgentDetectionTaskFailed) + ex.what());
            }
        });
}

Result<std::string> check_agent_latest_version_command(std::string agent_id, Database& database) {
    const AgentReleaseSources sources = agent_release_sources();
    // An unknown agent id fails here, before the database is read.
    if (auto known = agent_version_document(agent_id, sources); !known) return fail(known.error());
    auto proxy = TaskRuntime::shared().run_blocking<ResolvedNetworkProxy>(
        "check_agent_latest_version", [&database] { return resolve_stored_network_proxy(database); });
    if (!proxy) return fail(proxy.error());
    // The request itself runs on the calling thread, outside the blocking job.
    return check_agent_latest_version(agent_id, *proxy, sources);
}

void register_agent_cli_commands(ipc::CommandTable& t) {
    using namespace ipc;
    // Each runs a program and waits for it (with a time limit) on the blocking pool.
    t.async("check_claude_ready", check_claude_ready_command);
    t.async("get_claude_cli_info", get_claude_cli_info_command);
    t.async("inspect_agent_clis", inspect_agent_clis);
    // Reads the stored proxy settings, then makes one HTTPS request.
    t.async("check_agent_latest_version", check_agent_latest_version_command, arg<std::string>("agentId"),
            state<Database>("database"));
}

}  // namespace mivora
