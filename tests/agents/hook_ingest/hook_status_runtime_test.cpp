// The agent status runtime, observed through the events a real host app emits.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "agents/agent_status_commands.hpp"
#include "agents/hook_ingest/hook_status_runtime.hpp"
#include "agents/hook_ingest/session_event.hpp"
#include "agents/hook_ingest/status_test_support.hpp"
#include "support/invocation.hpp"

namespace mivora {
namespace {

using namespace std::chrono_literals;
using testing::actor_payload;
using testing::hook_body;
using testing::kActorA;
using testing::kActorB;
using testing::kPermissionP;
using testing::kToolX;
using testing::kToolY;
using testing::tool_payload;

// Stands in for the terminal manager. live maps a session id to its agent id, and any other
// session id yields nullopt. The tests also map one session to "powershell", a live terminal that
// is not an agent.
class FakeTerminals : public LiveTerminalSessions {
public:
    std::optional<std::string> live_agent_id(std::string_view session_id) const override {
        auto it = live.find(std::string(session_id));
        if (it == live.end()) return std::nullopt;
        return it->second;
    }
    std::map<std::string, std::string> live;
};

// Drives the status runtime directly, without HTTP. Held-back notices wait on the manual scheduler
// with a 1500 ms delay. The runtime's clock reads clock_, so tests can set the times of inferred
// events.
class HookStatusRuntimeTest : public ::testing::Test {
protected:
    HookStatusRuntimeTest()
        : app_(testing::make_test_app()),
          statuses_(*app_, "agent-status"),
          notices_(*app_, "session-event"),
          runtime_(std::make_shared<HookStatusRuntime>(
              HookStatusRuntimeOptions{scheduler_.scheduler(), 1500ms, [this] { return clock_.load(); }})) {}

    // Uses the same payload parser as the server. A payload it rejects fails the test instead of
    // being applied.
    void post(const json& body) {
        auto payload = parse_hook_ingress_payload(body.dump());
        ASSERT_TRUE(payload) << payload.error();
        runtime_->apply_hook_event(*app_, *payload);
    }
    void claude(const std::string& state, const std::string& type, std::int64_t t, json payload = json::object(),
                const std::string& session = "s1") {
        post(hook_body("claude", state, type, t, std::move(payload), session));
    }
    // Records a failure when the session is missing but returns an empty entry, so later checks
    // still run.
    HookStatusEntry entry(const std::string& session = "s1") {
        auto e = runtime_->entry(session);
        EXPECT_TRUE(e.has_value()) << session;
        return e.value_or(HookStatusEntry{});
    }

