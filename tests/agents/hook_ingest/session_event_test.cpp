// The session event record: how producers build it and its JSON form.
#include "agents/hook_ingest/session_event.hpp"

#include <gtest/gtest.h>

#include "host/app.hpp"
#include "support/test_app.hpp"

namespace mivora {
namespace {

// The factory leaves revision and dedupe key unset here, so they must come out as JSON null;
// metadata left unset comes out as an empty object, not null.
TEST(SessionEventJson, AllFifteenKeysAndTheWords) {
    // The first group holds the record's identity and context; the second holds what happened and
    // how severe it is. Only id, source and session id are given, so every other field takes its
    // default.
    const SessionEvent event = make_session_event({.id = "x", .source = "runtime", .session_id = "s"},
                                                  {.event_type = SessionEventType::HeartbeatTimeout,
                                                   .severity = SessionEventSeverity::Success});
    const json j = session_event_to_json(event);
    // Unset optional fields still get a key holding null instead of being left out, so the key
    // count is 15 even for this sparse event.
    EXPECT_EQ(j.size(), 15u);
    EXPECT_TRUE(j["revision"].is_null());
    EXPECT_TRUE(j["dedupeKey"].is_null());
    EXPECT_EQ(j["eventType"], "heartbeat_timeout");
    EXPECT_EQ(j["severity"], "success");
    EXPECT_EQ(j["metadata"], json::object());

    // Ten event types, each paired with the snake_case word the JSON uses for it.
    const std::pair<SessionEventType, const char*> types[] = {
        {SessionEventType::SessionStarted, "session_started"}, {SessionEventType::SessionResumed, "session_resumed"},
        {SessionEventType::AssistantComplete, "assistant_complete"}, {SessionEventType::WaitingInput, "waiting_input"},
        {SessionEventType::PermissionRequest, "permission_request"}, {SessionEventType::ToolBlocked, "tool_blocked"},
        {SessionEventType::ProcessExit, "process_exit"}, {SessionEventType::ProcessError, "process_error"},
        {SessionEventType::HookError, "hook_error"}, {SessionEventType::HeartbeatTimeout, "heartbeat_timeout"}};
    for (auto [type, word] : types) EXPECT_EQ(session_event_type_word(type), word);
    // Success was already checked through the JSON above, so only the other three severities are
    // listed here.
    EXPECT_EQ(session_event_severity_word(SessionEventSeverity::Info), "info");
    EXPECT_EQ(session_event_severity_word(SessionEventSeverity::Warning), "warning");
    EXPECT_EQ(session_event_severity_word(SessionEventSeverity::Error), "error");

    // No window is open: emitting still returns normally.
    auto app = testing::make_test_app({}, {});
    // The test app has no window, so this passes as long as the call returns without throwing.
    emit_session_event(*app, event);
}

// Every factory field is set to a distinct value, so a field written under the wrong key, or left
// out, breaks the equality below.
TEST(SessionEventJson, EveryFieldOfTheFactoryReachesItsKey) {
    const SessionEvent event = make_session_event(
        {
            .id = "e1",
            .source = "codex_hook",
            .session_id = "s1",
            .project_path = "/p",
            .session_name = "Session s1",
            .created_at = 1700000000123,
            .revision = 7,
            .dedupe_key = "d1",
            .metadata = json{{"durationMs", 5}},
        },
        {
            .event_type = SessionEventType::PermissionRequest,
            .severity = SessionEventSeverity::Warning,
            .title = "t",
            .body = "b",
            .requires_attention = true,
            .actionable = false,
        });
    // Comparing the whole object catches an extra or missing key, not just a wrong value.
    EXPECT_EQ(session_event_to_json(event), (json{
                                                 {"id", "e1"},
                                                 {"revision", 7},
                                                 {"sessionId", "s1"},
                                                 {"projectPath", "/p"},
                                                 {"sessionName", "Session s1"},
                                                 {"eventType", "permission_request"},
                                                 {"title", "t"},
                                                 {"body", "b"},
                                                 {"severity", "warning"},
                                                 {"source", "codex_hook"},
                                                 {"requiresAttention", true},
                                                 {"actionable", false},
                                                 {"dedupeKey", "d1"},
                                                 {"createdAt", 1700000000123},
                                                 {"metadata", {{"durationMs", 5}}},
                                             }));
}

TEST(SessionEventJson, RuntimeNoticesNameTheSessionAndTheirTime) {
    // The positional fields are the type, the severity, the title, the body and two flags.
    const SessionNotice notice{SessionEventType::ProcessExit, SessionEventSeverity::Warning, "sh 会话已退出", "进程结束",
                               true, true};
    // The id is built from the session and the time: "s-1" at 42 gives "runtime:s-1:42". The empty
    // project path is passed through as is.
    json j = session_event_to_json(runtime_session_event("s-1", "", 42, notice, "s-1:process_exit"));
    EXPECT_EQ(j["id"], "runtime:s-1:42");
    EXPECT_EQ(j["source"], "runtime");
    EXPECT_EQ(j["sessionId"], "s-1");
    // With no name given, the session name falls back to the session id.
    EXPECT_EQ(j["sessionName"], "s-1");
    EXPECT_EQ(j["projectPath"], "");
    EXPECT_EQ(j["createdAt"], 42);
    EXPECT_EQ(j["dedupeKey"], "s-1:process_exit");
    EXPECT_TRUE(j["revision"].is_null());
    EXPECT_EQ(j["metadata"], json::object());
    // The title is copied through unchanged, non-ASCII text included.
    EXPECT_EQ(j["title"], "sh 会话已退出");

    // Leaving out the dedupe-key argument gives a null dedupe key.
    j = session_event_to_json(runtime_session_event("s-2", "/proj", 7, notice));
    EXPECT_EQ(j["id"], "runtime:s-2:7");
    EXPECT_EQ(j["projectPath"], "/proj");
    EXPECT_TRUE(j["dedupeKey"].is_null());
}

}  // namespace
}  // namespace mivora
