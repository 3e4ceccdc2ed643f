// How one hook payload is read and normalised.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "agents/hook_ingest/hook_event.hpp"

namespace mivora {
namespace {

// Table tests for reading a hook ingress payload and normalising it into a NormalizedHookEvent,
// plus the digest and tool-use-id checks. Each case edits a shared base payload, runs
// parse_hook_ingress_payload and then normalize_hook_event with 5000 as the fallback time, and
// compares describe()'s short text, or "ignored" when normalisation gives nothing. describe()
// prints only what differs from the base, so kA, created_at 1000, event id e1 and session name
// Build stay silent. kA and kB are 64-digit hex strings that pass is_sha256_hex.
const std::string kA(64, 'a');
const std::string kB(64, 'B');  // upper-case hex is accepted

// Fixed words for each enum value keep the expected strings readable. "?" is reached only by a
// value outside the listed ones.
std::string kind_word(CorrelationKind kind) {
    switch (kind) {
        case CorrelationKind::PromptSubmit: return "prompt_submit";
        case CorrelationKind::ToolStart: return "tool_start";
        case CorrelationKind::PermissionRequest: return "permission_request";
        case CorrelationKind::PermissionReplied: return "permission_replied";
        case CorrelationKind::PermissionDenied: return "permission_denied";
        case CorrelationKind::ToolFinished: return "tool_finished";
        case CorrelationKind::ToolFailed: return "tool_failed";
        case CorrelationKind::TurnEnd: return "turn_end";
    }
    return "?";
}

// Same scheme for lifecycle kinds; describe() prints nothing for Other.
std::string life_word(ClaudeLifecycleKind kind) {
    switch (kind) {
        case ClaudeLifecycleKind::PromptSubmit: return "prompt_submit";
        case ClaudeLifecycleKind::SubagentStart: return "subagent_start";
        case ClaudeLifecycleKind::SubagentStop: return "subagent_stop";
        case ClaudeLifecycleKind::TurnEnd: return "turn_end";
        case ClaudeLifecycleKind::Other: return "other";
    }
    return "?";
}

// A compact picture of a normalised event: the fields that differ from the base payload's.
std::string describe(const NormalizedHookEvent& e) {
    // A sub-agent event prints "(sub)" in place of its status, skips the type here, and skips the
    // id, name and session id at the end.
    std::string out = fmt::format("{} {}", e.agent, e.is_subagent_event() ? "(sub)" : e.status);
    if (!e.is_subagent_event()) out += fmt::format(" type={}", e.event_type.value_or("-"));
    if (e.correlation_kind) out += " kind=" + kind_word(*e.correlation_kind);
    if (e.correlation) {
        const auto& c = *e.correlation;
        // An actor equal to kA is left out; any other actor shows its first four characters, so kB
        // appears as actor=BBBB.
        std::string parts = c.actor_fingerprint == kA ? "" : "actor=" + c.actor_fingerprint.substr(0, 4);
        auto add = [&](const std::string& p) { parts += (parts.empty() ? "" : ",") + p; };
        if (c.tool_use_id) add("use=" + *c.tool_use_id);
        if (c.tool_fingerprint) add("tool");
        if (c.permission_fingerprint) add("perm");
        if (c.has_explicit_actor) add("explicit");
        if (c.created_at != 1000) add(fmt::format("t={}", c.created_at));
        out += " corr{" + parts + "}";
    }
    if (e.explicit_actor) out += " actor";
    if (e.lifecycle != ClaudeLifecycleKind::Other) out += " life=" + life_word(e.lifecycle);
    if (e.is_subagent_event()) return out;
    if (e.event_id != "e1") out += " id=" + e.event_id;
    if (e.session_name != "Build") out += " name=" + e.session_name;
    if (e.agent_session_id) out += " asid=" + *e.agent_session_id;
    return out;
}

struct NormalizationCase {
    const char* name;
    json changes;          // applied to the base payload; a null value removes the key
    std::string expected;  // describe(), or "ignored"
};

// The table pins these rules. The status comes from the lower-cased state when it is a known word,
// else from the event type, and a payload naming neither is ignored. "stopped" counts only with
// assistant_complete. An empty session id or project path drops the event. The agent key wins over
// source, so gemini is dropped even when source says claude.
TEST(HookEventNormalization, TableOfCases) {
    // created_at 1000 here differs from the 5000 fallback, so a default event id shows which of
    // the two times was used.
    const json base = {{"agent", "claude"},       {"session_id", "s1"}, {"project_path", "/work/p"},
                       {"session_name", "Build"}, {"event_id", "e1"},   {"created_at", 1000}};
    // A complete correlation record whose actor equals kA, so describe() shows it as
    // use=call_1,tool.
    const json tool = {{"toolUseId", "call_1"}, {"toolFingerprint", kA}, {"actorFingerprint", kA}};
    // kB together with the literal true flag, which sets the event's explicit actor.
    const json explicit_actor = {{"actorFingerprint", kB}, {"hasExplicitActor", true}};

    // Traces: state "Working" lower-cases to a word that maps to running, and running names no
    // event type, so the text is type=-. With event_id removed, the id becomes
    // agent:session:status:created_at, here claude:s1:running:1000. A bad tool fingerprint, tool
    // use id or permission field drops only that field. A bad actor instead drops the whole
    // correlation record, as the 63-digit, 65-digit and "g" cases show.
    const NormalizationCase cases[] = {
        // Status from the state word (lower-cased), else from the event type.
        {"state Working", {{"state", "Working"}}, "claude running type=-"},
        {"state busy", {{"state", "busy"}}, "claude running type=-"},
        {"state blocked", {{"state", "blocked"}}, "claude waiting type=waiting_input"},
        {"state done", {{"state", "done"}}, "claude completed type=assistant_complete"},
        {"state idle", {{"state", "IDLE"}}, "claude completed type=assistant_complete"},
        {"state failed", {{"state", "failed"}}, "claude error type=process_error"},
        {"stopped + assistant_complete", {{"state", "stopped"}, {"event_type", "assistant_complete"}},
         "claude completed type=assistant_complete kind=turn_end life=turn_end"},
        {"stopped + PreToolUse is ignored", {{"state", "stopped"}, {"event_type", "PreToolUse"}}, "ignored"},
        {"no state, session_start", {{"event_type", "session_start"}}, "claude waiting type=session_start"},
        {"no state, waiting_input", {{"event_type", "waiting_input"}}, "claude waiting type=waiting_input"},
        {"no state, tool_blocked", {{"event_type", "tool_blocked"}}, "claude running type=- kind=tool_start"},
        {"no state, hook_error", {{"event_type", "hook_error"}}, "claude error type=hook_error"},
        {"no state, unknown type", {{"event_type", "teleport"}}, "ignored"},
        {"no state, no type", json::object(), "ignored"},
        {"unknown state falls back to type", {{"state", "zzz"}, {"event_type", "user_prompt_submit"}},
         "claude running type=- kind=prompt_submit life=prompt_submit"},

        // Event type: reduced to letters and digits; by status when it names none.
        {"Permission-Asked", {{"state", "waiting"}, {"event_type", "Permission-Asked"}},
         "claude waiting type=permission_request"},
        {"pre_tool_use gives no type", {{"state", "running"}, {"event_type", "pre_tool_use"}},
         "claude running type=- kind=tool_start"},
        {"Session.Error", {{"state", "error"}, {"event_type", "Session.Error"}}, "claude error type=process_error"},
        {"question asked", {{"state", "waiting"}, {"event_type", "question_asked"}},
         "claude waiting type=waiting_input"},
        {"completed with a custom type", {{"state", "completed"}, {"event_type", "custom"}},
         "claude completed type=assistant_complete"},
        {"session_end", {{"state", "waiting"}, {"event_type", "session_end"}},
         "claude waiting type=session_end kind=turn_end"},
        {"pi agent_aborted", {{"agent", "pi"}, {"state", "waiting"}, {"event_type", "agent_aborted"}},
         "pi waiting type=agent_aborted"},

        // Agent id: "agent", else "source", lower-cased; only ours.
        {"source Codex", {{"agent", nullptr}, {"source", "Codex"}, {"state", "running"}}, "codex running type=-"},
        {"agent gemini", {{"agent", "gemini"}, {"source", "claude"}, {"state", "running"}}, "ignored"},
        {"neither agent nor source", {{"agent", nullptr}, {"state", "running"}}, "ignored"},
        {"empty session id", {{"session_id", ""}, {"state", "running"}}, "ignored"},
        {"empty project path", {{"project_path", ""}, {"state", "running"}}, "ignored"},

        // Correlation kinds and records.
        {"claude PreToolUse with a record", {{"state", "running"}, {"event_type", "PreToolUse"}, {"payload", tool}},
         "claude running type=- kind=tool_start corr{use=call_1,tool}"},
        {"codex PostToolUseFailure", {{"agent", "codex"}, {"event_type", "post_tool_use_failure"}, {"payload", tool}},
         "codex running type=- kind=tool_failed corr{use=call_1,tool}"},
        {"opencode permission reply",
         {{"agent", "opencode"},
          {"event_type", "permission_replied"},
          {"payload", {{"permissionFingerprint", kA}, {"actorFingerprint", kB}, {"hasExplicitActor", true}}}},
         "opencode running type=- kind=permission_replied corr{actor=BBBB,perm,explicit} actor"},
        {"antigravity has no kinds", {{"agent", "antigravity"}, {"event_type", "pre_tool_use"}, {"payload", tool}},
         "antigravity running type=-"},
        {"pi has no kinds", {{"agent", "pi"}, {"state", "completed"}, {"event_type", "stop"}, {"payload", tool}},
         "pi completed type=assistant_complete"},
        {"no kind, no record", {{"event_type", "working"}, {"payload", tool}}, "claude running type=-"},
        {"actor of 63 digits", {{"event_type", "pre_tool_use"}, {"payload", {{"actorFingerprint", kA.substr(1)}}}},
         "claude running type=- kind=tool_start"},
        {"actor of 65 digits", {{"event_type", "pre_tool_use"}, {"payload", {{"actorFingerprint", kA + "a"}}}},
         "claude running type=- kind=tool_start"},
        {"actor with a g", {{"event_type", "pre_tool_use"}, {"payload", {{"actorFingerprint", "g" + kA.substr(1)}}}},
         "claude running type=- kind=tool_start"},
        {"tool use id of 257 characters",
         {{"event_type", "pre_tool_use"},
          {"payload", {{"toolUseId", std::string(257, 'x')}, {"toolFingerprint", kA}, {"actorFingerprint", kA}}}},
         "claude running type=- kind=tool_start corr{tool}"},
        {"tool use id with a slash",
         {{"event_type", "pre_tool_use"}, {"payload", {{"toolUseId", "a/b"}, {"actorFingerprint", kA}}}},
         "claude running type=- kind=tool_start corr{}"},
        {"tool use id of 256 characters",
         {{"event_type", "pre_tool_use"}, {"payload", {{"toolUseId", std::string(256, 'x')}, {"actorFingerprint", kA}}}},
         fmt::format("claude running type=- kind=tool_start corr{{use={}}}", std::string(256, 'x'))},
        {"bad tool fingerprint is dropped",
         {{"event_type", "PermissionRequest"},
          {"state", "waiting"},
          {"payload", {{"toolFingerprint", "xyz"}, {"permissionFingerprint", kA}, {"actorFingerprint", kA}}}},
         "claude waiting type=permission_request kind=permission_request corr{perm}"},
        {"payload that is no object", {{"event_type", "pre_tool_use"}, {"payload", json::array({tool})}},
         "claude running type=- kind=tool_start"},

        // The explicit actor: only for the literal true and a valid digest.
        {"explicit actor on a stop", {{"state", "completed"}, {"event_type", "Stop"}, {"payload", explicit_actor}},
         "claude completed type=assistant_complete kind=turn_end corr{actor=BBBB,explicit} actor life=turn_end"},
        {"hasExplicitActor as text", {{"state", "completed"}, {"event_type", "Stop"}, {"payload", {{"actorFingerprint", kB}, {"hasExplicitActor", "true"}}}},
         "claude completed type=assistant_complete kind=turn_end corr{actor=BBBB} life=turn_end"},
        {"explicit actor, bad digest", {{"state", "completed"}, {"event_type", "Stop"}, {"payload", {{"actorFingerprint", "b"}, {"hasExplicitActor", true}}}},
         "claude completed type=assistant_complete kind=turn_end life=turn_end"},

        // Sub-agent events leave before the status (their state does not matter).
        {"subagent start", {{"event_type", "subagent_start"}, {"state", "whatever"}, {"payload", explicit_actor}},
         "claude (sub) actor life=subagent_start"},
        {"anonymous subagent stop", {{"event_type", "SubagentStop"}}, "claude (sub) life=subagent_stop"},
        {"codex has no sub-agent lifecycle", {{"agent", "codex"}, {"state", "running"}, {"event_type", "subagent_start"}},
         "codex running type=-"},

        // Event id, session name and the agent's own session id.
        {"default event id", {{"event_id", nullptr}, {"state", "running"}}, "claude running type=- id=claude:s1:running:1000"},
        {"default event time", {{"event_id", nullptr}, {"created_at", nullptr}, {"state", "done"}},
         "claude completed type=assistant_complete id=claude:s1:completed:5000"},
        {"blank session name", {{"session_name", " \t\xE3\x80\x80"}, {"state", "running"}}, "claude running type=- name=s1"},
        {"no session name", {{"session_name", nullptr}, {"state", "running"}}, "claude running type=- name=s1"},
        {"provider session id trimmed", {{"state", "running"}, {"provider_session_id", "  abcd-123 \n"}},
         "claude running type=- asid=abcd-123"},
        {"provider session id too short", {{"state", "running"}, {"provider_session_id", "abc"}}, "claude running type=-"},
        {"provider session id with a dot", {{"state", "running"}, {"provider_session_id", "abcd.1234"}},
         "claude running type=-"},
    };

    // Each case starts from a fresh copy of base. A null in changes erases the key and anything
    // else replaces or adds it, so {"agent", nullptr} tests a payload with no agent key at all.
    for (const auto& c : cases) {
        json body = base;
        for (auto it = c.changes.begin(); it != c.changes.end(); ++it) {
            if (it->is_null()) body.erase(it.key());
            else body[it.key()] = *it;
        }
        // Every case must parse, so the table tests normalisation alone. A parse error stops the
        // whole test and prints the case name and the error.
        auto payload = parse_hook_ingress_payload(body.dump());
        ASSERT_TRUE(payload) << c.name << ": " << payload.error();
        // 5000 is the time used when created_at is missing, as the default event time case shows
        // with the id ending in :completed:5000.
        auto event = normalize_hook_event(*payload, 5000);
        EXPECT_EQ(event ? describe(*event) : std::string("ignored"), c.expected) << c.name;
    }
}

TEST(HookEventParsing, StrictReading) {
    struct Case {
        const char* name;
        std::string body;
        bool ok;
    };
    // Repeats are allowed for keys the reader does not know and inside the payload object, but a
    // known top-level key given twice fails. Trailing white space is accepted; any other trailing
    // text is not. created_at must be an integer that fits std::int64_t, and 9223372036854775808
    // is one more than the largest.
    const Case cases[] = {
        {"minimal", R"({"session_id":"s","project_path":"/p"})", true},
        {"unknown key repeated", R"({"session_id":"s","project_path":"/p","version":"1","version":"2"})", true},
        {"repeated key inside the payload object", R"({"session_id":"s","project_path":"/p","payload":{"a":1,"a":2}})",
         true},
        {"optional keys null", R"({"session_id":"s","project_path":"/p","agent":null,"created_at":null,"payload":null})",
         true},
        {"repeated session_id", R"({"session_id":"s","session_id":"t","project_path":"/p"})", false},
        {"repeated state", R"({"session_id":"s","project_path":"/p","state":"running","state":"done"})", false},
        {"missing project_path", R"({"session_id":"s"})", false},
        {"null session_id", R"({"session_id":null,"project_path":"/p"})", false},
        {"fractional created_at", R"({"session_id":"s","project_path":"/p","created_at":1.5})", false},
        {"created_at above i64", R"({"session_id":"s","project_path":"/p","created_at":9223372036854775808})", false},
        {"text after the value", R"({"session_id":"s","project_path":"/p"} x)", false},
        {"white space after the value", "{\"session_id\":\"s\",\"project_path\":\"/p\"} \n", true},
        {"syntax error", R"({"session_id":"s",)", false},
        {"state of the wrong type", R"({"session_id":"s","project_path":"/p","state":5})", false},
    };
    // Only success or failure is compared here; what a parsed payload holds is covered by the
    // table above.
    for (const auto& c : cases) EXPECT_EQ(parse_hook_ingress_payload(c.body).has_value(), c.ok) << c.name;
}

TEST(HookEventParsing, DigestAndIdChecks) {
    // is_sha256_hex wants exactly 64 hex digits in either case; 63 digits, 65 digits or a g all
    // fail.
    EXPECT_TRUE(is_sha256_hex(kA));
    EXPECT_TRUE(is_sha256_hex(kB));
    EXPECT_FALSE(is_sha256_hex(kA.substr(1)));
    EXPECT_FALSE(is_sha256_hex(kA + "0"));
    std::string not_hex(63, 'a');
    not_hex += 'g';
    EXPECT_FALSE(is_sha256_hex(not_hex));
    // An id made of letters, digits, underscore, dot, colon and hyphen passes, while an empty id
    // or one with a space fails. The table above also shows a slash, or more than 256 characters,
    // dropping the id from the record.
    EXPECT_TRUE(is_valid_tool_use_id("toolu_01.A:b-c"));
    EXPECT_FALSE(is_valid_tool_use_id(""));
    EXPECT_FALSE(is_valid_tool_use_id("a b"));
}

}  // namespace
}  // namespace mivora
