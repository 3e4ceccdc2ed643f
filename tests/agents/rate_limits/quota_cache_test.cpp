// The refresh cache the quota readers share, on an injected clock, and the Codex and OpenCode
// quota parsers.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "agents/rate_limits/quota_cache.hpp"
#include "agents/rate_limits/quota_fields.hpp"

namespace mivora {
namespace {

// The cached payload. `status` and `error` decide how the cache treats a result, `figures` shows
// which check produced an answer, and `account` shows whether a failure took on last-good fields.
// The defaulted `==` compares the whole struct.
struct Data {
    std::string status = "ok";
    std::optional<std::string> error;
    int figures = 0;
    std::optional<std::string> account;
    friend bool operator==(const Data&, const Data&) = default;
};

struct Harness {
    std::int64_t clock = 1'000'000;
    int checks = 0;
    // The cache reads the harness clock by reference, so tests move time by changing `clock`.
    QuotaCache<Data> cache{[this] { return clock; }};
    std::vector<Data> results;  // what each check gives, in turn (the last one repeats)

    // Asks the cache with the given key, file stamp, request time and force flag. The check
    // returns the next entry of `results`, and the last-good rule always answers `use`, whatever
    // the two results are.
    Result<QuotaAnswer<Data>> ask(std::int64_t requested, bool force, std::uint64_t key = 1, std::uint64_t stamp = 0,
                                  LastGoodUse use = LastGoodUse::Merge) {
        return cache.request(
            key, stamp, requested, force,
            [&]() -> Result<Data> {
                // Clamping to the last index makes the final result repeat. `results` must not be
                // empty.
                const Data d = results[std::min<std::size_t>(checks, results.size() - 1)];
                ++checks;
                return d;
            },
            [use](const Data&, const Data&) { return use; });
    }
    Result<QuotaAnswer<Data>> ask_now(bool force = false) { return ask(clock, force); }
};

TEST(QuotaCache, TheTwoSecondFloorHoldsEvenWhenForced) {
    Harness h;
    h.results = {{"ok", {}, 1}, {"ok", {}, 2}};
    // The first check runs at 1000000 and fixes the retry time at 1180000.
    ASSERT_EQ(h.ask_now()->data.figures, 1);
    h.clock += 1500;
    // A forced request 1500 ms after the check is still answered from the cache without running a
    // new check. The retry time is unchanged, while `checked_at` reports the current request time.
    auto cached = h.ask_now(true);
    EXPECT_EQ(h.checks, 1);
    EXPECT_EQ(cached->data.figures, 1);
    EXPECT_EQ(cached->next_retry_at, 1'000'000 + 180'000);
    EXPECT_EQ(cached->checked_at, h.clock);
    h.clock += 500;  // 2000 ms after the check: a forced request asks again
    EXPECT_EQ(h.ask_now(true)->data.figures, 2);
    EXPECT_EQ(h.checks, 2);
    // 170000 ms after the second check is still short of 180000, so the cached answer is returned.
    h.clock += 170'000;  // unforced, before the 180 s refresh: cached
    EXPECT_EQ(h.ask_now()->data.figures, 2);
    EXPECT_EQ(h.checks, 2);
}

TEST(QuotaCache, FailuresBackOffAndASuccessResetsThem) {
    Harness h;
    h.results = {{"error", "down", 0}};
    // The failure back-off doubles from 180000 through 360000, 720000 and 1440000, then stops at
    // 1800000.
    const std::int64_t delays[] = {180'000, 360'000, 720'000, 1'440'000, 1'800'000, 1'800'000};
    for (std::int64_t delay : delays) {
        auto answer = h.ask_now();
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer->next_retry_at - h.clock, delay);
        h.clock += delay;
    }
    h.results = {{"ok", {}, 5}};
    h.checks = 0;
    // A success brings the delay back to 180000, and a later failure starts the doubling again
    // from 180000.
    EXPECT_EQ(*h.ask_now()->next_retry_at - h.clock, 180'000);
    h.results = {{"error", "down", 0}};
    h.checks = 0;
    h.clock += 180'000;
    EXPECT_EQ(*h.ask_now()->next_retry_at - h.clock, 180'000);
}

TEST(QuotaCache, UnavailableIsRetriedOnlyWhenForced) {
    Harness h;
    h.results = {{"unavailable", "not installed", 0}, {"ok", {}, 3}};
    // An "unavailable" result gets no retry time, so even 10000000 ms later an unforced request
    // keeps it; only a forced one runs the check again.
    EXPECT_EQ(h.ask_now()->next_retry_at, std::nullopt);
    h.clock += 10'000'000;
    EXPECT_EQ(h.ask_now()->data.status, "unavailable");
    EXPECT_EQ(h.checks, 1);
    EXPECT_EQ(h.ask_now(true)->data.figures, 3);
}

TEST(QuotaCache, ARequestThatWaitedIsAnsweredByTheCheckAfterIt) {
    Harness h;
    h.results = {{"ok", {}, 1}, {"ok", {}, 2}};
    ASSERT_TRUE(h.ask_now());
    h.clock += 5000;
    const std::int64_t waiting_since = h.clock - 1;  // made just before the check below was recorded
    ASSERT_EQ(h.ask_now(true)->data.figures, 2);
    // A request made 1 ms before the latest check is answered by that check, so the check count
    // stays at 2.
    EXPECT_EQ(h.ask(waiting_since, true)->data.figures, 2);
    EXPECT_EQ(h.checks, 2);
}

// The cache is built without a clock here, so request times come from `cache.now()`. The second
// request starts 50 ms into the first check's 200 ms sleep. Both succeed, and only one check runs.
TEST(QuotaCache, ConcurrentRequestsQueryOnce) {
    std::atomic<int> checks = 0;
    QuotaCache<Data> cache;
    auto ask = [&] {
        const std::int64_t requested = cache.now();
        return cache.request(
            7, 0, requested, true,
            [&]() -> Result<Data> {
                ++checks;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return Data{};
            },
            [](const Data&, const Data&) { return LastGoodUse::Merge; });
    };
    auto first = std::async(std::launch::async, ask);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto second = std::async(std::launch::async, ask);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(checks.load(), 1);
}

TEST(QuotaCache, LastGoodRules) {
    struct Case {
        LastGoodUse use;
        Data second;
        Data reported;
        Data third_after_error;  // a further failure after the second one
    };
    const Data good{"ok", {}, 9, "a"};
    // Each case's clock steps of 200000 and then 400000 ms pass the 180000 and 360000 ms
    // back-offs, so every ask runs a new check. Under Merge a failure keeps the 9 figures of the
    // good result; under AsIs it keeps its own 0.
    const Case cases[] = {
        {LastGoodUse::Merge, {"error", "boom", 0, "a"}, {"error", "boom", 9, "a"}, {"error", "again", 9, "a"}},
        {LastGoodUse::AsIs, {"error", "boom", 0, "a"}, {"error", "boom", 0, "a"}, {"error", "again", 0, "a"}},
    };
    for (const auto& c : cases) {
        Harness h;
        h.results = {good, c.second, {"error", "again", 0, "a"}};
        ASSERT_TRUE(h.ask_now());
        h.clock += 200'000;
        EXPECT_EQ(h.ask(h.clock, false, 1, 0, c.use)->data, c.reported);
        h.clock += 400'000;
        EXPECT_EQ(h.ask(h.clock, false, 1, 0, c.use)->data, c.third_after_error);
    }
    // Drop: the failure stands alone, and the next failure has nothing to keep either.
    Harness h;
    h.results = {good, {"error", "boom", 0, "b"}, {"error", "again", 0, "a"}};
    ASSERT_TRUE(h.ask_now());
    h.clock += 200'000;
    // Under Drop the failure keeps its own 0 figures and its account "b". The later Merge failure
    // then finds no good result to take figures from and reports 0.
    EXPECT_EQ(h.ask(h.clock, false, 1, 0, LastGoodUse::Drop)->data, (Data{"error", "boom", 0, "b"}));
    h.clock += 400'000;
    EXPECT_EQ(h.ask(h.clock, false, 1, 0, LastGoodUse::Merge)->data, (Data{"error", "again", 0, "a"}));
}

TEST(QuotaCache, AChangedStampIsReadAtOnceAndTheCacheEvictsTheOldestCheck) {
    Harness h;
    h.results = {{"unavailable", "no file", 0}, {"ok", {}, 4}};
    // "unavailable" at stamp 10 would not be checked again unforced. Stamp 11, 100 ms later,
    // causes a new check that returns 4 figures.
    ASSERT_TRUE(h.ask(h.clock, false, 1, 10));
    h.clock += 100;
    EXPECT_EQ(h.ask(h.clock, false, 1, 11)->data.figures, 4);

    Harness full;
    full.results = {{"ok", {}, 1}};
    for (std::uint64_t key = 0; key < QuotaCache<Data>::kMaxEntries; ++key) {
        // Key 5 is recorded at time 10 and every other key at 110 + key, which makes key 5 the
        // oldest check.
        full.clock = 10 + static_cast<std::int64_t>(key == 5 ? 0 : key + 100);
        ASSERT_TRUE(full.ask(full.clock, false, key));
    }
    EXPECT_EQ(full.cache.size(), 2048u);
    full.clock = 1'000'000;
    ASSERT_TRUE(full.ask(full.clock, false, 1));  // present: nothing evicted
    EXPECT_EQ(full.cache.size(), 2048u);
    // Adding a new key to the full cache evicts key 5, the oldest check, while key 0 at time 110
    // stays.
    ASSERT_TRUE(full.ask(full.clock, false, 99'999));
    EXPECT_EQ(full.cache.size(), 2048u);
    EXPECT_FALSE(full.cache.contains(5));
    EXPECT_TRUE(full.cache.contains(0));
}

TEST(QuotaCache, ACheckThatThrowsPoisonsTheCacheForGood) {
    QuotaCache<Data> cache;
    auto keep = [](const Data&, const Data&) { return LastGoodUse::Merge; };
    // Once a check throws, that request and every later request, even for another key, fail with
    // the poisoned-lock error.
    auto thrown = cache.request(1, 0, 0, false, []() -> Result<Data> { throw std::runtime_error("x"); }, keep);
    EXPECT_EQ(thrown.error(), "Usage cache lock poisoned");
    auto later = cache.request(2, 0, 0, false, []() -> Result<Data> { return Data{}; }, keep);
    EXPECT_EQ(later.error(), "Usage cache lock poisoned");
    // An error of the check itself is the reader's error and changes nothing.
    QuotaCache<Data> other;
    auto changed = other.request(1, 0, 0, false, []() -> Result<Data> { return fail("changed"); }, keep);
    EXPECT_EQ(changed.error(), "changed");
    // The failed result was not cached, so the same key runs its check again and returns 2
    // figures.
    auto next = other.request(1, 0, 0, false, []() -> Result<Data> { return Data{"ok", {}, 2}; }, keep);
    EXPECT_EQ(next->data.figures, 2);
}

std::vector<std::string> ids(const QuotaFields& f) {
    std::vector<std::string> out;
    // Each window becomes its id, a bar, and its bucket name, or "-" when there is none.
    for (const auto& w : f.quota_windows) out.push_back(w.id + "|" + w.bucket_name.value_or("-"));
    return out;
}

TEST(QuotaParsers, CodexRateLimitMap) {
    // By-id entries in byte order, the base entry once, names and plans by limit id.
    const json result = json::parse(R"({
        "rateLimitsByLimitId": {
            "zeta": {"primary": {"usedPercent": "12.5", "windowDurationMins": 299.6}},
            "codex": {"planType": "plus", "primary": {"usedPercent": 140, "windowDurationMins": 300, "resetsAt": 1700000000},
                      "secondary": {"usedPercent": "x"}, "credits": {"hasCredits": false}},
            "alpha": {"limitName": "Alpha", "secondary": {"usedPercent": -3}, "credits": {}}
        },
        "rateLimits": {"limitId": "codex", "planType": "pro", "primary": {"usedPercent": 1}}})");
    const QuotaFields f = parse_codex_rate_limit_map(result);
    // The result shows several rules. The by-id entries come out in byte order, and the base
    // `rateLimits` entry, whose id is codex, is not added a second time. A bucket name comes from
    // `limitName` or falls back to the limit id, except for codex. The secondary window whose
    // percent is "x" is dropped.
    EXPECT_EQ(ids(f), (std::vector<std::string>{"alpha:secondary|Alpha", "codex:primary|-", "zeta:primary|zeta"}));
    // Out-of-range percents are clamped, so -3 becomes 0 and 140 becomes 100. The string "12.5" is
    // parsed as 12.5, `resetsAt` seconds are multiplied by 1000 into milliseconds, and 299.6
    // minutes round to 300.
    EXPECT_EQ(f.quota_windows[0].used_percent, 0);
    EXPECT_EQ(f.quota_windows[1].used_percent, 100);
    EXPECT_EQ(f.quota_windows[1].resets_at, 1700000000000);
    EXPECT_EQ(f.quota_windows[2].used_percent, 12.5);
    EXPECT_EQ(f.quota_windows[2].window_minutes, 300u);
    // The codex entry's own plan, "plus", wins over the base's "pro".
    EXPECT_EQ(f.plan_type, "plus");
    ASSERT_EQ(f.balances.size(), 1u);
    // Only the codex credits give a balance; alpha's empty credits object gives none.
    EXPECT_EQ(f.balances[0], (QuotaBalance{"codex", std::nullopt, std::nullopt, false, false}));
    EXPECT_EQ(f.empty_reason, std::nullopt);

    // The base entry alone, with its plan read from the base when the entry named none.
    const QuotaFields base = parse_codex_rate_limit_map(json::parse(R"({"rateLimits": null})"));
    EXPECT_TRUE(base.quota_windows.empty());
    EXPECT_EQ(base.empty_reason, "noQuota");
    const QuotaFields flat = parse_codex_rate_limit_map(json::parse(
        R"({"limitId": "team", "rateLimitReachedType": "quota_reached", "primary": {"usedPercent": 50}})"));
    EXPECT_EQ(ids(flat), (std::vector<std::string>{"team:primary|team"}));
    EXPECT_EQ(flat.limit_reached, "quota_reached");
}

TEST(QuotaParsers, ChatGptWindowsOpenCodeGoAndConsoleBudgets) {
    const json rate = json::parse(R"({"primary_window": {"used_percent": 30, "limit_window_seconds": 18000,
        "reset_after_seconds": 60}, "secondary_window": {"used_percent": 5, "reset_at": "2025-01-01T00:00:00Z"},
        "limit_reached": true})");
    const json plan = "plus";
    const json converted = parse_codex_quota_windows(&rate, nullptr, &plan, nullptr, 1'000'000);
    // 18000 seconds become 300 minutes. A `reset_after_seconds` of 60 added to the now of 1000000
    // ms gives 1060000, and the secondary `reset_at` text converts to milliseconds.
    EXPECT_EQ(converted["primary"]["windowDurationMins"], 300.0);
    EXPECT_EQ(converted["primary"]["resetsAt"], 1'060'000);
    EXPECT_EQ(converted["secondary"]["resetsAt"], 1735689600000);
    EXPECT_EQ(converted["secondary"]["windowDurationMins"], nullptr);
    // `limit_reached` true is passed on as the reached type "quota_reached".
    EXPECT_EQ(converted["rateLimitReachedType"], "quota_reached");
    EXPECT_EQ(converted["planType"], "plus");

    const QuotaFields go = parse_opencode_go_usage(json::parse(
        R"({"usage": {"monthly": {"percent": 130, "resetsAt": 1700000000}, "rolling": {"percent": "x"}}})"));
    // The rolling window, whose percent is "x", is dropped. Monthly's 130 is clamped to 100 and it
    // gets 0 window minutes.
    ASSERT_EQ(go.quota_windows.size(), 1u);
    EXPECT_EQ(go.quota_windows[0].label, "monthly");
    EXPECT_EQ(go.quota_windows[0].window_minutes, 0u);
    EXPECT_EQ(go.quota_windows[0].used_percent, 100);
    EXPECT_EQ(parse_opencode_go_usage(json::object()).empty_reason, "noQuota");

    const auto budgets = parse_opencode_console_budgets(json::parse(R"([
        {"limitDollars": 10, "spentDollars": 2.5, "per": "month", "ruleID": "r1", "models": [{"name": "a"}, {}, {"name": "b"}]},
        {"limitDollars": -1, "spentDollars": 0},
        {"limitDollars": 0, "spentDollars": 0, "per": "Daily"}])"));
    // The budget with a limit of -1 is dropped. For the first budget, 2.5 spent of 10 is 25
    // percent, its id comes from `ruleID`, "month" gives monthlySpend, and the model names are
    // joined with ", " skipping the one without a name.
    ASSERT_EQ(budgets.size(), 2u);
    EXPECT_EQ(budgets[0].id, "budget:r1");
    EXPECT_EQ(budgets[0].label, "monthlySpend");
    EXPECT_EQ(budgets[0].bucket_name, "a, b");
    EXPECT_EQ(budgets[0].used_percent, 25);
    // The third entry has no rule id, so its id uses its array index, 2. A limit of 0 counts as
    // 100 percent used, and "Daily" gives spendLimit.
    EXPECT_EQ(budgets[1].id, "budget:2");
    EXPECT_EQ(budgets[1].label, "spendLimit");
    EXPECT_EQ(budgets[1].used_percent, 100);
    EXPECT_EQ(budgets[1].currency, "USD");
}

}  // namespace
}  // namespace mivora
