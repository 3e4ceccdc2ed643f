#pragma once
// The one working record of the usage statistics, `AggregatedTranscriptStats`, and the operations
// every usage store reader shares on it: counting a `UsageEvent`, closing the sessions a store
// named, merging two records, the per-model total, the day number of a date key and the active
// dates.
//
// Dates and hours are keys of the machine's local time (usage_local_time.hpp): the accumulator
// converts each instant with the zone that `TZ` names (else the system's), so the same store gives
// other days under another zone. Maps and sets are ordered by byte order of their keys; every count
// is an unsigned 64-bit integer and additions saturate instead of wrapping.
//
// Nothing here touches the disk or a lock; each record belongs to one reader at a time.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_codec.hpp"

namespace mivora {

using UsageInstant = std::chrono::sys_time<std::chrono::nanoseconds>;

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = a + b;
    return sum < a ? UINT64_MAX : sum;
}

struct ClaudeStatsModelUsage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_read_input_tokens = 0;
    std::uint64_t cache_creation_input_tokens = 0;

    std::uint64_t sum() const {
        return saturating_add(saturating_add(input_tokens, output_tokens),
                              saturating_add(cache_read_input_tokens, cache_creation_input_tokens));
    }
    bool operator==(const ClaudeStatsModelUsage&) const = default;
};

struct AgentUsageTokenBreakdown {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t cache_creation_tokens = 0;
    std::uint64_t reasoning_output_tokens = 0;
    std::uint64_t other_tokens = 0;
    std::uint64_t total_tokens = 0;

    // total_tokens = the sum of the six parts.
    void recompute_total();
    // Adds the six parts of `other` (its total is not used) and recomputes the total.
    void add(const AgentUsageTokenBreakdown& other);
    bool operator==(const AgentUsageTokenBreakdown&) const = default;
};

struct AgentUsageDailyActivity {
    std::string date;
    std::uint64_t message_count = 0;
    std::uint64_t session_count = 0;
    bool operator==(const AgentUsageDailyActivity&) const = default;
};

struct AggregatedTranscriptStats {
    std::map<std::string, AgentUsageDailyActivity> daily_activity;
    std::map<std::string, std::map<std::string, std::uint64_t>> daily_model_tokens;
    std::map<std::string, ClaudeStatsModelUsage> model_usage;
    AgentUsageTokenBreakdown token_breakdown;
    std::uint64_t total_sessions = 0;
    std::uint64_t total_messages = 0;
    std::uint64_t longest_session_ms = 0;
    std::optional<std::string> first_session_date;
    std::optional<std::string> last_session_date;
    std::map<std::string, std::uint64_t> hour_counts;
    std::uint64_t estimated_tokens = 0;
    std::uint64_t undated_tokens = 0;
    bool token_data_incomplete = false;
    std::set<std::string> historical_active_dates;

    bool operator==(const AggregatedTranscriptStats&) const = default;
};

// One counted message of an agent other than Claude. The six parts of `tokens` add up to
// `total_tokens` or less.
struct UsageEvent {
    std::string session_key;
    std::string model;
    std::uint64_t total_tokens = 0;
    AgentUsageTokenBreakdown tokens;
    UsageInstant timestamp;
};

// First and last instant per session key, for one store or one log.
using UsageSessionSpans = std::map<std::string, std::pair<UsageInstant, UsageInstant>>;

// Counts one message on the event's local date and hour; a positive total goes whole into the
// model's `inputTokens`, the parts into the breakdown and the total into the day's model tokens;
// the event opens or widens its session's span.
void add_usage_event(AggregatedTranscriptStats& stats, UsageSessionSpans& spans, const UsageEvent& event);

// Widens (or opens) a session's span without counting anything.
void widen_usage_session(UsageSessionSpans& spans, const std::string& key, UsageInstant at);

// Counts every session of `spans`: one session on the local date of its first instant, its duration
// (at least 0) against the longest, and the first and last session dates.
void close_usage_sessions(AggregatedTranscriptStats& stats, const UsageSessionSpans& spans);

void merge_model_usage(std::map<std::string, ClaudeStatsModelUsage>& into,
                       const std::map<std::string, ClaudeStatsModelUsage>& from);
