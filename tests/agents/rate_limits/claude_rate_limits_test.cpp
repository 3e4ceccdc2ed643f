// Claude's rate limits: the limit parser, the status-line reports, the refresh bookkeeping and the
// per-session store with its command.
#include <gtest/gtest.h>

#include <atomic>

#include "agents/rate_limits/claude_rate_limit_store.hpp"
#include "agents/rate_limits/quota_fields.hpp"
#include "agents/rate_limits/quota_refresh.hpp"
#include "agents/hook_ingest/claude_status_line.hpp"
#include "agents/hook_ingest/status_test_support.hpp"
#include "support/invocation.hpp"
#include "support/test_app.hpp"

namespace mivora {
namespace {

TEST(QuotaValueReaders, NumbersResetTimesAndMinutes) {
    struct Case {
        json value;
        std::optional<std::int64_t> reset;
    };
    const Case resets[] = {
        {1700000000, 1700000000000},
        {1700000000123LL, 1700000000123LL},
        {"1700000000", 1700000000000},
        {1700000000.9, 1700000000000},
        {"2025-01-01T00:00:00Z", 1735689600000},
        {"2025-01-01t01:30:00.25+01:30", 1735689600250},
        {"2025-01-01 00:00:00.123456z", 1735689600123},
        {"2024-12-31T23:00:00-01:00", 1735689600000},
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"2025-02-29T00:00:00Z", std::nullopt},
        {"2025-01-01T00:00:00", std::nullopt},
        {"2025-01-01", std::nullopt},
        {0, std::nullopt},
        {-5, std::nullopt},
        {"soon", std::nullopt},
        {nullptr, std::nullopt},
        {1e300, std::nullopt},
    };
    for (const auto& c : resets) EXPECT_EQ(parse_reset_time(&c.value), c.reset) << c.value.dump();

    struct Minutes {
        json value;
        std::uint32_t minutes;
    };
    const Minutes minutes[] = {{299.6, 300}, {0.4, 0}, {0.5, 1}, {-5, 0}, {5000000000.0, 0}, {4294967295.0, 4294967295u},
                               {"60", 60}, {"x", 0}};
    for (const auto& c : minutes) EXPECT_EQ(parse_window_minutes(&c.value), c.minutes) << c.value.dump();

