/*
 * Converts session events into the JSON the frontend receives and emits each one as a single app
 * event. The two word functions map every enum value to its snake_case wire word, with a fallback
 * for values outside the listed cases. session_event_to_json writes an absent revision or dedupe
 * key as an explicit null, so every key is present in each payload. emit_session_event discards
 * both the emit's result and any exception it throws.
 */
#include "hook_ingest/session_event.hpp"

#include "shell/app.hpp"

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
    // Reached only for a value outside the named cases, for example one cast from an integer; such
    // a value is reported as a process error.
    return "process_error";
}

std::string_view session_event_severity_word(SessionEventSeverity severity) {
    switch (severity) {
        case SessionEventSeverity::Info: return "info";
        case SessionEventSeverity::Success: return "success";
        case SessionEventSeverity::Warning: return "warning";
        case SessionEventSeverity::Error: return "error";
    }
    // The same fallback rule applies here: an unnamed severity reads as info.
    return "info";
}

json session_event_to_json(const SessionEvent& e) {
    json out = json::object();
    out["id"] = e.id;
    out["revision"] = e.revision ? json(*e.revision) : json(nullptr);
    out["sessionId"] = e.session_id;
    out["projectPath"] = e.project_path;
    out["sessionName"] = e.session_name;
    // The type and severity go out as their words, never as enum numbers, so the frontend matches
    // on strings.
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

void emit_session_event(shell::App& app, const SessionEvent& event) {
    // Serialisation also runs inside the try block, so a throw while building the payload is
    // swallowed as well.
    try {
        (void)app.emit(std::string(kSessionEventName), session_event_to_json(event));
    } catch (const std::exception&) {
        // The caller is never told.
    }
}

}  // namespace mivora
