#pragma once
// The one record through which the back end asks the interface to show something about a terminal
// session: a session started or resumed, an agent finished or waits, a process exited, a status
// connection failed. Emitted as "session-event" to every window.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace mivora {

namespace host {
class App;
}

enum class SessionEventType {
    SessionStarted,
    SessionResumed,
    AssistantComplete,
    WaitingInput,
    PermissionRequest,
    ToolBlocked,
    ProcessExit,
    ProcessError,
    HookError,
    HeartbeatTimeout,
};

enum class SessionEventSeverity { Info, Success, Warning, Error };

std::string_view session_event_type_word(SessionEventType type);
std::string_view session_event_severity_word(SessionEventSeverity severity);

inline constexpr std::string_view kSessionEventName = "session-event";

struct SessionEvent {
    std::string id;
    std::optional<std::uint64_t> revision;
    std::string session_id;
    std::string project_path;
    std::string session_name;
    SessionEventType event_type = SessionEventType::ProcessError;
    std::string title;
    std::string body;
    SessionEventSeverity severity = SessionEventSeverity::Info;
    std::string source;
    bool requires_attention = false;
    bool actionable = false;
    std::optional<std::string> dedupe_key;
    std::int64_t created_at = 0;
    json metadata = json::object();
};

// What a notice tells the user. Every producer states all of it.
struct SessionNotice {
    SessionEventType event_type;
    SessionEventSeverity severity;
    std::string title;
    std::string body;
    bool requires_attention;
    bool actionable;
};

// Where a notice comes from, which session it is about and when it happened.
struct SessionEventOrigin {
    std::string id;
    std::string source;  // "runtime", "hook_ingest", "{agent}_hook"
    std::string session_id;
    std::string project_path;
    std::string session_name;
    std::int64_t created_at = 0;
    std::optional<std::uint64_t> revision = std::nullopt;
    std::optional<std::string> dedupe_key = std::nullopt;
    json metadata = json::object();
};

// The one way every producer builds a session event.
SessionEvent make_session_event(SessionEventOrigin origin, SessionNotice notice);

// A notice of the terminals themselves about session `session_id` at `now` (Unix milliseconds):
// id "runtime:{session}:{now}", source "runtime", the session id as its name, no metadata.
SessionEvent runtime_session_event(const std::string& session_id, std::string project_path, std::int64_t now,
                                   SessionNotice notice, std::optional<std::string> dedupe_key = std::nullopt);

// The JSON object with all fifteen keys; "revision" and "dedupeKey" are null when absent.
json session_event_to_json(const SessionEvent& event);

// Emits the record as "session-event" to every window. Failures are dropped; callers on any thread.
void emit_session_event(host::App& app, const SessionEvent& event);

}  // namespace mivora