    std::unique_ptr<host::App> app_;
    testing::ManualNoticeScheduler scheduler_;
    testing::EmittedEvents statuses_;
    testing::EmittedEvents notices_;
    // Starts at 1,000,000. Tests move it to check the updated_at and created_at of inferred
    // events.
    std::atomic<std::int64_t> clock_{1'000'000};
    std::shared_ptr<HookStatusRuntime> runtime_;
};

// Checks which events are refused. An event id seen before is refused. A new id that changes
// nothing keeps revision 1. A time of 900, earlier than the applied 1000, is refused, while a time
// equal to it is applied as revision 2. Only the two applied changes emit a status.
TEST_F(HookStatusRuntimeTest, DuplicateStaleAndUnchangedEventsAreRefused) {
    const json first = hook_body("claude", "running", "user_prompt_submit", 1000);
    post(first);
    post(first);  // the same event id again
    EXPECT_EQ(entry().revision, 1u);

    claude("running", "user_prompt_submit", 1001);  // a new id, but nothing changes
    EXPECT_EQ(entry().revision, 1u);

    claude("waiting", "permission_request", 900);  // earlier than the last applied change
    EXPECT_EQ(entry().status, "running");
    EXPECT_EQ(entry().revision, 1u);

    claude("waiting", "permission_request", 1000);  // the same time is not stale
    EXPECT_EQ(entry().status, "waiting");
    EXPECT_EQ(entry().revision, 2u);

    ASSERT_EQ(statuses_.count(), 2u);
    const json running = statuses_.all()[0];
    EXPECT_EQ(running["eventId"], first["event_id"]);
    EXPECT_EQ(running["revision"], 1);
    EXPECT_EQ(running["sessionId"], "s1");
    EXPECT_EQ(running["projectPath"], "/work/project");
    EXPECT_EQ(running["sessionName"], "Session s1");
    EXPECT_EQ(running["agent"], "claude");
    EXPECT_EQ(running["state"], "running");
    // This running status carries no eventType.
    EXPECT_TRUE(running["eventType"].is_null());
    EXPECT_EQ(running["createdAt"], 1000);
    EXPECT_TRUE(running["durationMs"].is_null());
    EXPECT_TRUE(running["agentSessionId"].is_null());
    EXPECT_EQ(running["metadata"], json::object());
}

// Nothing is announced at the stop itself. One task is held for 1500 ms. When it runs, it emits
// the completed status and one notice. Both take the id task-complete:s1:1 from turn 1. The
// duration is 13345 − 1000 = 12345 ms, or 12.345 s. The notice carries revision 2, and the turn is
// marked as notified.
TEST_F(HookStatusRuntimeTest, CompletionNoticeIsHeldBackThenDelivered) {
    claude("running", "user_prompt_submit", 1000);
    claude("completed", "assistant_complete", 13'345);
    EXPECT_EQ(statuses_.count(), 1u) << "nothing is announced at the stop itself";
    EXPECT_EQ(entry().status, "completed");
    ASSERT_EQ(scheduler_.pending(), 1u);
    EXPECT_EQ(scheduler_.delays().front(), 1500ms);

    scheduler_.run_all();
    ASSERT_EQ(statuses_.count(), 2u);
    const json done = statuses_.all()[1];
    EXPECT_EQ(done["eventId"], "task-complete:s1:1");
    EXPECT_EQ(done["state"], "completed");
    EXPECT_EQ(done["eventType"], "assistant_complete");
    EXPECT_EQ(done["durationMs"], 12345);
    EXPECT_EQ(done["metadata"], (json{{"durationMs", 12345}, {"durationSec", 12.345}}));

    ASSERT_EQ(notices_.count(), 1u);
    const json notice = notices_.all()[0];
    EXPECT_EQ(notice["title"], "Claude Code 已完成本轮响应");
    EXPECT_EQ(notice["severity"], "info");
    EXPECT_EQ(notice["eventType"], "assistant_complete");
    EXPECT_EQ(notice["id"], "task-complete:s1:1");
    EXPECT_EQ(notice["dedupeKey"], "task-complete:s1:1");
    EXPECT_EQ(notice["revision"], 2);
    EXPECT_EQ(notice["source"], "claude_hook");
    EXPECT_EQ(notice["body"], "Session s1");
    EXPECT_EQ(notice["requiresAttention"], true);
    EXPECT_EQ(notice["actionable"], true);
    EXPECT_EQ(notice["metadata"], done["metadata"]);
    EXPECT_EQ(entry().notified_turn, 1u);
}

// A new prompt at 2500, inside the 1500 ms hold, cancels the notice for the stop at 2000, and the
// turn becomes 2. A sub-agent start and stop after the next stop cancel its notice as well, so no
// turn is marked as notified.
TEST_F(HookStatusRuntimeTest, ActivityBeforeTheDelayCancelsTheNotice) {
    claude("running", "user_prompt_submit", 1000);
    claude("completed", "assistant_complete", 2000);
    claude("running", "user_prompt_submit", 2500);  // a new prompt within the delay
    scheduler_.run_all();
    for (const auto& s : statuses_.all()) EXPECT_NE(s["state"], "completed");
    EXPECT_EQ(notices_.count(), 0u);
    EXPECT_EQ(entry().turn, 2u);

    // Sub-agent events count as activity even when they leave turn, revision and sub-agents as
    // they were.
    claude("completed", "assistant_complete", 3000);
    claude("running", "subagent_start", 3100, actor_payload(kActorB));
    claude("running", "subagent_stop", 3200, actor_payload(kActorB));
    scheduler_.run_all();
    EXPECT_EQ(notices_.count(), 0u);
    EXPECT_FALSE(entry().notified_turn);
}

// With no scheduler given, the runtime delivers held-back notices on a thread of its own after the
// 30 ms delay. wait_for(1) blocks until the notice arrives. For codex, a stop event of type "stop"
// completes the turn.
TEST(HookStatusRuntimeThreads, NoticeThreadDeliversAfterTheInjectedDelay) {
    auto app = testing::make_test_app();
    testing::EmittedEvents statuses(*app, "agent-status");
    testing::EmittedEvents notices(*app, "session-event");
    auto runtime = std::make_shared<HookStatusRuntime>(HookStatusRuntimeOptions{{}, 30ms});
    auto post = [&](const json& body) { runtime->apply_hook_event(*app, *parse_hook_ingress_payload(body.dump())); };

    post(hook_body("codex", "running", "user_prompt_submit", 1000));
    post(hook_body("codex", "completed", "stop", 2000));
    ASSERT_TRUE(notices.wait_for(1));
    ASSERT_EQ(statuses.count(), 2u);
    EXPECT_EQ(statuses.all()[1]["eventId"], "task-complete:s1:1");
    EXPECT_EQ(notices.all()[0]["title"], "Codex 已完成本轮响应");
}

// While a named sub-agent is active, stops do not complete the turn. After the sub-agent's stop at
// 4000, a stop 10 s later still leaves the session running. One 20 s later completes it and
// schedules a notice.
TEST_F(HookStatusRuntimeTest, SubagentsHoldBackTurnEnds) {
    claude("running", "user_prompt_submit", 1000);
    claude("running", "subagent_start", 2000, actor_payload(kActorB));
    claude("completed", "assistant_complete", 3000, actor_payload(kActorB));  // the sub-agent's own stop
    EXPECT_EQ(entry().status, "running");

    claude("running", "subagent_stop", 4000, actor_payload(kActorB));
    claude("completed", "assistant_complete", 14'000, actor_payload(kActorB));  // 10 s after its stop
    EXPECT_EQ(entry().status, "running");
    claude("completed", "assistant_complete", 24'000, actor_payload(kActorB));  // 20 s after
    EXPECT_EQ(entry().status, "completed");
    EXPECT_EQ(scheduler_.pending(), 1u);
}

// A sub-agent start with no explicit actor lets the next stop complete the turn silently: no held
// notice and no completed status. A sub-agent start dated 4000, before the prompt at 5000, is
// stale and sets no flag.
TEST_F(HookStatusRuntimeTest, AnonymousSubagentTurnCompletesSilently) {
    claude("running", "user_prompt_submit", 1000);
    claude("running", "subagent_start", 1500);  // no explicit actor
    claude("completed", "assistant_complete", 3000);
    EXPECT_EQ(entry().status, "completed");
    EXPECT_EQ(scheduler_.pending(), 0u);
    EXPECT_EQ(statuses_.count(), 1u);

    // A sub-agent event from before the current turn is stale.
    claude("running", "user_prompt_submit", 5000);
    claude("running", "subagent_start", 4000);
    EXPECT_FALSE(entry().anonymous_subagent_seen);
}

// A waiting status is emitted only when the state changes. Notices depend on the event type:
// session_start raises none, permission_request warns, and a later waiting_input does not hide a
// pending permission. For qoder both waits raise notices, and the permission replaces the
// question. Error events raise error notices. The pi agent_aborted wait raises none, which is why
// the count stops at 5.
TEST_F(HookStatusRuntimeTest, WaitingNoticesAndWhatTheyHide) {
    claude("waiting", "session_start", 1000, {}, "a");
    EXPECT_EQ(statuses_.count(), 1u);
    EXPECT_EQ(notices_.count(), 0u) << "a session start raises no notice";

    claude("waiting", "permission_request", 1100, {}, "a");
    EXPECT_EQ(statuses_.count(), 1u) << "the status did not change";
    ASSERT_EQ(notices_.count(), 1u);
    EXPECT_EQ(notices_.all()[0]["title"], "Claude Code 正在等待你的授权");
    EXPECT_EQ(notices_.all()[0]["severity"], "warning");
    EXPECT_EQ(notices_.all()[0]["eventType"], "permission_request");

    claude("waiting", "waiting_input", 1200, {}, "a");  // a question does not hide the permission
    EXPECT_EQ(entry("a").event_type, "permission_request");
    EXPECT_EQ(notices_.count(), 1u);

    post(hook_body("qoder", "waiting", "waiting_input", 1000, {}, "b"));
    post(hook_body("qoder", "waiting", "permission_request", 1100, {}, "b"));
    EXPECT_EQ(entry("b").event_type, "permission_request");
    ASSERT_EQ(notices_.count(), 3u);
    EXPECT_EQ(notices_.all()[1]["title"], "Qoder CLI 正在等待你的操作");
    EXPECT_EQ(notices_.all()[2]["title"], "Qoder CLI 正在等待你的授权");
    EXPECT_EQ(notices_.all()[2]["source"], "qoder_hook");

    post(hook_body("codex", "error", "process_error", 1000, {}, "c"));
    post(hook_body("opencode", "error", "hook_error", 1000, {}, "d"));
    post(hook_body("pi", "waiting", "agent_aborted", 1000, {}, "e"));
    ASSERT_EQ(notices_.count(), 5u);
    EXPECT_EQ(notices_.all()[3]["title"], "Codex 会话发生错误");
    EXPECT_EQ(notices_.all()[3]["eventType"], "process_error");
    EXPECT_EQ(notices_.all()[3]["severity"], "error");
    EXPECT_EQ(notices_.all()[4]["title"], "OpenCode 状态连接发生错误");
    EXPECT_EQ(notices_.all()[4]["eventType"], "hook_error");
}

// Permission waits end differently per agent. For Claude, the wait takes over the tool_use_id of
// the matching tool start. Another actor's tool report and a kind-less running event are refused.
// The same tool's start by the same actor ends the wait. For Codex, only main-agent tool activity
// ends it. For OpenCode, a reply must name the same permission fingerprint, but a kind-less
// running event overrides the wait. A Claude request with an empty payload still blocks kind-less
// running events.
TEST_F(HookStatusRuntimeTest, PermissionWaitEndsWithTheMatchingActivity) {
    // Claude: another actor's tool report is refused while waiting; the permitted tool's start clears it.
    claude("running", "user_prompt_submit", 1000);
    claude("running", "pre_tool_use", 1100, tool_payload(kToolX, kActorA, false, "call-1"));
    claude("waiting", "permission_request", 1200, tool_payload(kToolX));
    EXPECT_TRUE(entry().permission_pending);
    ASSERT_TRUE(entry().pending_permission);
    EXPECT_EQ(entry().pending_permission->tool_use_id, "call-1") << "taken over from the tool start";

    claude("running", "post_tool_use", 1300, tool_payload(kToolY, kActorB, true));
    EXPECT_EQ(entry().status, "waiting");
    claude("running", "working", 1350);  // a running event without a kind would override the wait
    EXPECT_EQ(entry().status, "waiting");
    claude("running", "pre_tool_use", 1400, tool_payload(kToolX, kActorA, false, "call-1"));
    EXPECT_EQ(entry().status, "running");
    EXPECT_FALSE(entry().permission_pending);

    // Codex reports no reply: main-agent tool activity ends the wait; a sub-agent's does not.
    post(hook_body("codex", "waiting", "permission_request", 1000, tool_payload(kToolX), "cx"));
    // The explicit actor B marks this as sub-agent activity, so the wait stays.
    post(hook_body("codex", "running", "pre_tool_use", 1100, tool_payload(kToolY, kActorB, true), "cx"));
    EXPECT_EQ(entry("cx").status, "waiting");
    post(hook_body("codex", "running", "pre_tool_use", 1200, tool_payload(kToolY), "cx"));
    EXPECT_EQ(entry("cx").status, "running");
    EXPECT_FALSE(entry("cx").permission_pending);

    // OpenCode: a running event without a kind overrides the wait; a reply must name the permission.
    const json asked = {{"permissionFingerprint", kPermissionP}, {"actorFingerprint", kActorA}, {"hasExplicitActor", true}};
    // The reply differs from the request only in its permission fingerprint.
    json other_reply = asked;
    other_reply["permissionFingerprint"] = kToolY;
    post(hook_body("opencode", "waiting", "permission_request", 1000, asked, "oc"));
    post(hook_body("opencode", "running", "permission_replied", 1100, other_reply, "oc"));
    EXPECT_EQ(entry("oc").status, "waiting");
    post(hook_body("opencode", "running", "working", 1200, {}, "oc"));
    EXPECT_EQ(entry("oc").status, "running");
    EXPECT_FALSE(entry("oc").permission_pending);

    // A permission request without a usable record still blocks kind-less running events for Claude.
    claude("waiting", "permission_request", 1000, json::object(), "cl");
    EXPECT_TRUE(entry("cl").permission_pending);
    claude("running", "working", 1100, json::object(), "cl");
    EXPECT_EQ(entry("cl").status, "waiting");
}

// After the stop, a late post_tool_use is ignored. A pre_tool_use, though, starts turn 2.
TEST_F(HookStatusRuntimeTest, LateReportsDoNotReviveAFinishedAgent) {
    claude("running", "user_prompt_submit", 1000);
    claude("completed", "assistant_complete", 2000);
    claude("running", "post_tool_use", 2100, tool_payload(kToolX));
    EXPECT_EQ(entry().status, "completed");
    claude("running", "pre_tool_use", 2200, tool_payload(kToolX));
    EXPECT_EQ(entry().status, "running") << "a tool start begins a new turn";
    EXPECT_EQ(entry().turn, 2u);
}

// Fills the table to kMaxSessions. A new status session and a new sub-agent session are each still
// admitted while the count stays at the bound. infer_interrupt on an untracked live session
// returns nothing and adds no entry while the table is full.
TEST_F(HookStatusRuntimeTest, TableKeepsItsBoundOnEveryPath) {
    for (std::size_t i = 0; i < HookStatusRuntime::kMaxSessions; ++i)
        claude("running", "working", 1000, {}, "s" + std::to_string(i));
    ASSERT_EQ(runtime_->session_count(), HookStatusRuntime::kMaxSessions);

    claude("running", "working", 1000, {}, "new-status");
    EXPECT_EQ(runtime_->session_count(), HookStatusRuntime::kMaxSessions);
    EXPECT_TRUE(runtime_->entry("new-status"));

    claude("running", "subagent_start", 1000, actor_payload(kActorB), "new-subagent");
    EXPECT_EQ(runtime_->session_count(), HookStatusRuntime::kMaxSessions);
    EXPECT_TRUE(runtime_->entry("new-subagent"));

    FakeTerminals terminals;
    terminals.live["untracked"] = "claude";
    EXPECT_FALSE(runtime_->infer_interrupt("untracked", std::nullopt, terminals));
    EXPECT_FALSE(runtime_->entry("untracked"));
}

// infer_user_response moves the session on only when the baseline equals the current revision, the
// expected type matches the pending wait, and the session exists. A match bumps the revision by
// one and sets running with event type user_response. It stamps the clock value, builds the event
// id from the new revision and clears the pending permission, all without emitting a status.
TEST_F(HookStatusRuntimeTest, UserResponseMovesAWaitingSessionOn) {
    claude("waiting", "permission_request", 1000, tool_payload(kToolX));
    const std::uint64_t revision = entry().revision;
    const std::size_t emitted = statuses_.count();

    EXPECT_FALSE(runtime_->infer_user_response("s1", revision - 1, "permission_request"));
    EXPECT_FALSE(runtime_->infer_user_response("s1", revision, "waiting_input"));
    EXPECT_FALSE(runtime_->infer_user_response("nobody", revision, "permission_request"));
    EXPECT_EQ(entry().revision, revision);

    clock_ = 5'000'000;
    EXPECT_EQ(runtime_->infer_user_response("s1", revision, "permission_request"), revision + 1);
    const auto e = entry();
    EXPECT_EQ(e.status, "running");
    EXPECT_EQ(e.event_type, "user_response");
    EXPECT_EQ(e.updated_at, 5'000'000);
    EXPECT_EQ(e.last_event_id, "user-response:s1:" + std::to_string(revision + 1));
    EXPECT_FALSE(e.permission_pending);
    EXPECT_FALSE(e.pending_permission);
    EXPECT_EQ(statuses_.count(), emitted) << "nothing is emitted";

    // "user_response" only answers waits for the user.
    claude("waiting", "session_start", 6'000'000);
    // A session_start wait is not a wait for the user, so it cannot be answered this way.
    EXPECT_FALSE(runtime_->infer_user_response("s1", entry().revision, "session_start"));
}

// infer_interrupt refuses a session with no live terminal, and a live terminal whose agent is
// powershell. It also refuses a completed session, even though 2 is its current revision (running
// 1, completed 2). A running, tracked session needs its exact current revision as the baseline.
// Success bumps the revision and activity, sets waiting with event type interrupted, and stamps
// the clock value. The interrupted turn's late stop leaves it waiting, and only a new prompt
// starts the next turn.
TEST_F(HookStatusRuntimeTest, InterruptStopsTheTurnUntilTheNextPrompt) {
    FakeTerminals terminals;
    terminals.live["s1"] = "claude";
    terminals.live["shell"] = "powershell";

    EXPECT_FALSE(runtime_->infer_interrupt("gone", std::nullopt, terminals));
    EXPECT_FALSE(runtime_->infer_interrupt("shell", std::nullopt, terminals));

    claude("running", "user_prompt_submit", 1000);
    claude("completed", "assistant_complete", 2000);  // its notice is still held back
    EXPECT_FALSE(runtime_->infer_interrupt("s1", 2, terminals)) << "not running";

    claude("running", "user_prompt_submit", 3000);
    const auto before = entry();
    EXPECT_FALSE(runtime_->infer_interrupt("s1", std::nullopt, terminals)) << "a tracked session needs its baseline";
    EXPECT_FALSE(runtime_->infer_interrupt("s1", before.revision + 1, terminals));

    clock_ = 7'000'000;
    auto result = runtime_->infer_interrupt("s1", before.revision, terminals);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->revision, before.revision + 1);
    EXPECT_EQ(result->created_at, 7'000'000);
    EXPECT_EQ(entry().status, "waiting");
    EXPECT_EQ(entry().event_type, "interrupted");
    EXPECT_EQ(entry().activity, before.activity + 1);

    claude("completed", "assistant_complete", 7'000'100);  // the stop of the interrupted turn
    EXPECT_EQ(entry().event_type, "interrupted");
    claude("running", "user_prompt_submit", 7'000'200);
    EXPECT_EQ(entry().status, "running");
    EXPECT_EQ(entry().turn, before.turn + 1);

    // The held notice from the first turn is dropped because of the later activity.
    scheduler_.run_all();  // the first turn's notice lost to later activity
    EXPECT_EQ(notices_.count(), 0u);

    // An untracked live agent session may be interrupted without a baseline (or with 0).
    terminals.live["fresh"] = "codex";
    // An untracked live session takes 0 as its baseline. It starts at revision 1 with the event id
    // interrupt:fresh:1.
    auto fresh = runtime_->infer_interrupt("fresh", 0, terminals);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->revision, 1u);
    EXPECT_EQ(entry("fresh").last_event_id, "interrupt:fresh:1");
}

// Both payloads pass the parser, since post asserts that. Applying them creates no session and
// emits no status.
TEST_F(HookStatusRuntimeTest, IgnoredPayloadsChangeNothing) {
    post(hook_body("gemini", "running", "working", 1000));
    claude("stopped", "pre_tool_use_x", 1000);
    EXPECT_EQ(runtime_->session_count(), 0u);
    EXPECT_EQ(statuses_.count(), 0u);
}

// Calls the agent status commands through the command table with the runtime and fake terminals
// registered with the app. A response that matches no wait answers ok with "null". A negative
// baselineRevision is rejected with the standard argument error. An interrupt with a null baseline
// on the untracked live s1 answers revision 1 and the entry's updated_at. Without a registered
// terminal manager, the error names the field "manager".
TEST(AgentStatusCommands, RowsReadTheirArgumentsAndAnswerNull) {
    auto runtime = std::make_shared<HookStatusRuntime>();
    auto terminals = std::make_shared<FakeTerminals>();
    terminals->live["s1"] = "claude";
    host::AppBuilder builder;
    builder.manage(runtime);
    builder.manage(std::static_pointer_cast<LiveTerminalSessions>(terminals));
    auto app = testing::make_test_app(std::move(builder));

    ipc::CommandTable table;
    register_agent_status_commands(table);
    // Each call gets its own probe. wait() blocks until the command has answered, so the checks
    // run after the answer.
    auto call = [&](const std::string& command, json args) {
        testing::AnswerProbe probe;
        auto inv = testing::make_invocation(app.get(), command, std::move(args), probe);
        EXPECT_TRUE(table.dispatch(inv, TaskRuntime::shared()));
        return probe.wait();
    };

    auto answer = call("infer_agent_user_response",
                       {{"sessionId", "s1"}, {"baselineRevision", 0}, {"expectedEventType", "waiting_input"}});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.body, "null");

    answer = call("infer_agent_user_response", {{"sessionId", "s1"}, {"baselineRevision", -1}, {"expectedEventType", "x"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.body.find("invalid args `baselineRevision` for command `infer_agent_user_response`"),
              std::string::npos)
        << answer.body;

    answer = call("infer_agent_interrupt", {{"sessionId", "s1"}, {"baselineRevision", nullptr}});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(json::parse(answer.body), (json{{"revision", 1}, {"createdAt", runtime->entry("s1")->updated_at}}));

    // Without the terminal manager registered, the standard state text names "manager".
    host::AppBuilder bare;
    // Only the runtime is registered here, not the terminal sessions.
    bare.manage(std::make_shared<HookStatusRuntime>());
    auto bare_app = testing::make_test_app(std::move(bare));
    testing::AnswerProbe probe;
    auto inv = testing::make_invocation(bare_app.get(), "infer_agent_interrupt", {{"sessionId", "s1"}}, probe);
    table.dispatch(inv, TaskRuntime::shared());
    const auto missing = probe.wait();
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.body.find("state not managed for field `manager` on command `infer_agent_interrupt`"),
              std::string::npos)
        << missing.body;
}

}  // namespace
}  // namespace mivora
