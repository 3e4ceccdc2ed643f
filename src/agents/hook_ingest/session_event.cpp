/*
 * Builds session events from an origin and a notice, maps both enums to the snake_case words the
 * interface receives, and serializes and emits the record. make_session_event is where origin
 * fields and notice fields are merged; runtime_session_event fills a runtime origin and passes it
 * through make_session_event. session_event_to_json writes every field, using null for absent
 * optionals, and emit_session_event sends the result under kSessionEventName.
 */
#include "agents/hook_ingest/session_event.hpp"

#include "host/app.hpp"

namespace mivora {

std::string_view session_event_type_word(SessionEventType type) {
    switch (type) {
        case SessionEventType::SessionStarted: return "session_started";
        case SessionEventType::SessionResumed: return "session_resumed";
        case SessionEventType::AssistantComplete: return "assistant_complete";
        case SessionEventType::WaitingInput: return "waiting_input";
        case SessionEventType::PermissionRequest: return "permission_request";
        case SessionEventType::ToolBlocked: return "tool_blocked";
        case SessionEventType::ProcessExit: return "process_exit";
        case SessionEventType::ProcessError: return "process_error";
        case SessionEventType::HookError: return "hook_error";
        case SessionEventType::HeartbeatTimeout: return "heartbeat_timeout";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer; it falls
    // back to the default event type's word.
    return "process_error";
}

std::string_view session_event_severity_word(SessionEventSeverity severity) {
    switch (severity) {
        case SessionEventSeverity::Info: return "info";
        case SessionEventSeverity::Success: return "success";
        case SessionEventSeverity::Warning: return "warning";
        case SessionEventSeverity::Error: return "error";
    }
    // The same fallback for severity, to the default severity's word.
    return "info";
}

SessionEvent make_session_event(SessionEventOrigin origin, SessionNotice notice) {
    SessionEvent event;
    // Origin and notice are taken by value, so callers that pass temporaries have their strings
    // and metadata moved, not copied.
    event.id = std::move(origin.id);
    event.revision = origin.revision;
    event.session_id = std::move(origin.session_id);
    event.project_path = std::move(origin.project_path);
    event.session_name = std::move(origin.session_name);
    event.event_type = notice.event_type;
    event.title = std::move(notice.title);
    event.body = std::move(notice.body);
    event.severity = notice.severity;
    event.source = std::move(origin.source);
    event.requires_attention = notice.requires_attention;
    event.actionable = notice.actionable;
    event.dedupe_key = std::move(origin.dedupe_key);
    event.created_at = origin.created_at;
    event.metadata = std::move(origin.metadata);
    return event;
}

SessionEvent runtime_session_event(const std::string& session_id, std::string project_path, std::int64_t now,
                                   SessionNotice notice, std::optional<std::string> dedupe_key) {
    // For session "s1" at now 1000 the id is "runtime:s1:1000"; the session id also serves as the
    // session name.
    return make_session_event(
        {
            .id = "runtime:" + session_id + ":" + std::to_string(now),
            .source = "runtime",
            .session_id = session_id,
            .project_path = std::move(project_path),
            .session_name = session_id,
            .created_at = now,
            .dedupe_key = std::move(dedupe_key),
        },
        std::move(notice));
}

json session_event_to_json(const SessionEvent& e) {
    json out = json::object();
    out["id"] = e.id;
    // Absent optionals are written as null rather than left out, so every record carries the same
    // keys.
    out["revision"] = e.revision ? json(*e.revision) : json(nullptr);
    out["sessionId"] = e.session_id;
    out["projectPath"] = e.project_path;
    out["sessionName"] = e.session_name;
    // Both enums go out as their words, never as numbers.
    out["eventType"] = std::string(session_event_type_word(e.event_type));
    out["title"] = e.title;
    out["body"] = e.body;
    out["severity"] = std::string(session_event_severity_word(e.severity));
    out["source"] = e.source;
    out["requiresAttention"] = e.requires_attention;
    out["actionable"] = e.actionable;
    out["dedupeKey"] = e.dedupe_key ? json(*e.dedupe_key) : json(nullptr);
    out["createdAt"] = e.created_at;
    out["metadata"] = e.metadata;
    return out;
}

void emit_session_event(host::App& app, const SessionEvent& event) {
    // Building the JSON also happens inside the try. Its exceptions and those of emit are
    // swallowed, and emit's return value is dropped, so the caller never learns of a failed
    // delivery.
    try {
        (void)app.emit(std::string(kSessionEventName), session_event_to_json(event));
    } catch (const std::exception&) {
        // The caller is never told.
    }
}

}  // namespace mivora
