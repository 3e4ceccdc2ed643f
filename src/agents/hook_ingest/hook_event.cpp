/*
 * Normalises a hook payload posted by an agent's status script into the event that the status
 * runtime uses. Parsing reads the body into the payload record while tracking duplicate keys.
 * Normalisation resolves the agent through its profile and takes the status from the state word or
 * the event type. It then fills the lifecycle, correlation kind and record, event id (by default
 * agent:session:status:time), name, type and agent session id from small fixed word tables. State
 * and status lookups use lower-cased text. The other tables use text reduced to ASCII letters and
 * digits, so "PreToolUse" and "pre-tool-use" both become "pretooluse".
 */
#include "agents/hook_ingest/hook_event.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "agents/agent_profiles.hpp"
#include "core/utf8_text.hpp"

namespace mivora {

namespace {

// ---- the tables ----------------------------------------------------------------------------------

template <class V>
struct Mapping {
    // The table key, compared byte for byte with input that has already been lower-cased or
    // reduced.
    std::string_view word;
    V value;
};

// Linear scan that returns the value of the first row whose word matches exactly, or none.
template <class V, std::size_t N>
std::optional<V> look_up(const std::array<Mapping<V>, N>& table, std::string_view word) {
    for (const auto& row : table)
        if (row.word == word) return row.value;
    return std::nullopt;
}

// "state", lower-cased.
constexpr std::array<Mapping<std::string_view>, 10> kStateWords = {{
    {"working", "running"},
    {"running", "running"},
    {"busy", "running"},
    {"waiting", "waiting"},
    {"blocked", "waiting"},
    {"done", "completed"},
    {"completed", "completed"},
    {"idle", "completed"},
    {"error", "error"},
    {"failed", "error"},
}};

// "event_type", lower-cased, when "state" names no status.
constexpr std::array<Mapping<std::string_view>, 14> kEventTypeStatus = {{
    {"assistant_complete", "completed"},
    {"permission_request", "waiting"},
    {"session_start", "waiting"},
    {"waiting_input", "waiting"},
    {"tool_blocked", "running"},
    {"working", "running"},
    {"user_prompt_submit", "running"},
    {"pre_tool_use", "running"},
    {"permission_replied", "running"},
    {"permission_denied", "running"},
    {"post_tool_use", "running"},
    {"post_tool_use_failure", "running"},
    {"process_error", "error"},
    {"hook_error", "error"},
}};

// "event_type" reduced to letters and digits (Claude only).
constexpr std::array<Mapping<ClaudeLifecycleKind>, 5> kClaudeLifecycle = {{
    {"userpromptsubmit", ClaudeLifecycleKind::PromptSubmit},
    {"subagentstart", ClaudeLifecycleKind::SubagentStart},
    {"subagentstop", ClaudeLifecycleKind::SubagentStop},
    {"assistantcomplete", ClaudeLifecycleKind::TurnEnd},
    {"stop", ClaudeLifecycleKind::TurnEnd},
}};

// "event_type" reduced to letters and digits (agents that correlate).
constexpr std::array<Mapping<CorrelationKind>, 12> kCorrelationKinds = {{
    {"userpromptsubmit", CorrelationKind::PromptSubmit},
    {"pretooluse", CorrelationKind::ToolStart},
    {"toolblocked", CorrelationKind::ToolStart},
    {"permissionrequest", CorrelationKind::PermissionRequest},
    {"permissionreplied", CorrelationKind::PermissionReplied},
    {"permissiondenied", CorrelationKind::PermissionDenied},
    {"posttooluse", CorrelationKind::ToolFinished},
    {"posttoolusefailure", CorrelationKind::ToolFailed},
    {"assistantcomplete", CorrelationKind::TurnEnd},
    {"stop", CorrelationKind::TurnEnd},
    {"processerror", CorrelationKind::TurnEnd},
    {"sessionend", CorrelationKind::TurnEnd},
}};

// "event_type" reduced to letters and digits: the normalised event type.
constexpr std::array<Mapping<std::string_view>, 13> kEventTypes = {{
    {"assistantcomplete", "assistant_complete"},
    {"stop", "assistant_complete"},
    {"sessionstart", "session_start"},
    {"permissionrequest", "permission_request"},
    {"permissionasked", "permission_request"},
    {"permissiondenied", "permission_denied"},
    {"waitinginput", "waiting_input"},
    {"questionasked", "waiting_input"},
    {"processerror", "process_error"},
    {"sessionerror", "process_error"},
    {"hookerror", "hook_error"},
    {"agentaborted", "agent_aborted"},
    {"sessionend", "session_end"},
}};

// The event type by status when "event_type" names none ("running" has none).
constexpr std::array<Mapping<std::string_view>, 3> kStatusEventTypes = {{
    {"completed", "assistant_complete"},
    {"waiting", "waiting_input"},
    {"error", "process_error"},
}};

// ---- text helpers --------------------------------------------------------------------------------

bool is_ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
// Adds 32 only to A-Z, without regard to locale, so the bytes of multi-byte UTF-8 characters pass
// through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Lower-cased for comparison with the ASCII words of the tables. Besides A-Z, only the Kelvin sign
// (U+212A) lower-cases to an ASCII letter; every other non-ASCII character stays non-ASCII.
std::string lower_for_match(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The three UTF-8 bytes of the Kelvin sign become a single "k", so "WOR" + Kelvin + "ING"
        // lowers to "working". Near the end of the text, compare checks only the shorter tail and
        // fails, so it never reads past the text.
        if (text.compare(i, 3, "\xE2\x84\xAA") == 0) {
            out.push_back('k');
            // Skips the two continuation bytes; the loop's ++i then moves past the third.
            i += 2;
        } else {
            out.push_back(ascii_lower(text[i]));
        }
    }
    return out;
}

// Only the ASCII letters and digits, lower-cased.
std::string reduce_word(std::string_view text) {
    // "Post-Tool-Use Failure" becomes "posttoolusefailure". Every non-ASCII byte is dropped,
    // including the Kelvin sign that lower_for_match keeps as "k".
    std::string out;
    for (char c : text)
        if (is_ascii_alnum(static_cast<unsigned char>(c))) out.push_back(ascii_lower(c));
    return out;
}

bool is_valid_agent_session_id(std::string_view id) {
    // 8 to 128 characters, each an ASCII letter, digit or hyphen. A 36-character UUID passes; one
    // with braces or blanks fails.
    if (id.size() < 8 || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](char c) { return is_ascii_alnum(static_cast<unsigned char>(c)) || c == '-'; });
}