void merge_usage_stats(AggregatedTranscriptStats& into, const AggregatedTranscriptStats& from);

// Input, output, cache-read and cache-creation tokens over all models.
std::uint64_t model_usage_total(const std::map<std::string, ClaudeStatsModelUsage>& usage);

// The model with the largest four-counter sum; of equal sums the later name wins.
std::optional<std::string> favorite_model(const std::map<std::string, ClaudeStatsModelUsage>& usage);

// Days since 1970-01-01 of the first ten characters (year 1-4, month 6-7, day 9-10; any separators;
// no range check), or none.
std::optional<std::int64_t> date_key_day_number(std::string_view date);

// Dates of daily activity with a count above 0 (key order), then the historical dates; not
// de-duplicated.
std::vector<std::string> active_usage_dates(const AggregatedTranscriptStats& stats);

// Milliseconds since the Unix epoch (floored).
std::int64_t usage_instant_ms(UsageInstant at);
UsageInstant usage_instant_from_ms(std::int64_t ms);

// RFC 3339 ("2025-03-01T22:30:00.123Z", "…+08:00"); none when it does not parse.
std::optional<UsageInstant> parse_rfc3339(std::string_view text);

// Reads a count leniently: a non-negative integer, a float truncated (negative 0, too large the
// maximum), a text holding a decimal integer after trimming; anything else 0.
std::uint64_t lenient_count(const nlohmann::ordered_json* value);

}  // namespace mivora

template <>
struct mivora::JsonCodec<std::set<std::string>> {
    static Result<std::set<std::string>> read(const json& v);
    static json write(const std::set<std::string>& v);
};

template <>
struct mivora::JsonRecord<mivora::ClaudeStatsModelUsage> {
    using R = ClaudeStatsModelUsage;
    static constexpr std::string_view name = "ClaudeStatsModelUsage";
    static constexpr auto fields = std::make_tuple(
        field("inputTokens", &R::input_tokens, kDefaulted), field("outputTokens", &R::output_tokens, kDefaulted),
        field("cacheReadInputTokens", &R::cache_read_input_tokens, kDefaulted),
        field("cacheCreationInputTokens", &R::cache_creation_input_tokens, kDefaulted));
};

template <>
struct mivora::JsonRecord<mivora::AgentUsageTokenBreakdown> {
    using R = AgentUsageTokenBreakdown;
    static constexpr std::string_view name = "AgentUsageTokenBreakdown";
    static constexpr auto fields = std::make_tuple(
        field("inputTokens", &R::input_tokens), field("outputTokens", &R::output_tokens),
        field("cacheReadTokens", &R::cache_read_tokens), field("cacheCreationTokens", &R::cache_creation_tokens),
        field("reasoningOutputTokens", &R::reasoning_output_tokens), field("otherTokens", &R::other_tokens),
        field("totalTokens", &R::total_tokens));
};

template <>
struct mivora::JsonRecord<mivora::AgentUsageDailyActivity> {
    using R = AgentUsageDailyActivity;
    static constexpr std::string_view name = "AgentUsageDailyActivity";
    static constexpr auto fields = std::make_tuple(field("date", &R::date), field("messageCount", &R::message_count),
                                                   field("sessionCount", &R::session_count));
};

template <>
struct mivora::JsonRecord<mivora::AggregatedTranscriptStats> {
    using R = AggregatedTranscriptStats;
    static constexpr std::string_view name = "AggregatedTranscriptStats";
    static constexpr auto fields = std::make_tuple(
        field("dailyActivity", &R::daily_activity), field("dailyModelTokens", &R::daily_model_tokens),
        field("modelUsage", &R::model_usage), field("tokenBreakdown", &R::token_breakdown),
        field("totalSessions", &R::total_sessions), field("totalMessages", &R::total_messages),
        field("longestSessionMs", &R::longest_session_ms), field("firstSessionDate", &R::first_session_date),
        field("lastSessionDate", &R::last_session_date), field("hourCounts", &R::hour_counts),
        field("estimatedTokens", &R::estimated_tokens, kDefaulted),
        field("undatedTokens", &R::undated_tokens, kDefaulted),
        field("tokenDataIncomplete", &R::token_data_incomplete, kDefaulted),
        field("historicalActiveDates", &R::historical_active_dates, kDefaulted));
};
