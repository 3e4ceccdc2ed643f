// Every agent's script against Mivora's own hook endpoint: what the scripts post is accepted and
// becomes the session's live status.
#include <gtest/gtest.h>

#include <thread>

#include "agents/hook_ingest/hook_ingest_server.hpp"
#include "agents/hook_ingest/hook_status_runtime.hpp"
#include "agents/hook_ingest/status_test_support.hpp"
#include "agents/hook_scripts/hook_script_runner.hpp"
#include "agents/rate_limits/claude_rate_limit_store.hpp"
#include "app/startup.hpp"

namespace mivora {
namespace {

using testing::HookScriptHome;

// Runs the real ingest server in a thread on a loopback listener, runs each agent's script once
// under its own session, then checks the status the app emitted for every session.
TEST(HookScriptsAtTheEndpoint, EachAgentsReportBecomesItsSessionsLiveStatus) {
    HookScriptHome home;
    MIVORA_REQUIRE_NODE(home);
    auto app = testing::make_test_app();
    ASSERT_TRUE(app);
    // Collects the app's status events under the agent status event name, so they can be awaited
    // and read back.
    testing::EmittedEvents statuses(*app, std::string(kAgentStatusEventName));
    testing::ManualNoticeScheduler scheduler;
    auto runtime = std::make_shared<HookStatusRuntime>(HookStatusRuntimeOptions{scheduler.scheduler()});
    auto control = std::make_shared<HookIngestServerControl>();
    auto listener = HookListener::bind_loopback();
    ASSERT_TRUE(listener) << listener.error();
    auto config = std::make_shared<HookIngestConfig>(HookIngestConfig{listener->port(), make_hook_token()});
    HookIngestServerState state;
    state.app = app.get();
    // The listener's descriptor is handed to the server state, and the server thread accepts on
    // it.
    state.listener_fd = listener->release();
    state.config = config;
    state.status_runtime = runtime;
    state.rate_limits = std::make_shared<ClaudeRateLimitStore>();
    state.control = control;
    std::thread server(run_hook_ingest_server, std::move(state));

    // Every run gets the server's real port and token but a session of its own, so the updates can
    // be told apart by session.
    const auto vars = [&](const std::string& session) {
        return std::map<std::string, std::string>{{"MIVORA_INGEST_PORT", std::to_string(config->port)},
                                                  {"MIVORA_INGEST_TOKEN", config->token},
                                                  {"MIVORA_SESSION_ID", session},
                                                  {"MIVORA_PROJECT_PATH", "/work/project"}};
    };
    const auto shared = home.agent_hook_script();
    struct Run {
        std::string session;
        std::vector<std::string> args;
        std::string input;
        std::string agent;
        std::string state;
    };
    // The codex and antigravity runs pass the event as an argument. The qoder run passes only the
    // agent, so its event comes from hook_event_name in the input.
    const Run runs[] = {
        {"claude-1", {home.claude_hook_script().string(), "UserPromptSubmit"}, R"({"prompt":"go"})", "claude", "running"},
        {"codex-1", {shared.string(), "codex", "PermissionRequest"}, R"({"tool_name":"shell","turn_id":"t1"})", "codex",
         "waiting"},
        {"qoder-1", {shared.string(), "qoder"}, R"({"hook_event_name":"PreToolUse","tool_name":"Read"})", "qoder",
         "running"},
        {"antigravity-1", {shared.string(), "antigravity", "PreInvocation"}, "{}", "antigravity", "running"},
    };
    for (const auto& run : runs) {
        auto result = home.run(run.args, run.input, vars(run.session));
        EXPECT_EQ(result.exit_code, 0) << run.agent << result.err;
    }
    // One tool.execute.before step for the plug-in, with a session and call id.
    const json opencode_steps = json::array({json::array({"tool.execute.before",
                                                          {{"tool", "bash"}, {"sessionID", "ses_1"}, {"callID", "c1"}},
                                                          {{"args", {{"command", "ls"}}}}})});
    EXPECT_EQ(home.run_steps(home.opencode_host(), home.opencode_plugin(), opencode_steps, vars("opencode-1")).exit_code, 0);
    const json pi_steps = json::array({json::array({"ui_prompt_start", json::object()})});
    EXPECT_EQ(home.run_steps(home.pi_host(), home.pi_extension(), pi_steps, vars("pi-1")).exit_code, 0);

    // Six updates are awaited: four scripts, the plug-in and the extension.
    ASSERT_TRUE(statuses.wait_for(6));
    std::map<std::string, std::pair<std::string, std::string>> seen;
    // A later update for the same session overwrites an earlier one, so the map holds each
    // session's last agent and state.
    for (const auto& update : statuses.all())
        seen[update["sessionId"]] = {update["agent"], update["state"]};
    const std::map<std::string, std::pair<std::string, std::string>> expected = {
        {"claude-1", {"claude", "running"}},         {"codex-1", {"codex", "waiting"}},
        {"qoder-1", {"qoder", "running"}},           {"antigravity-1", {"antigravity", "running"}},
        {"opencode-1", {"opencode", "running"}},     {"pi-1", {"pi", "waiting"}},
    };
    // Pi's prompt start is expected as waiting, unlike the other agents' running.
    EXPECT_EQ(seen, expected);
    // The runtime keeps the codex PermissionRequest as event type permission_request.
    EXPECT_EQ(runtime->entry("codex-1")->event_type, "permission_request");

    // The server is told to stop before the join, otherwise the join waits on a thread still
    // serving.
    control->stop();
    server.join();
}

}  // namespace
}  // namespace mivora