// Points into `object`, so the pointer is valid only while that JSON value lives. It is null for
// an absent or non-string member.
const std::string* string_member(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// Only a JSON true counts; the string "true" or the number 1 does not.
bool true_member(const json& object, std::string_view key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Returns the digest as sent, without folding case, so upper- and lower-case forms of one digest
// stay distinct.
std::optional<std::string> digest_member(const json& object, std::string_view key) {
    const std::string* value = string_member(object, key);
    if (!value || !is_sha256_hex(*value)) return std::nullopt;
    return *value;
}

}  // namespace

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

bool is_valid_tool_use_id(std::string_view text) {
    if (text.empty() || text.size() > 256) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return is_ascii_alnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == ':' || c == '-';
    });
}

// Unlike the status-line parser, errors are passed on with no prefix.
Result<HookIngressPayload> parse_hook_ingress_payload(std::string_view body) {
    auto document = parse_json_tracking_duplicates(body, 128);
    if (!document) return fail(document.error());
    return JsonCodec<HookIngressPayload>::read(*document);
}

std::optional<NormalizedHookEvent> normalize_hook_event(const HookIngressPayload& p, std::int64_t now_ms) {
    // 1. Session, project and one of our agents.
    if (p.session_id.empty() || p.project_path.empty()) return std::nullopt;
    // "agent" takes precedence; "source" is used only when "agent" is absent.
    const std::optional<std::string>& agent_text = p.agent ? p.agent : p.source;
    if (!agent_text) return std::nullopt;
    // Lower-cased before the profile lookup, so an upper-case agent name finds the same profile.
    // The event then carries the profile's own id.
    const std::string agent = lower_for_match(*agent_text);
    const AgentProfile* profile = agent_profile(agent);
    if (!profile) return std::nullopt;

    NormalizedHookEvent event;
    event.agent = std::string(profile->id);
    event.session_id = p.session_id;
    event.project_path = p.project_path;

    // 2. Event time.
    event.created_at = p.created_at.value_or(now_ms);

    // Computed once and shared by the lifecycle, correlation and event-type tables. It is empty
    // when there is no event type, and that matches no row.
    const std::string reduced_type = p.event_type ? reduce_word(*p.event_type) : std::string();

    // 3. Claude's lifecycle.
    if (profile->quirks.reports_claude_lifecycle && p.event_type)
        event.lifecycle = look_up(kClaudeLifecycle, reduced_type).value_or(ClaudeLifecycleKind::Other);

    // 4. The explicit actor. Sub-agent events go no further.
    const json* correlation_object = (p.payload && p.payload->is_object()) ? &*p.payload : nullptr;
    // An explicit actor is set only when hasExplicitActor is true and actorFingerprint is a
    // 64-digit hex digest; otherwise it stays none.
    if (correlation_object && true_member(*correlation_object, "hasExplicitActor"))
        event.explicit_actor = digest_member(*correlation_object, "actorFingerprint");
    // Sub-agent start and stop return here, before any status check, with status, correlation,
    // event id, name and type left unset.
    if (event.is_subagent_event()) return event;

    // 5. Status: the state word, else the event type (lower-cased, not reduced).
    std::optional<std::string_view> status;
    // The state is lower-cased but not reduced, so "Working" matches and "work-ing" does not. An
    // unknown state falls through to the event type.
    if (p.state) status = look_up(kStateWords, lower_for_match(*p.state));
    // Here too the event type is only lower-cased: "pre_tool_use" gives running, but "PreToolUse"
    // becomes "pretooluse", which is not in this table. With neither word matching, the event is
    // dropped.
    if (!status && p.event_type) status = look_up(kEventTypeStatus, lower_for_match(*p.event_type));
    if (!status) return std::nullopt;
    event.status = std::string(*status);

    // 6. Correlation kind.
    if (profile->quirks.correlates() && p.event_type) event.correlation_kind = look_up(kCorrelationKinds, reduced_type);

    // 7. Correlation record.
    if (event.correlation_kind && correlation_object) {
        // A record needs a valid actor digest; without one the correlation kind stays but no
        // record is attached. A malformed tool or permission digest becomes none rather than
        // rejecting the record.
        if (auto actor = digest_member(*correlation_object, "actorFingerprint")) {
            ToolCorrelation record;
            record.actor_fingerprint = std::move(*actor);
            record.tool_fingerprint = digest_member(*correlation_object, "toolFingerprint");
            record.permission_fingerprint = digest_member(*correlation_object, "permissionFingerprint");
            // A tool use id that fails the character or length check is left out rather than
            // stored.
            if (const std::string* id = string_member(*correlation_object, "toolUseId"); id && is_valid_tool_use_id(*id))
                record.tool_use_id = *id;
            // Unlike explicit_actor above, this flag holds only the boolean; the actor digest is
            // already known valid here.
            record.has_explicit_actor = true_member(*correlation_object, "hasExplicitActor");
            // Uses the event time, so a missing created_at gives the record now_ms as well.
            record.created_at = event.created_at;
            event.correlation = std::move(record);
        }
    }

    // 8. Event id.
    event.event_id = p.event_id ? *p.event_id
                                : fmt::format("{}:{}:{}:{}", event.agent, event.session_id, event.status, event.created_at);

    // 9. Session name.
    event.session_name =
        (p.session_name && !trim_unicode_space(*p.session_name).empty()) ? *p.session_name : event.session_id;

    // 10. Event type.
    if (auto named = p.event_type ? look_up(kEventTypes, reduced_type) : std::nullopt)
        event.event_type = std::string(*named);
    else if (auto by_status = look_up(kStatusEventTypes, event.status))
        event.event_type = std::string(*by_status);

    // 11. The agent's own session id.
    if (p.provider_session_id) {
        // Trimmed of Unicode space before the check: " abc12345-6789 " is stored as
        // "abc12345-6789". A value under 8 characters after trimming is dropped.
        const std::string_view trimmed = trim_unicode_space(*p.provider_session_id);
        if (is_valid_agent_session_id(trimmed)) event.agent_session_id = std::string(trimmed);
    }
    return event;
}

}  // namespace mivora
