#pragma once
// The hook events that the agents' status scripts post, and how one payload becomes the normalised
// values the status runtime works with: agent id, status word, event type, correlation kind and
// correlation record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_codec.hpp"
#include "core/result.hpp"

namespace mivora {

// The body of "/internal/session-events". Unknown keys are passed over; a repeated known key is an
// error; every optional key may also be null.
struct HookIngressPayload {
    std::optional<std::string> agent;
    std::optional<std::string> state;
    std::optional<std::string> event_type;
    std::optional<std::string> event_id;
    std::string session_id;
    std::string project_path;
    std::optional<std::string> session_name;
    std::optional<std::string> source;
    std::optional<std::int64_t> created_at;
    std::optional<std::string> provider_session_id;
    std::optional<json> payload;
};

template <>
struct JsonRecord<HookIngressPayload> {
    static constexpr std::string_view name = "HookIngressPayload";
    static constexpr auto fields = std::make_tuple(
        field("agent", &HookIngressPayload::agent), field("state", &HookIngressPayload::state),
        field("event_type", &HookIngressPayload::event_type), field("event_id", &HookIngressPayload::event_id),
        field("session_id", &HookIngressPayload::session_id),
        field("project_path", &HookIngressPayload::project_path),
        field("session_name", &HookIngressPayload::session_name), field("source", &HookIngressPayload::source),
        field("created_at", &HookIngressPayload::created_at),
        field("provider_session_id", &HookIngressPayload::provider_session_id),
        field("payload", &HookIngressPayload::payload));
};

// One JSON document of the form above (white space around it allowed, nothing after it).
Result<HookIngressPayload> parse_hook_ingress_payload(std::string_view body);

enum class ClaudeLifecycleKind { PromptSubmit, SubagentStart, SubagentStop, TurnEnd, Other };

enum class CorrelationKind {
    PromptSubmit,
    ToolStart,
    PermissionRequest,
    PermissionReplied,
    PermissionDenied,
    ToolFinished,
    ToolFailed,
    TurnEnd,
};

// What an event says about a tool call or a permission request: opaque ids and keyed digests only.
struct ToolCorrelation {
    std::string actor_fingerprint;
    std::optional<std::string> tool_use_id;
    std::optional<std::string> tool_fingerprint;
    std::optional<std::string> permission_fingerprint;
    std::int64_t created_at = 0;
    bool has_explicit_actor = false;

    friend bool operator==(const ToolCorrelation&, const ToolCorrelation&) = default;
};

// An accepted payload, normalised.
struct NormalizedHookEvent {
    std::string agent;  // the id of an agent profile (agents/agent_profiles.hpp)
    std::string session_id;
    std::string project_path;  // as received
    std::int64_t created_at = 0;  // the event time t
    ClaudeLifecycleKind lifecycle = ClaudeLifecycleKind::Other;
    std::optional<std::string> explicit_actor;  // the actor fingerprint of an event that names its actor

    // Not filled for sub-agent events, which leave the normalisation after the actor.
    std::string status;  // "running", "waiting", "completed" or "error"
    std::optional<CorrelationKind> correlation_kind;
    std::optional<ToolCorrelation> correlation;
    std::string event_id;
    std::string session_name;
    std::optional<std::string> event_type;
    std::optional<std::string> agent_session_id;

    bool is_subagent_event() const {
        return lifecycle == ClaudeLifecycleKind::SubagentStart || lifecycle == ClaudeLifecycleKind::SubagentStop;
    }
};

// The normalised event, or none when the payload is ignored (missing session or project, an agent
// that is not ours, or no status to be had). `now_ms` stands in for a missing "created_at".
std::optional<NormalizedHookEvent> normalize_hook_event(const HookIngressPayload& payload, std::int64_t now_ms);

// Exactly 64 ASCII hexadecimal digits, of either case.
bool is_sha256_hex(std::string_view text);

// 1 to 256 characters, each an ASCII letter, digit, ".", "_", ":" or "-".
bool is_valid_tool_use_id(std::string_view text);

}  // namespace mivora
