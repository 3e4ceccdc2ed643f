// When two correlation records are about the same tool call or permission, and how a pending
// permission decides over tool events.
#include <gtest/gtest.h>

#include "agents/hook_ingest/tool_correlation.hpp"

namespace mivora {
namespace {

const std::string kA(64, 'a'), kB(64, 'b'), kX(64, 'c'), kY(64, 'd'), kP(64, 'e'), kQ(64, 'f');

ToolCorrelation record(std::int64_t t, std::optional<std::string> use = std::nullopt,
                       std::optional<std::string> tool = std::nullopt, std::optional<std::string> perm = std::nullopt,
                       const std::string& actor = kA, bool explicit_actor = false) {
    return ToolCorrelation{actor, std::move(use), std::move(tool), std::move(perm), t, explicit_actor};
}

TEST(ToolCorrelation, MatchingRules) {
    struct Case {
        const char* name;
        ToolCorrelation stored;
        ToolCorrelation incoming;
        bool matches;
    };
    const Case cases[] = {
        {"equal permission digests, different tools", record(10, {}, kX, kP), record(10, {}, kY, kP), true},
        {"different permission digests", record(10, {}, kX, kP), record(10, {}, kX, kQ), false},
        {"incoming 1 ms earlier", record(10, {}, {}, kP), record(9, {}, {}, kP), false},
        {"equal ids, different tools", record(10, "u1", kX), record(11, "u1", kY), false},
        {"equal ids, one tool missing", record(10, "u1", kX), record(11, "u1"), true},
        {"different ids, same tool", record(10, "u1", kX), record(11, "u2", kX), false},
        {"no ids, same tool, both main agent", record(10, {}, kX), record(11, {}, kX), true},
        {"no ids, main-agent start vs sub-agent request", record(10, {}, kX, {}, kB, true), record(11, {}, kX), false},
        {"no ids, same explicit actor", record(10, {}, kX, {}, kB, true), record(11, {}, kX, {}, kB, true), true},
        {"no ids, other explicit actor", record(10, {}, kX, {}, kB, true), record(11, {}, kX, {}, kA, true), false},
        {"no ids, no tools", record(10), record(11), false},
        {"one id only falls to the tools", record(10, "u1", kX), record(11, {}, kX), true},
    };
    for (const auto& c : cases) EXPECT_EQ(correlation_matches(c.stored, c.incoming), c.matches) << c.name;
}

HookStatusEntry waiting_on(std::optional<ToolCorrelation> pending) {
    HookStatusEntry entry;
    entry.status = "waiting";
    entry.event_type = "permission_request";
    entry.pending_permission = std::move(pending);
    entry.permission_pending = true;
    return entry;
}

TEST(ToolCorrelation, PendingPermissionDecidesOverToolEvents) {
    // Replies must name the pending permission while the session waits on it.
    auto entry = waiting_on(record(10, {}, {}, kP));
    EXPECT_FALSE(correlate_tool_event(entry, CorrelationKind::PermissionReplied, record(11, {}, {}, kQ)));
    EXPECT_TRUE(entry.permission_pending);
    EXPECT_TRUE(correlate_tool_event(entry, CorrelationKind::PermissionReplied, record(11, {}, {}, kP)));
    EXPECT_FALSE(entry.permission_pending);

    // A denial of another permission is refused while waiting; without a record it clears.
    entry = waiting_on(record(10, {}, {}, kP));
    EXPECT_FALSE(correlate_tool_event(entry, CorrelationKind::PermissionDenied, record(11, {}, {}, kQ)));
    EXPECT_TRUE(correlate_tool_event(entry, CorrelationKind::PermissionDenied, std::nullopt));
    EXPECT_FALSE(entry.permission_pending);

    // Tool finish without a record is refused while waiting, accepted otherwise.
    entry = waiting_on(record(10, {}, kX));
    EXPECT_FALSE(correlate_tool_event(entry, CorrelationKind::ToolFinished, std::nullopt));
    entry.status = "running";
    EXPECT_TRUE(correlate_tool_event(entry, CorrelationKind::ToolFinished, std::nullopt));
    EXPECT_TRUE(entry.permission_pending) << "outside the wait, an unmatched finish keeps the request";

    // Outside the wait a matching finish closes the request and the started tool.
    entry.last_tool_start = record(9, {}, kX);
    EXPECT_TRUE(correlate_tool_event(entry, CorrelationKind::ToolFinished, record(12, {}, kX)));
    EXPECT_FALSE(entry.permission_pending);
    EXPECT_FALSE(entry.last_tool_start);

    // A permission request takes the tool use id of the matching tool start (same actor, no id).
    entry = HookStatusEntry{};
    entry.last_tool_start = record(10, "call-7", kX);
    EXPECT_TRUE(correlate_tool_event(entry, CorrelationKind::PermissionRequest, record(11, {}, kX)));
    ASSERT_TRUE(entry.pending_permission);
    EXPECT_EQ(entry.pending_permission->tool_use_id, "call-7");
    entry.last_tool_start = record(10, "call-8", kX, {}, kB);
    EXPECT_TRUE(correlate_tool_event(entry, CorrelationKind::PermissionRequest, record(11, {}, kX)));
    EXPECT_FALSE(entry.pending_permission->tool_use_id) << "another actor's start";

    // Prompt submissions and turn ends clear everything.
    entry = waiting_on(record(10, {}, kX));
    entry.last_tool_start = record(9, {}, kX);
    EXPECT_TRUE(gate_correlated_event(entry, CorrelationKind::TurnEnd, std::nullopt, "completed"));
    EXPECT_FALSE(entry.permission_pending);
    EXPECT_FALSE(entry.last_tool_start);

    // Codex and Qoder: only main-agent tool activity releases the wait.
    entry = waiting_on(record(10, {}, kX));
    EXPECT_FALSE(release_permission_on_tool_activity(entry, CorrelationKind::ToolStart, record(11, {}, kY, {}, kB, true)));
    EXPECT_FALSE(release_permission_on_tool_activity(entry, CorrelationKind::PromptSubmit, record(11, {}, kY)));
    EXPECT_FALSE(release_permission_on_tool_activity(entry, CorrelationKind::ToolStart, std::nullopt));
    EXPECT_TRUE(release_permission_on_tool_activity(entry, CorrelationKind::ToolFailed, record(11, {}, kY)));
    EXPECT_FALSE(entry.permission_pending);
}

}  // namespace
}  // namespace mivora
