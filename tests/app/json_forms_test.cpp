// The JSON text of the records, answers and event payloads that leave the back end: every member
// in the order its record declares (maps and the settings announcement sorted by name).
#include <gtest/gtest.h>

#include <string>

#include "agents/hook_ingest/hook_ingest_config.hpp"
#include "agents/hook_ingest/hook_status_runtime.hpp"
#include "agents/hook_ingest/session_event.hpp"
#include "agents/rate_limits/claude_rate_limit_store.hpp"
#include "core/runtime_paths.hpp"
#include "features/background/background_settings.hpp"
#include "features/file_manager_menu/file_manager_menu_commands.hpp"
#include "features/network_proxy/proxy_probe.hpp"
#include "features/notifications/session_notifications.hpp"
#include "features/project_windows/window_registry.hpp"
#include "features/recovery/terminal_snapshot.hpp"
#include "features/settings/settings_events.hpp"
#include "network/network_proxy.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal/pty_output.hpp"
#include "terminal/runtime_terminal.hpp"
#include "terminal/terminal_commands.hpp"

namespace mivora {
namespace {

// Fills every member of an AgentStatusUpdate except agent_session_id. The expected text therefore
// shows an unset optional still written, as null, in its declared place between durationMs and
// metadata.
AgentStatusUpdate completion_update() {
    AgentStatusUpdate u;
    u.event_id = "task-complete:s1:2";
    u.revision = 3;
    u.session_id = "s1";
    u.project_path = "/work/demo";
    u.session_name = "Claude";
    u.agent = "claude";
    u.state = "completed";
    u.event_type = "assistant_complete";
    // The digit separators only affect how the source is spelled: 1'000 and 1'500 are written as
    // plain 1000 and 1500.
    u.created_at = 1'000;
    u.duration_ms = 1'500;
    // durationMs is an integer and durationSec a double, so the metadata text checks that 1500
    // gets no decimal point while 1.5 is written as is.
    u.metadata = json{{"durationMs", 1'500}, {"durationSec", 1.5}};
    return u;
}

// Only the session window is filled. The expected payload shows weekly, planType, limitReached,
// emptyReason and error as null, and quotaWindows and balances as empty arrays.
ClaudeRateLimitSnapshot limits_answer() {
    ClaudeRateLimitSnapshot s;
    // The positional members are usedPercent, windowMinutes, resetsAt and resetDescription. A
    // resetsAt of 1700000000000 exceeds 32 bits, so it must survive as a 64-bit integer, and the
    // nullopt becomes null.
    s.data.session = ClaudeRateLimitWindow{12.5, 300, 1'700'000'000'000, std::nullopt};
    s.data.updated_at = 5;
    s.data.status = "ok";
    // next_retry_at and checked_at sit beside data rather than in it.
    // claude_rate_limits_update_payload writes sessionId first, then the members of data, then
    // these two.
    s.next_retry_at = 60'005;
    s.checked_at = 7;
    return s;
}

// Leaves revision, project_path and metadata untouched; session_event_to_json writes them as null,
// an empty string and an empty object.
SessionEvent exit_event() {
    SessionEvent e;
    e.id = "runtime:s1:9";
    e.session_id = "s1";
    e.session_name = "s1";
    // Enum values are written as lower snake_case strings, here process_exit and warning.
    e.event_type = SessionEventType::ProcessExit;
    // The Chinese title and body appear verbatim in the expected text, so non-ASCII characters are
    // written as UTF-8 rather than as escaped code points.
    e.title = "bash 会话已退出";
    e.body = "进程结束";
    e.severity = SessionEventSeverity::Warning;
    e.source = "runtime";
    e.requires_attention = true;
    e.actionable = true;
    e.dedupe_key = "s1:process_exit";
    e.created_at = 9;
    return e;
}

// The RuntimeTerminalInfo initializer is positional: id, sessionId, projectPath, label, kind,
// agentId, pid, status, exitCode, startedAt, endedAt, retainedBytes, totalBytes, the same order
// the expected text uses.
RuntimeOutputRead output_read() {
    RuntimeOutputRead r;
    r.terminal = RuntimeTerminalInfo{"t1", "s1", "/p", "build", RuntimeTerminalKind::Runner, "", 42,
                                     RuntimeTerminalStatus::Exited, 0, 10, 20, 3, 3};
    // has_more and truncated are not set here and are expected as false after the two cursors.
    r.text = "ok\n";
    r.start_cursor = "t1:0";
    r.next_cursor = "t1:3";
    return r;
}

// Starts from default_persistent_settings, so members not set here keep their defaults. The
// settings-updated case relies on the default notification sound map.
PersistentSettingsRecord themed_settings() {
    auto r = default_persistent_settings();
    r.light_theme = "light-warm";
    r.dark_theme = "dark-mocha";
    r.theme_category = "light";
    // Given with openSettings first, yet the shortcuts payload writes newTerminal first, because
    // map members are sorted by name.
    r.keyboard_shortcuts = {{"openSettings", "Ctrl+,"}, {"newTerminal", "Ctrl+T"}};
    return r;
}

// Each case holds a value produced by the real writer and the exact text expected. The whole
// string is compared, so member order, spacing and null for unset members all count.
TEST(JsonForms, RecordsAnswersAndEventPayloadsKeepTheirMemberOrder) {
    struct Case {
        const char* name;
        json value;
        std::string text;
    };
    // In the settings-updated case the changed fields are requested as themeCategory,
    // notificationSoundMap, lightTheme, yet they are written sorted by name, while the sound map
    // inside keeps the order taskComplete, error, waiting. The launcher context shows projectPath
    // and projectName written as null. The two pty-exit cases show a negative code kept signed and
    // a missing one written as null.
    const Case cases[] = {
        {"agent-status", write_json_of(completion_update()),
         R"({"eventId":"task-complete:s1:2","revision":3,"sessionId":"s1","projectPath":"/work/demo",)"
         R"("sessionName":"Claude","agent":"claude","state":"completed","eventType":"assistant_complete",)"
         R"("createdAt":1000,"durationMs":1500,"agentSessionId":null,"metadata":{"durationMs":1500,"durationSec":1.5}})"},
        {"infer_agent_interrupt", write_json_of(AgentInterruptResult{4, 77}), R"({"revision":4,"createdAt":77})"},
        {"session-event", session_event_to_json(exit_event()),
         R"({"id":"runtime:s1:9","revision":null,"sessionId":"s1","projectPath":"","sessionName":"s1",)"
         R"("eventType":"process_exit","title":"bash 会话已退出","body":"进程结束","severity":"warning",)"
         R"("source":"runtime","requiresAttention":true,"actionable":true,"dedupeKey":"s1:process_exit",)"
         R"("createdAt":9,"metadata":{}})"},
        {"pty_get_size", write_json_of(PtyGridSize{40, 120, 7}), R"({"rows":40,"cols":120,"instanceId":7})"},
        {"pty-output", pty_output_message("s1", "hi\r\n", "sub-1", 3),
         R"({"channel":"mivora-pty","event":"pty-output",)"
         R"("payload":{"session_id":"s1","data":"hi\r\n","subscription_id":"sub-1","delivery_id":3}})"},
        {"pty-exit", pty_exit_message("s1", -1073741510),
         R"({"channel":"mivora-pty","event":"pty-exit","payload":{"session_id":"s1","code":-1073741510}})"},
        {"pty-exit without a code", pty_exit_message("s1", std::nullopt),
         R"({"channel":"mivora-pty","event":"pty-exit","payload":{"session_id":"s1","code":null}})"},
        {"agent-hook-configuration-failed", write_json_of(AgentHookConfigurationFailedPayload{"s1", "codex", "boom"}),
         R"({"sessionId":"s1","agentId":"codex","error":"boom"})"},
        {"runtime terminal read", write_json_of(output_read()),
         R"({"terminal":{"id":"t1","sessionId":"s1","projectPath":"/p","label":"build","kind":"runner",)"
         R"("agentId":"","pid":42,"status":"exited","exitCode":0,"startedAt":10,"endedAt":20,"retainedBytes":3,)"
         R"("totalBytes":3},"text":"ok\n","startCursor":"t1:0","nextCursor":"t1:3","hasMore":false,"truncated":false})"},
        {"read_runner_output", write_json_of(RunnerOutputSnapshot{1, "x", 80, 24, 5, 100, RunnerOutputSelection{1, 2, 3, 4}}),
         R"({"version":1,"data":"x","cols":80,"rows":24,"viewportY":5,"scrollback":100,)"
         R"("selection":{"startColumn":1,"startRow":2,"endColumn":3,"endRow":4}})"},
        {"claude-rate-limits-update", claude_rate_limits_update_payload(limits_answer(), "s1"),
         R"({"sessionId":"s1","quotaWindows":[],"balances":[],"planType":null,"limitReached":null,"emptyReason":null,)"
         R"("session":{"usedPercent":12.5,"windowMinutes":300,"resetsAt":1700000000000,"resetDescription":null},)"
         R"("weekly":null,"updatedAt":5,"error":null,"status":"ok","nextRetryAt":60005,"checkedAt":7})"},
        {"get_hook_ingest_config", write_json_of(HookIngestClientConfig{8123, "ab"}), R"({"port":8123,"token":"ab"})"},
        {"runtime descriptor", write_json_of(RuntimeDescriptor{1, 8123, "ab", 99}),
         R"({"protocolVersion":1,"port":8123,"token":"ab","pid":99})"},
        {"open_project_window", write_json_of(WindowProjectContext{"main", "project", "/work/demo", "demo"}),
         R"({"windowLabel":"main","mode":"project","projectPath":"/work/demo","projectName":"demo"})"},
        {"launcher context", write_json_of(WindowProjectContext::launcher("w2")),
         R"({"windowLabel":"w2","mode":"launcher","projectPath":null,"projectName":null})"},
        {"focus-session-request", write_json_of(FocusSessionRequest{"s1", "/work/demo"}),
         R"({"sessionId":"s1","projectPath":"/work/demo"})"},
        {"persistent-theme-updated",
         write_json_of(PersistentThemeUpdate{2, "light-warm", "dark-mocha", "light"}),
         R"({"revision":2,"lightTheme":"light-warm","darkTheme":"dark-mocha","themeCategory":"light"})"},
        {"persistent-network-proxy-updated",
         write_json_of(PersistentNetworkProxyUpdate{2, "custom", "http://127.0.0.1:8080", "localhost"}),
         R"({"revision":2,"networkProxyMode":"custom","networkCustomProxyUrl":"http://127.0.0.1:8080",)"
         R"("networkNoProxy":"localhost"})"},
        {"persistent-shortcuts-updated",
         write_json_of(PersistentShortcutsUpdate{2, themed_settings().keyboard_shortcuts, "Alt+Space"}),
         R"({"revision":2,"keyboardShortcuts":{"newTerminal":"Ctrl+T","openSettings":"Ctrl+,"},"voiceShortcut":"Alt+Space"})"},
        {"persistent-settings-updated",
         write_json_of(PersistentSettingsUpdate{
             2, persistent_settings_update_members(
                    themed_settings(), std::vector<std::string>{"themeCategory", "notificationSoundMap", "lightTheme"})}),
         R"({"revision":2,"settings":{"lightTheme":"light-warm",)"
         R"("notificationSoundMap":{"taskComplete":"resolve","error":"fault","waiting":"query"},"themeCategory":"light"}})"},
        {"persistent-explorer-context-menu-updated", write_json_of(PersistentExplorerContextMenuUpdate{3, false}),
         R"({"revision":3,"explorerContextMenuEnabled":false})"},
        {"mivora:background-settings-changed", write_json_of(BackgroundSettings{true, false}),
         R"({"runInBackground":true,"askBeforeClose":false})"},
        {"test_network_proxy",
         write_json_of(NetworkProxyTestResult{"github", "https://github.com/", false, std::nullopt, 12, "direct",
                                              std::nullopt, "timeout", "timed out"}),
         R"({"target":"github","url":"https://github.com/","success":false,"statusCode":null,"latencyMs":12,)"
         R"("route":"direct","proxyUrl":null,"errorKind":"timeout","error":"timed out"})"},
        {"resolved network proxy",
         write_json_of(ResolvedNetworkProxy{"custom", "custom", "http://p:1", std::nullopt, "localhost", std::nullopt}),
         R"({"mode":"custom","source":"custom","httpProxy":"http://p:1","httpsProxy":null,"noProxy":"localhost",)"
         R"("warning":null})"},
    };
    // to_json_text must give compact text with no whitespace. The case name is streamed into the
    // failure message, and EXPECT lets the remaining cases run after a mismatch.
    for (const auto& c : cases) EXPECT_EQ(to_json_text(c.value), c.text) << c.name;
}

}  // namespace
}  // namespace mivora
