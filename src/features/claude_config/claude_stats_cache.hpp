#pragma once
// Claude Code's statistics cache, "stats-cache.json" in its configuration folder: read only, never
// written. The reader is strict where the cache must not be trusted blindly: a known key given
// twice, a negative or fractional count and a daily entry without its date make the file
// unreadable; unknown keys are passed over.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/agent_usage/usage_stats.hpp"

namespace mivora {

struct ClaudeStatsDailyActivity {
    std::string date;
    std::optional<std::uint64_t> message_count;
    std::optional<std::uint64_t> session_count;
};

struct ClaudeStatsDailyModelTokens {
    std::string date;
    std::map<std::string, std::uint64_t> tokens_by_model;
};

struct ClaudeStatsLongestSession {
    std::uint64_t duration = 0;
};

struct ClaudeStatsCache {
    std::optional<std::string> last_computed_date;
    std::vector<ClaudeStatsDailyActivity> daily_activity;
    std::vector<ClaudeStatsDailyModelTokens> daily_model_tokens;
    std::map<std::string, ClaudeStatsModelUsage> model_usage;
    std::optional<std::uint64_t> total_sessions;
    std::optional<std::uint64_t> total_messages;
    std::optional<ClaudeStatsLongestSession> longest_session;
    std::optional<std::string> first_session_date;
    std::optional<std::string> last_session_date;
    std::map<std::string, std::uint64_t> hour_counts;
};

// The record, or the JSON reader's message (naming the offending key or value).
Result<ClaudeStatsCache> parse_claude_stats_cache(std::string_view text);

}  // namespace mivora

template <>
struct mivora::JsonRecord<mivora::ClaudeStatsDailyActivity> {
    using R = ClaudeStatsDailyActivity;
    static constexpr std::string_view name = "ClaudeStatsDailyActivity";
    static constexpr auto fields = std::make_tuple(field("date", &R::date), field("messageCount", &R::message_count),
                                                   field("sessionCount", &R::session_count));
};

template <>
struct mivora::JsonRecord<mivora::ClaudeStatsDailyModelTokens> {
    using R = ClaudeStatsDailyModelTokens;
    static constexpr std::string_view name = "ClaudeStatsDailyModelTokens";
    static constexpr auto fields =
        std::make_tuple(field("date", &R::date), field("tokensByModel", &R::tokens_by_model, kDefaulted));
};

template <>
struct mivora::JsonRecord<mivora::ClaudeStatsLongestSession> {
    using R = ClaudeStatsLongestSession;
    static constexpr std::string_view name = "ClaudeStatsLongestSession";
    static constexpr auto fields = std::make_tuple(field("duration", &R::duration));
};

template <>
struct mivora::JsonRecord<mivora::ClaudeStatsCache> {
    using R = ClaudeStatsCache;
    static constexpr std::string_view name = "ClaudeStatsCache";
    static constexpr auto fields = std::make_tuple(
        field("lastComputedDate", &R::last_computed_date), field("dailyActivity", &R::daily_activity, kDefaulted),
        field("dailyModelTokens", &R::daily_model_tokens, kDefaulted),
        field("modelUsage", &R::model_usage, kDefaulted), field("totalSessions", &R::total_sessions),
        field("totalMessages", &R::total_messages), field("longestSession", &R::longest_session),
        field("firstSessionDate", &R::first_session_date), field("lastSessionDate", &R::last_session_date),
        field("hourCounts", &R::hour_counts, kDefaulted));
};
