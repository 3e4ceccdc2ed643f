/*
 * Unit tests of the usage statistics layer: add_usage_event and close_usage_sessions fold single
 * events into an AggregatedTranscriptStats, merge_usage_stats combines two such records, snapshots
 * round-trip through JSON, and aggregate_usage_overview derives streaks, heatmap, peaks and the
 * breakdown. Date and hour keys come from the zone that TZ names, so tests pin TZ with ScopedEnv
 * before building events or overviews. Instants are parsed from RFC 3339 text by the fixture's at
 * helper.
 */
#include <gtest/gtest.h>

#include "features/agent_usage/usage_local_time.hpp"
#include "features/agent_usage/usage_overview.hpp"
#include "usage_fixture.hpp"

namespace mivora {
namespace {
using testing::at;
using testing::ScopedEnv;

// Sets the total twice: on the token parts through recompute_total and on total_tokens, which the
// aggregation reads on its own.
UsageEvent event(std::string session, std::string model, std::uint64_t input, std::uint64_t output, const char* when) {
    UsageEvent e;
    e.session_key = std::move(session);
    e.model = std::move(model);
    e.tokens.input_tokens = input;
    e.tokens.output_tokens = output;
    e.tokens.recompute_total();
    e.total_tokens = input + output;
    e.timestamp = at(when);
    return e;
}

// 22:30 UTC is the next day at 6 in Shanghai and 14 in Los Angeles; a leading ':' in TZ is
// accepted, and an unknown zone gives the UTC values.
TEST(UsageLocalTime, DatesAndHoursFollowTheZoneThatTzNames) {
    struct Case {
        const char* tz;
        const char* date;
        const char* hour;
    } cases[] = {{"UTC", "2025-03-01", "22"}, {"Asia/Shanghai", "2025-03-02", "6"},
                 {":America/Los_Angeles", "2025-03-01", "14"}, {"No/Such_Zone", "2025-03-01", "22"}};
    for (const auto& c : cases) {
        ScopedEnv tz("TZ", c.tz);
        auto keys = local_date_hour(at("2025-03-01T22:30:00Z"));
        EXPECT_EQ(keys.date, c.date) << c.tz;
        EXPECT_EQ(keys.hour, c.hour) << c.tz;
    }
    // Daylight saving time of that year: Los Angeles is UTC-7 in July.
    ScopedEnv tz("TZ", "America/Los_Angeles");
    // 07:00 UTC minus 7 hours is local midnight, and the hour key is "0" with no padding.
    EXPECT_EQ(local_hour_key(at("2025-07-01T07:00:00Z")), "0");
}

// Session a runs from 23:50 to 00:20 the next day, across midnight; session b has one event.
TEST(UsageStats, EventsCountMessagesTokensAndSessionSpans) {
    ScopedEnv tz("TZ", "UTC");
    AggregatedTranscriptStats stats;
    UsageSessionSpans spans;
    add_usage_event(stats, spans, event("a", "m1", 1000, 200, "2025-01-01T23:50:00Z"));
    add_usage_event(stats, spans, event("a", "m1", 0, 0, "2025-01-02T00:20:00Z"));
    add_usage_event(stats, spans, event("b", "m2", 5, 0, "2025-01-02T08:00:00Z"));
    close_usage_sessions(stats, spans);

    EXPECT_EQ(stats.total_messages, 3u);
    EXPECT_EQ(stats.total_sessions, 2u);
    // The whole total goes into the model's input counter; the parts into the breakdown.
    EXPECT_EQ(stats.model_usage["m1"], (ClaudeStatsModelUsage{1200, 0, 0, 0}));
    // 1000 + 0 + 5 from the three events.
    EXPECT_EQ(stats.token_breakdown.input_tokens, 1005u);
    EXPECT_EQ(stats.token_breakdown.output_tokens, 200u);
    EXPECT_EQ(stats.token_breakdown.total_tokens, 1205u);
    EXPECT_EQ(stats.daily_model_tokens["2025-01-01"]["m1"], 1200u);
    EXPECT_FALSE(stats.daily_model_tokens["2025-01-02"].contains("m1"));  // the 0-token event adds no tokens
    EXPECT_EQ(stats.daily_activity["2025-01-01"].session_count, 1u);     // counted on its first day
    // a's second event and b's event both fall on 2025-01-02.
    EXPECT_EQ(stats.daily_activity["2025-01-02"].message_count, 2u);
    // 23:50 to 00:20 is 30 minutes, 1,800,000 ms; b's single event spans nothing.
    EXPECT_EQ(stats.longest_session_ms, 1'800'000u);
    EXPECT_EQ(stats.first_session_date, "2025-01-01");
    EXPECT_EQ(stats.last_session_date, "2025-01-02");
    EXPECT_EQ(stats.hour_counts["23"], 1u);
    // The hour keys are unpadded: "23" and "0".
    EXPECT_EQ(stats.hour_counts["0"], 1u);
}

// Merging adds counts field by field and widens the date range.
TEST(UsageStats, MergeAddsCountsAndKeepsTheOuterDates) {
    AggregatedTranscriptStats a, b;
    b.first_session_date = "2025-01-05";
    b.last_session_date = "2025-01-06";
    b.model_usage["m"] = {1, 2, 3, 4};
    b.hour_counts["9"] = 2;
    b.historical_active_dates = {"2024-12-01"};
    b.token_data_incomplete = true;
    merge_usage_stats(a, b);
    EXPECT_EQ(a, b);  // into an empty record: a copy
    AggregatedTranscriptStats c;
    c.first_session_date = "2025-01-02";
    c.model_usage["m"] = {10, 0, 0, 0};
    c.hour_counts["9"] = 1;
    merge_usage_stats(a, c);
    // The earlier first date is taken; the later last date from the first record is kept, since c
    // has none.
    EXPECT_EQ(a.first_session_date, "2025-01-02");
    EXPECT_EQ(a.last_session_date, "2025-01-06");
    // Each field summed: 1 + 10, then 2, 3, 4 unchanged.
    EXPECT_EQ(a.model_usage["m"], (ClaudeStatsModelUsage{11, 2, 3, 4}));
    EXPECT_EQ(a.hour_counts["9"], 3u);
    // Stays set because one side had it.
    EXPECT_TRUE(a.token_data_incomplete);
}

// Days are counted from 1970-01-01, negative before it; '/' works as the separator as well as '-',
// digits must be fixed-width, and text past the tenth character is ignored.
TEST(UsageStats, DayNumbersReadTheFirstTenCharacters) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> day;
    } cases[] = {{"1970-01-01", 0},          {"2024-03-01", 19783},  {"2024/03/01", 19783},
                 {"2024-3-1", std::nullopt}, {"2025-01-10T08:00:00Z", 20098}, {"abcd-01-01", std::nullopt},
                 {"1969-12-31", -1}};
    for (const auto& c : cases) EXPECT_EQ(date_key_day_number(c.text), c.day) << c.text;
}