    struct Number {
        json value;
        std::optional<double> number;
    };
    const Number numbers[] = {{"1e3", 1000.0}, {"-2.5", -2.5}, {"+2", 2.0}, {"1.", 1.0}, {".5", 0.5}, {" 1", std::nullopt},
                              {"1 ", std::nullopt}, {"inf", std::nullopt}, {"NaN", std::nullopt}, {"1e400", std::nullopt},
                              {"1e-400", 0.0}, {"0x10", std::nullopt}, {"", std::nullopt}, {true, std::nullopt}, {7, 7.0}};
    for (const auto& c : numbers) EXPECT_EQ(read_finite_number(&c.value), c.number) << c.value.dump();
}

// Windows come out sorted by key ("custom" first), not in document order; "skipped", which has no
// percentage, and the non-object "not_an_object" yield no window at all.
TEST(ClaudeLimitParser, WindowsInKeyOrder) {
    const json limits = json::parse(R"({
        "seven_day": {"used_percentage": 40, "resets_at": 1700000000},
        "five_hour": {"used_percentage": "12.5"},
        "seven_day_opus": {"utilization": 7},
        "spend_limit": {"used_percentage": 130, "period": "monthly", "used_usd": 13, "limit_usd": 10},
        "extra_usage": {"used_percentage": -3, "limit_usd": null},
        "custom": {"used_percentage": 1, "window_minutes": 90.4},
        "skipped": {"remaining": 5},
        "not_an_object": 5
    })");
    const QuotaFields fields = parse_claude_rate_limit_windows(limits);
    std::vector<std::string> ids;
    for (const auto& w : fields.quota_windows) ids.push_back(w.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"custom", "extra_usage", "five_hour", "seven_day", "seven_day_opus",
                                             "spend_limit"}));
    // The lookup dereferences the find_if result with no end check, so it relies on the id list
    // checked above holding every id asked for here.
    auto window = [&](const std::string& id) {
        return *std::find_if(fields.quota_windows.begin(), fields.quota_windows.end(),
                             [&](const QuotaWindow& w) { return w.id == id; });
    };
    // A key the parser has no fixed settings for takes the key itself as its label and its own
    // window_minutes, rounded (90.4 gives 90).
    EXPECT_EQ(window("custom").label, "custom");
    EXPECT_EQ(window("custom").window_minutes, 90u);
    // extra_usage gets the label "extraUsage", and its negative percentage is clamped up (-3 gives
    // 0.0).
    EXPECT_EQ(window("extra_usage").label, "extraUsage");
    EXPECT_EQ(window("extra_usage").used_percent, 0.0);
    EXPECT_EQ(window("extra_usage").currency, "USD") << "a limit_usd member, even null, names the currency";
    // Known keys get no label and fixed lengths: five_hour is 300 minutes and seven_day_opus is
    // 10080 (7 × 24 × 60). The string "12.5" is read as a number.
    EXPECT_EQ(window("five_hour").window_minutes, 300u);
    EXPECT_EQ(window("five_hour").used_percent, 12.5);
    EXPECT_FALSE(window("five_hour").label);
    // resets_at given in seconds is stored in milliseconds, so 1700000000 becomes 1700000000000.
    EXPECT_EQ(window("seven_day").resets_at, 1700000000000);
    EXPECT_EQ(window("seven_day_opus").bucket_name, "opus");
    EXPECT_FALSE(window("seven_day_opus").label);
    EXPECT_EQ(window("seven_day_opus").window_minutes, 10080u);
    // For spend_limit, the period "monthly" gives the label "monthlySpend", window_minutes is 0,
    // used_amount comes from used_usd, and bucket_id is "claude".
    EXPECT_EQ(window("spend_limit").used_percent, 130.0) << "no upper bound for Claude";
    EXPECT_EQ(window("spend_limit").label, "monthlySpend");
    EXPECT_EQ(window("spend_limit").window_minutes, 0u);
    EXPECT_EQ(window("spend_limit").used_amount, 13.0);
    EXPECT_EQ(window("spend_limit").bucket_id, "claude");
    // empty_reason stays unset as long as at least one window was parsed.
    EXPECT_FALSE(fields.empty_reason);

    // An array, or an object whose only member is null, gives no windows and the reason "noQuota".
    EXPECT_EQ(parse_claude_rate_limit_windows(json::array()).empty_reason, "noQuota");
    EXPECT_EQ(parse_claude_rate_limit_windows(json{{"five_hour", nullptr}}).empty_reason, "noQuota");
}

