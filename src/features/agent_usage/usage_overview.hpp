/*
 * Holds the records of the usage overview and binds each one to its JSON keys. The overview nests
 * one summary, the token breakdown and daily activity records from usage_stats.hpp, a heatmap,
 * per-day model tokens and one summary per provider. build_usage_provider_summary produces the
 * provider entries, and aggregate_usage_overview takes them together with the merged statistics
 * and the current instant. Serialization goes through the JsonRecord specializations below, whose
 * string keys, not the member names, decide what the interface receives.
 */
#pragma once
// The usage overview sent to the interface, its provider summaries, and the aggregation that
// derives the day-level figures (active days, streaks, heatmap, peaks, repaired breakdown) from
// the merged statistics.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "features/agent_usage/usage_stats.hpp"

namespace mivora {

struct AgentUsageOverviewSummary {
    std::uint64_t total_tokens = 0;
    std::uint64_t total_messages = 0;
    std::uint64_t peak_daily_tokens = 0;
    std::uint64_t longest_session_ms = 0;
    std::uint32_t current_streak_days = 0;
    std::uint32_t longest_streak_days = 0;
    std::uint64_t total_sessions = 0;
    std::uint32_t active_days = 0;
    std::uint32_t total_days = 0;
    // Optional because a usage map can name no model; favorite_model in usage_stats.cpp, which
    // ranks models by their four-counter sum, returns none only for an empty map.
    std::optional<std::string> favorite_model;
    std::optional<std::uint8_t> peak_hour;
    std::uint64_t estimated_tokens = 0;
    std::uint64_t undated_tokens = 0;
    bool token_data_incomplete = false;
};

struct AgentUsageHeatmapDay {
    // A date key in the same year-month-day layout as the statistics' daily maps, which
    // date_key_day_number reads by fixed character positions.
    std::string date;
    std::uint64_t token_count = 0;
};

struct AgentUsageDailyModelTokens {
    std::string date;
    // A std::map, so the models of one day come out ordered by the byte order of their names.
    std::map<std::string, std::uint64_t> tokens_by_model;
};

struct AgentUsageProviderSummary {
    std::string agent;
    std::string label;
    std::string capability;
    std::string source;
    std::uint64_t total_tokens = 0;
    std::uint64_t total_sessions = 0;
    std::uint64_t total_messages = 0;
    std::uint32_t active_days = 0;
    std::optional<std::string> favorite_model;
    std::optional<std::string> last_error;
    std::uint64_t estimated_tokens = 0;
    std::uint64_t undated_tokens = 0;
    bool token_data_incomplete = false;
};

struct AgentUsageOverview {
    std::optional<std::string> last_computed_date;
    AgentUsageOverviewSummary summary;
    // The same breakdown type the statistics accumulate, whose total is rebuilt from its six parts
    // on every add rather than summed from the operands' totals.
    AgentUsageTokenBreakdown token_breakdown;
    std::vector<AgentUsageHeatmapDay> heatmap;
    std::vector<AgentUsageDailyActivity> daily_activity;
    std::vector<AgentUsageDailyModelTokens> daily_model_tokens;
    std::vector<AgentUsageProviderSummary> providers;
};

// One provider's summary. A "full" capability becomes "partial" once the statistics carry
// estimated or undated tokens or are incomplete; one that stays "full" reports 0, 0 and false.
AgentUsageProviderSummary build_usage_provider_summary(std::string agent, std::string label, std::string capability,
                                                       std::string source, const AggregatedTranscriptStats& stats,
                                                       std::optional<std::string> last_error);

// `now` fixes today's local date (the current streak and `lastComputedDate`).
AgentUsageOverview aggregate_usage_overview(AggregatedTranscriptStats stats,
                                            std::vector<AgentUsageProviderSummary> providers, UsageInstant now);

}  // namespace mivora

// Each specialization gives the record's type name and a tuple of key and member pointer pairs;
// editing a key string changes the JSON the interface sees, while renaming a member only needs its
// pointer updated.
template <>
struct mivora::JsonRecord<mivora::AgentUsageOverviewSummary> {
    using R = AgentUsageOverviewSummary;
    static constexpr std::string_view name = "AgentUsageOverviewSummary";
    // No field in this file is marked kDefaulted, unlike several statistics fields in
    // usage_stats.hpp, and each tuple lists the members in their declared order.
    static constexpr auto fields = std::make_tuple(
        field("totalTokens", &R::total_tokens), field("totalMessages", &R::total_messages),
        field("peakDailyTokens", &R::peak_daily_tokens), field("longestSessionMs", &R::longest_session_ms),
        field("currentStreakDays", &R::current_streak_days), field("longestStreakDays", &R::longest_streak_days),
        field("totalSessions", &R::total_sessions), field("activeDays", &R::active_days),
        field("totalDays", &R::total_days), field("favoriteModel", &R::favorite_model),
        field("peakHour", &R::peak_hour), field("estimatedTokens", &R::estimated_tokens),
        field("undatedTokens", &R::undated_tokens), field("tokenDataIncomplete", &R::token_data_incomplete));
};

template <>
struct mivora::JsonRecord<mivora::AgentUsageHeatmapDay> {
    using R = AgentUsageHeatmapDay;
    static constexpr std::string_view name = "AgentUsageHeatmapDay";
    static constexpr auto fields = std::make_tuple(field("date", &R::date), field("tokenCount", &R::token_count));
};

template <>
struct mivora::JsonRecord<mivora::AgentUsageDailyModelTokens> {
    using R = AgentUsageDailyModelTokens;
    static constexpr std::string_view name = "AgentUsageDailyModelTokens";
    static constexpr auto fields =
        std::make_tuple(field("date", &R::date), field("tokensByModel", &R::tokens_by_model));
};

template <>
struct mivora::JsonRecord<mivora::AgentUsageProviderSummary> {
    using R = AgentUsageProviderSummary;
    static constexpr std::string_view name = "AgentUsageProviderSummary";
    static constexpr auto fields = std::make_tuple(
        field("agent", &R::agent), field("label", &R::label), field("capability", &R::capability),
        field("source", &R::source), field("totalTokens", &R::total_tokens), field("totalSessions", &R::total_sessions),
        field("totalMessages", &R::total_messages), field("activeDays", &R::active_days),
        field("favoriteModel", &R::favorite_model), field("lastError", &R::last_error),
        field("estimatedTokens", &R::estimated_tokens), field("undatedTokens", &R::undated_tokens),
        field("tokenDataIncomplete", &R::token_data_incomplete));
};

template <>
struct mivora::JsonRecord<mivora::AgentUsageOverview> {
    using R = AgentUsageOverview;
    static constexpr std::string_view name = "AgentUsageOverview";
    // Nested records serialize through their own specializations: summary, heatmap, daily model
    // tokens and providers from this file, and tokenBreakdown and dailyActivity from
    // usage_stats.hpp.
    static constexpr auto fields = std::make_tuple(
        field("lastComputedDate", &R::last_computed_date), field("summary", &R::summary),
        field("tokenBreakdown", &R::token_breakdown), field("heatmap", &R::heatmap),
        field("dailyActivity", &R::daily_activity), field("dailyModelTokens", &R::daily_model_tokens),
        field("providers", &R::providers));
};