// A snapshot survives writing and reading as JSON; four keys may be missing on read, but
// hourCounts may not.
TEST(UsageStats, SnapshotsRoundTripAndOlderOnesReadWithDefaults) {
    ScopedEnv tz("TZ", "UTC");
    AggregatedTranscriptStats stats;
    UsageSessionSpans spans;
    add_usage_event(stats, spans, event("s", "gpt", 10, 5, "2025-02-02T10:00:00Z"));
    close_usage_sessions(stats, spans);
    stats.historical_active_dates = {"2025-01-01"};
    // Written to text and parsed back so the check covers the serialised form.
    auto text = to_json_text(write_json_of(stats));
    auto back = read_json_as<AggregatedTranscriptStats>(json::parse(text));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, stats);

    json older = json::parse(text);
    // Without these keys the read still succeeds, with historical_active_dates empty.
    for (auto key : {"estimatedTokens", "undatedTokens", "tokenDataIncomplete", "historicalActiveDates"}) older.erase(key);
    auto read_older = read_json_as<AggregatedTranscriptStats>(older);
    ASSERT_TRUE(read_older);
    EXPECT_TRUE(read_older->historical_active_dates.empty());
    // hourCounts is required: without it the read fails.
    older.erase("hourCounts");
    EXPECT_FALSE(read_json_as<AggregatedTranscriptStats>(older));
}

// Gives each date a daily_activity entry, which is what marks it active.
AggregatedTranscriptStats with_active_dates(std::initializer_list<const char*> dates) {
    AggregatedTranscriptStats stats;
    for (auto d : dates) stats.daily_activity[d] = {d, 1, 1};
    return stats;
}

// Dates 01, 02, 04, 05, 06: the longest run is 04 to 06, three days. From 06 the current streak is
// 3; from 07, an inactive day, it is 0; from 05 it is 2, the entry for 06 lying in the future and
// being skipped.
TEST(UsageOverviewAggregation, StreaksCountBackFromTodayAndSkipFutureDays) {
    ScopedEnv tz("TZ", "UTC");
    struct Case {
        const char* today;
        std::uint32_t current;
    } cases[] = {{"2025-01-06T12:00:00Z", 3}, {"2025-01-07T12:00:00Z", 0}, {"2025-01-05T12:00:00Z", 2}};
    for (const auto& c : cases) {
        auto o = aggregate_usage_overview(
            with_active_dates({"2025-01-01", "2025-01-02", "2025-01-04", "2025-01-05", "2025-01-06"}), {}, at(c.today));
        EXPECT_EQ(o.summary.longest_streak_days, 3u);
        EXPECT_EQ(o.summary.current_streak_days, c.current) << c.today;
        // last_computed_date is today's date, the first ten characters of now in UTC.
        EXPECT_EQ(o.last_computed_date, std::string(c.today).substr(0, 10));
    }
}