TEST(ClaudeStatusLine, ReportsBecomeSnapshotData) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<ClaudeRateLimitWindow> session;
        std::string status;
        std::size_t quota_windows;
    };
    // Unlike the raw limits, the camel-case session window is clamped to 0..100 (130 gives 100, -4
    // gives 0). resetsAt is read as seconds or milliseconds, and 0 means no reset time. When
    // rateLimits is present it supplies the quota windows (2 here) while fiveHour still fills the
    // session. A repeated raw key keeps its last value, {}, which yields nothing, so that case is
    // "unavailable".
    const Case cases[] = {
        {"clamped, seconds", R"({"sessionId":"s","fiveHour":{"usedPercent":130,"resetsAt":1700000000}})",
         ClaudeRateLimitWindow{100, 300, 1700000000000, {}}, "ok", 1},
        {"milliseconds", R"({"sessionId":"s","fiveHour":{"usedPercent":-4,"resetsAt":1700000000000}})",
         ClaudeRateLimitWindow{0, 300, 1700000000000, {}}, "ok", 1},
        {"no reset time", R"({"sessionId":"s","fiveHour":{"usedPercent":20,"resetsAt":0}})",
         ClaudeRateLimitWindow{20, 300, std::nullopt, {}}, "ok", 1},
        {"nothing reported", R"({"sessionId":"abc"})", std::nullopt, "unavailable", 0},
        {"null windows", R"({"sessionId":"abc","fiveHour":null,"sevenDay":null,"rateLimits":null})", std::nullopt,
         "unavailable", 0},
        {"raw limits only", R"({"sessionId":"s","rateLimits":{"seven_day":{"utilization":3}}})", std::nullopt, "ok", 1},
        {"raw limits win over the windows",
         R"({"sessionId":"s","fiveHour":{"usedPercent":5},"rateLimits":{"a":{"used_percentage":1},"b":{"used_percentage":2}}})",
         ClaudeRateLimitWindow{5, 300, std::nullopt, {}}, "ok", 2},
        {"a repeated raw key keeps the last", R"({"sessionId":"s","rateLimits":{"x":{"used_percentage":1},"x":{}}})",
         std::nullopt, "unavailable", 0},
    };
    for (const auto& c : cases) {
        auto report = parse_claude_status_line_rate_limits(c.body);
        ASSERT_TRUE(report) << c.name << ": " << report.error();
        // 777 is the fallback time, and it becomes updated_at when the body has no updatedAt.
        const auto data = claude_status_line_snapshot(*report, 777);
        EXPECT_EQ(data.session, c.session) << c.name;
        EXPECT_EQ(data.status, c.status) << c.name;
        EXPECT_EQ(data.quota.quota_windows.size(), c.quota_windows) << c.name;
        EXPECT_EQ(data.updated_at, 777) << c.name;
        EXPECT_FALSE(data.error) << c.name;
    }

    // Built from the windows, the quota part carries the converted values.
    auto report = parse_claude_status_line_rate_limits(
        R"({"sessionId":"s","sevenDay":{"usedPercent":50,"resetsAt":1700000000},"updatedAt":5})");
    // The sevenDay window becomes both the quota window "seven_day" and data.weekly with 10080
    // minutes. The body's updatedAt of 5 overrides the 777 fallback.
    const auto data = claude_status_line_snapshot(*report, 777);
    ASSERT_EQ(data.quota.quota_windows.size(), 1u);
    EXPECT_EQ(data.quota.quota_windows[0].id, "seven_day");
    EXPECT_EQ(data.quota.quota_windows[0].resets_at, 1700000000000);
    EXPECT_EQ(data.weekly, (ClaudeRateLimitWindow{50, 10080, 1700000000000, {}}));
    EXPECT_EQ(data.updated_at, 5);

    // Each body is refused: a fractional updatedAt or resetsAt, a window without usedPercent, a
    // duplicate or missing sessionId, and content after the object.
    const char* refused[] = {
        R"({"sessionId":"s","updatedAt":1.5})",
        R"({"sessionId":"s","fiveHour":{"usedPercent":1,"resetsAt":1.5}})",
        R"({"sessionId":"s","fiveHour":{"resetsAt":1}})",
        R"({"sessionId":"s","sessionId":"t"})",
        R"({"fiveHour":null})",
        R"({"sessionId":"s"} [])",
    };
    for (const char* body : refused) {
        auto parsed = parse_claude_status_line_rate_limits(body);
        EXPECT_FALSE(parsed) << body;
        // error() is read only after a failure, which the check above just reported.
        if (!parsed) {
            EXPECT_TRUE(parsed.error().starts_with("invalid Claude rate-limit payload: ")) << parsed.error();
        }
    }
}

// record_quota_refresh is observed through these three members. figures shows whether the last
// good data survives a failed result.
struct TestData {
    std::string status;
    std::optional<std::string> error;
    int figures = 0;
};

// Each consecutive failure doubles the delay from 180000 ms (3 minutes): 180000, 360000, 720000,
// 1440000, then a cap of 1800000 (30 minutes) for the fifth and sixth.
TEST(QuotaRefresh, BackOffResetAndLastGoodFigures) {
    QuotaRefreshEntry<TestData> entry;
    std::int64_t now = 1'000'000;
    std::vector<std::int64_t> delays;
    for (int i = 0; i < 6; ++i) {
        record_quota_refresh(entry, TestData{"error", "down"}, now);
        delays.push_back(entry.next_refresh_at_ms - now);
    }
    EXPECT_EQ(delays, (std::vector<std::int64_t>{180000, 360000, 720000, 1440000, 1800000, 1800000}));
    EXPECT_EQ(entry.failures, 6u);

    // A success resets the failure count and schedules the next refresh at the base delay of
    // 180000 ms.
    const auto& good = record_quota_refresh(entry, TestData{"ok", std::nullopt, 42}, now);
    EXPECT_EQ(good.figures, 42);
    EXPECT_EQ(entry.failures, 0u);
    EXPECT_EQ(entry.next_refresh_at_ms, now + 180000);

    // The new status and error are taken, but figures keeps 42 from the last good result. With one
    // failure counted again, the delay is back to 180000.
    const auto& failed = record_quota_refresh(entry, TestData{"error", "timeout", 0}, now + 1);
    EXPECT_EQ(failed.status, "error");
    EXPECT_EQ(failed.error, "timeout");
    EXPECT_EQ(failed.figures, 42) << "the last good figures stay";
    EXPECT_EQ(entry.next_refresh_at_ms, now + 1 + 180000);

    // The entry's last check is now at now + 2, which the due checks below measure from.
    const auto& unavailable = record_quota_refresh(entry, TestData{"unavailable", std::nullopt, 0}, now + 2);
    EXPECT_EQ(unavailable.figures, 0) << "a result without an error text is recorded unchanged";
    EXPECT_EQ(entry.next_refresh_at_ms, kRefreshNever);

    // Due test: within 2000 ms never, even forced; a request made before the last check takes it.
    EXPECT_FALSE(quota_refresh_due(entry, now + 10, true, now + 1500));
    EXPECT_TRUE(quota_refresh_due(entry, now + 10, true, now + 2002));
    EXPECT_FALSE(quota_refresh_due(entry, now + 1, true, now + 5000)) << "asked before the last check";
    EXPECT_FALSE(quota_refresh_due(entry, now + 10, false, now + 5000)) << "unavailable: only when forced";
    // A default entry, with every value zero, is already due at time 0 without forcing.
    EXPECT_TRUE(quota_refresh_due(QuotaRefreshEntry<TestData>{}, 0, false, 0));
}

// The store reads time through a lambda over clock_, so tests move time by assigning to clock_.
// updates_ captures "claude-rate-limits-update" events emitted by the app.
class ClaudeRateLimitStoreTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, clock_, store_, app_, updates_, then table_,
    // and each initialiser here uses the one declared before it.
    ClaudeRateLimitStoreTest()
        : store_(std::make_shared<ClaudeRateLimitStore>([this] { return clock_.load(); })),
          app_([&] {
              host::AppBuilder builder;
              builder.manage(store_);
              return testing::make_test_app(std::move(builder));
          }()),
          updates_(*app_, "claude-rate-limits-update") {
        // Registering fills table_ so that call() can dispatch get_claude_rate_limits.
        register_claude_rate_limit_commands(table_);
    }

    // Dispatch hands the invocation to the shared task runtime, and probe.wait() blocks until the
    // command answers. The EXPECT only checks that the table accepted the command name.
    testing::RecordedAnswer call(json args) {
        testing::AnswerProbe probe;
        auto inv = testing::make_invocation(app_.get(), "get_claude_rate_limits", std::move(args), probe);
        EXPECT_TRUE(table_.dispatch(inv, TaskRuntime::shared()));
        return probe.wait();
    }
    // Builds an "ok" snapshot whose session window is at `percent` over 300 minutes, stamped with
    // the current clock.
    ClaudeRateLimitSnapshotData ok_data(double percent) {
        ClaudeRateLimitSnapshotData data;
        data.session = ClaudeRateLimitWindow{percent, 300, {}, {}};
        data.status = "ok";
        data.updated_at = clock_.load();
        return data;
    }

    std::atomic<std::int64_t> clock_{10'000'000};
    std::shared_ptr<ClaudeRateLimitStore> store_;
    std::unique_ptr<host::App> app_;
    testing::EmittedEvents updates_;
    ipc::CommandTable table_;
};