TEST(UsageOverviewAggregation, TodayIsTheLocalDateOfNow) {
    // 23:30 UTC is already tomorrow in Shanghai: the streak counts from the local date.
    auto stats = with_active_dates({"2025-01-07"});
    {
        ScopedEnv tz("TZ", "Asia/Shanghai");
        auto o = aggregate_usage_overview(stats, {}, at("2025-01-06T23:30:00Z"));
        EXPECT_EQ(o.last_computed_date, "2025-01-07");
        EXPECT_EQ(o.summary.current_streak_days, 1u);
    }
    // In New York it is still 18:30 on 01-06, so 01-07 lies in the future and the current streak
    // is 0.
    ScopedEnv tz("TZ", "America/New_York");
    auto o = aggregate_usage_overview(stats, {}, at("2025-01-06T23:30:00Z"));
    EXPECT_EQ(o.last_computed_date, "2025-01-06");
    EXPECT_EQ(o.summary.current_streak_days, 0u);
}

// Heatmap days, peaks, favourite model, total days and the breakdown fallback, from one hand-built
// record.
TEST(UsageOverviewAggregation, HeatmapPeaksFavouriteAndBreakdownRepair) {
    ScopedEnv tz("TZ", "UTC");
    AggregatedTranscriptStats stats;
    stats.daily_model_tokens["2025-01-01"] = {{"a", 0}};  // zero counts only: not active
    stats.daily_model_tokens["2025-01-02"] = {{"a", 700}, {"b", 300}};
    // A historical date with no tokens still counts as active and gets a heatmap day with 0
    // tokens.
    stats.historical_active_dates = {"2024-12-31"};
    stats.hour_counts = {{"9", 5}, {"23", 5}, {"x", 9}};
    stats.model_usage = {{"a", {500, 0, 0, 0}}, {"b", {0, 500, 0, 0}}};
    stats.first_session_date = "2025-01-10T08:00:00Z";
    stats.last_session_date = "2025-01-12";
    AgentUsageProviderSummary failing;
    failing.last_error = "broken";
    auto o = aggregate_usage_overview(stats, {failing}, at("2025-02-01T00:00:00Z"));
    // 2024-12-31 and 2025-01-02 only; 2025-01-01 held zero counts and is left out.
    ASSERT_EQ(o.heatmap.size(), 2u);
    EXPECT_EQ(o.heatmap[0].date, "2024-12-31");
    EXPECT_EQ(o.heatmap[0].token_count, 0u);
    EXPECT_EQ(o.heatmap[1].token_count, 1000u);
    EXPECT_EQ(o.summary.active_days, 2u);
    EXPECT_EQ(o.summary.peak_daily_tokens, 1000u);
    // Ties go to the key that sorts last as text; "x" is not an hour and is ignored despite its 9.
    EXPECT_EQ(o.summary.peak_hour, 9);            // "9" sorts after "23"
    EXPECT_EQ(o.summary.favorite_model, "b");     // equal sums: the later name
    // From the first ten characters of the first date, 2025-01-10 to 2025-01-12 inclusive, is
    // three days.
    EXPECT_EQ(o.summary.total_days, 3u);
    EXPECT_TRUE(o.summary.token_data_incomplete);  // a provider failed
    // The stored breakdown is empty, so the 1000 tokens are reported as other tokens.
    EXPECT_EQ(o.token_breakdown.other_tokens, 1000u);
    EXPECT_EQ(o.token_breakdown.total_tokens, 1000u);

    // Once the stored breakdown has a total (10), the overview keeps it; a first date after the
    // last gives 0 days; with no failing provider nothing is incomplete.
    stats.token_breakdown.input_tokens = 10;
    stats.token_breakdown.recompute_total();
    stats.first_session_date = "2025-01-13";
    auto kept = aggregate_usage_overview(stats, {}, at("2025-02-01T00:00:00Z"));
    EXPECT_EQ(kept.token_breakdown.total_tokens, 10u);
    EXPECT_EQ(kept.summary.total_days, 0u);
    EXPECT_FALSE(kept.summary.token_data_incomplete);
}

// An empty overview still writes every key, in this order, with null favourite model and peak
// hour.
TEST(UsageOverviewAggregation, EmptyOverviewWritesEveryKeyInOrder) {
    ScopedEnv tz("TZ", "UTC");
    auto o = aggregate_usage_overview({}, {}, at("2025-02-01T00:00:00Z"));
    auto j = write_json_of(o);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"lastComputedDate", "summary", "tokenBreakdown", "heatmap", "dailyActivity",
                                              "dailyModelTokens", "providers"}));
    EXPECT_TRUE(j["summary"]["favoriteModel"].is_null());
    EXPECT_TRUE(j["summary"]["peakHour"].is_null());
    EXPECT_EQ(j["lastComputedDate"], "2025-02-01");
}

// Any undated tokens downgrade a "full" capability to "partial"; an empty record keeps "full".
TEST(UsageProviderSummary, FullBecomesPartialOnceMarked) {
    AggregatedTranscriptStats stats;
    stats.undated_tokens = 5;
    auto marked = build_usage_provider_summary("claude", "Claude", "full", "src", stats, std::nullopt);
    EXPECT_EQ(marked.capability, "partial");
    EXPECT_EQ(marked.undated_tokens, 5u);
    auto clean = build_usage_provider_summary("claude", "Claude", "full", "src", {}, std::nullopt);
    EXPECT_EQ(clean.capability, "full");
}

}  // namespace
}  // namespace mivora