// Asking about an unseen session still answers: it yields the default "unavailable" snapshot with
// every field present and checkedAt set to the clock.
TEST_F(ClaudeRateLimitStoreTest, CommandForASessionNeverReported) {
    auto answer = call({{"sessionId", "abc"}});
    ASSERT_TRUE(answer.ok) << answer.body;
    const json result = json::parse(answer.body);
    EXPECT_EQ(result, (json{{"quotaWindows", json::array()},
                            {"balances", json::array()},
                            {"planType", nullptr},
                            {"limitReached", nullptr},
                            {"emptyReason", nullptr},
                            {"session", nullptr},
                            {"weekly", nullptr},
                            {"updatedAt", 0},
                            {"error", nullptr},
                            {"status", "unavailable"},
                            {"nextRetryAt", nullptr},
                            {"checkedAt", 10'000'000}}));
    // The query alone creates the store entry and broadcasts one update.
    EXPECT_TRUE(store_->contains("abc"));
    ASSERT_EQ(updates_.count(), 1u);
    // The event is the sessionId followed by the answer's members, so it has one more member than
    // the answer.
    json expected_event = json{{"sessionId", "abc"}};  // first, then the answer's members
    expected_event.update(result);
    EXPECT_EQ(updates_.all()[0], expected_event);

    // A null forceRefresh is accepted like an absent one, and checkedAt follows the clock 500 ms
    // later.
    clock_ += 500;
    answer = call({{"sessionId", "abc"}, {"forceRefresh", nullptr}});
    EXPECT_EQ(json::parse(answer.body)["checkedAt"], 10'000'500);

    // Empty ids and ids containing a space or a dot are rejected with the fixed error body.
    for (const char* bad : {"", "a b", "a.b"}) {
        answer = call({{"sessionId", bad}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.body, json(kInvalidClaudeRateLimitSessionId).dump());
    }
    // 128 characters is the longest accepted id. Rejected ids create no entry, so only "abc" and
    // the 128-character id are stored.
    answer = call({{"sessionId", std::string(129, 'a')}});
    EXPECT_EQ(answer.body, json(kInvalidClaudeRateLimitSessionId).dump());
    EXPECT_TRUE(call({{"sessionId", std::string(128, 'a')}}).ok);
    EXPECT_EQ(store_->session_count(), 2u);

    // A non-boolean forceRefresh fails argument decoding before the store is consulted.
    answer = call({{"sessionId", "abc"}, {"forceRefresh", "yes"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.body.find("invalid args `forceRefresh` for command `get_claude_rate_limits`"), std::string::npos);
}

TEST_F(ClaudeRateLimitStoreTest, ForcedRefreshWaitsTwoSecondsAndReArms) {
    const std::int64_t t0 = clock_.load();
    // record_snapshot returns the stored entry. An "ok" result schedules its next retry 180000 ms
    // after t0.
    auto recorded = store_->record_snapshot("s", ok_data(30));
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->next_retry_at, t0 + 180000);

    // 1500 ms after recording is under the 2000 ms floor, so even a forced call gets the cached
    // answer.
    clock_ = t0 + 1500;
    auto answer = json::parse(call({{"sessionId", "s"}, {"forceRefresh", true}}).body);
    EXPECT_EQ(answer["nextRetryAt"], t0 + 180000) << "answered from the cache";
    EXPECT_EQ(answer["checkedAt"], t0 + 1500);
    EXPECT_EQ(answer["session"]["usedPercent"], 30.0);

    // At 2500 ms the forced call re-records the cached data, which moves nextRetryAt to t0 + 2500
    // + 180000 and keeps the percentage.
    clock_ = t0 + 2500;
    answer = json::parse(call({{"sessionId", "s"}, {"forceRefresh", true}}).body);
    EXPECT_EQ(answer["nextRetryAt"], t0 + 2500 + 180000) << "re-recorded: the timing is re-armed";
    EXPECT_EQ(answer["session"]["usedPercent"], 30.0);

    // At t0 + 9000 an unforced call comes before nextRetryAt, so nothing is re-recorded.
    clock_ = t0 + 9000;
    answer = json::parse(call({{"sessionId", "s"}}).body);
    EXPECT_EQ(answer["nextRetryAt"], t0 + 2500 + 180000) << "not forced and not yet due";

    // A report is never overwritten by the default snapshot.
    EXPECT_EQ(answer["status"], "ok");
}

// The clock rises by 1 ms per session, so s0 is checked first and s1 second.
TEST_F(ClaudeRateLimitStoreTest, StoreEvictsTheSessionCheckedLongestAgo) {
    for (std::size_t i = 0; i < ClaudeRateLimitStore::kMaxSessions; ++i) {
        clock_ = 1'000'000 + static_cast<std::int64_t>(i);
        ASSERT_TRUE(store_->record_snapshot("s" + std::to_string(i), ok_data(1)));
    }
    clock_ = 1'000'000 + 3'000;
    // Re-recording s0 at 1'003'000 refreshes its check time without adding a session.
    ASSERT_TRUE(store_->record_snapshot("s0", ok_data(2)));  // a stored session: nothing is evicted
    EXPECT_EQ(store_->session_count(), ClaudeRateLimitStore::kMaxSessions);
    EXPECT_TRUE(store_->contains("s1"));

    // At full capacity a new id evicts the entry with the oldest check time, now s1 at 1'000'001.
    ASSERT_TRUE(store_->record_snapshot("new", ok_data(3)));
    EXPECT_EQ(store_->session_count(), ClaudeRateLimitStore::kMaxSessions);
    EXPECT_TRUE(store_->contains("s0")) << "checked again just now";
    EXPECT_FALSE(store_->contains("s1")) << "checked longest ago";
    EXPECT_TRUE(store_->contains("new"));
}

// A valid body records the session and broadcasts an event with 13 members: sessionId plus the 12
// answer members.
TEST_F(ClaudeRateLimitStoreTest, RouteStepRecordsAndBroadcasts) {
    EXPECT_TRUE(ingest_claude_status_line(*app_, *store_, R"({"sessionId":"abc"})"));
    ASSERT_EQ(updates_.count(), 1u);
    const json update = updates_.all()[0];
    EXPECT_EQ(update["status"], "unavailable");
    EXPECT_TRUE(update["nextRetryAt"].is_null());
    // A status-line report with no windows carries emptyReason "noQuota", while the command's
    // default snapshot leaves it null.
    EXPECT_EQ(update["emptyReason"], "noQuota");
    EXPECT_EQ(update.size(), 13u);

    // Bad ids, overlong ids and refused payloads return false, and they neither emit an event nor
    // store a session.
    EXPECT_FALSE(ingest_claude_status_line(*app_, *store_, R"({"sessionId":"a b"})"));
    EXPECT_FALSE(ingest_claude_status_line(*app_, *store_, R"({"sessionId":")" + std::string(129, 'x') + "\"}"));
    EXPECT_FALSE(ingest_claude_status_line(*app_, *store_, R"({"sessionId":"abc","updatedAt":1.5})"));
    EXPECT_EQ(updates_.count(), 1u);
    EXPECT_EQ(store_->session_count(), 1u);
}

}  // namespace
}  // namespace mivora
