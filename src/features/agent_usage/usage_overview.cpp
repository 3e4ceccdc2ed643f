/*
 * Turns merged transcript statistics into what the user sees: one summary per provider, and an
 * overall overview with active days, a heatmap, streaks, the session span, the peak hour and a
 * token breakdown. Dates are compared as day numbers from date_key_day_number. "Today" is the
 * caller's instant read in the local zone.
 */
#include "features/agent_usage/usage_overview.hpp"

#include <algorithm>
#include <set>

#include "features/agent_usage/usage_local_time.hpp"

namespace mivora {

AgentUsageProviderSummary build_usage_provider_summary(std::string agent, std::string label, std::string capability,
                                                       std::string source, const AggregatedTranscriptStats& stats,
                                                       std::optional<std::string> last_error) {
    AgentUsageProviderSummary s;
    s.agent = std::move(agent);
    s.label = std::move(label);
    s.source = std::move(source);
    s.total_tokens = model_usage_total(stats.model_usage);
    s.total_sessions = stats.total_sessions;
    s.total_messages = stats.total_messages;
    auto dates = active_usage_dates(stats);
    s.active_days = static_cast<std::uint32_t>(std::set<std::string>(dates.begin(), dates.end()).size());
    s.favorite_model = favorite_model(stats.model_usage);
    s.last_error = std::move(last_error);
    // Any estimated, undated or incomplete token data turns a "full" capability into "partial".
    bool marked = stats.estimated_tokens > 0 || stats.undated_tokens > 0 || stats.token_data_incomplete;
    if (capability == "full" && marked) capability = "partial";
    s.capability = std::move(capability);
    // The three quality counts are reported only when the capability is not full; a full summary
    // leaves them at their defaults.
    if (s.capability != "full") {
        s.estimated_tokens = stats.estimated_tokens;
        s.undated_tokens = stats.undated_tokens;
        s.token_data_incomplete = stats.token_data_incomplete;
    }
    return s;
}

AgentUsageOverview aggregate_usage_overview(AggregatedTranscriptStats stats,
                                            std::vector<AgentUsageProviderSummary> providers, UsageInstant now) {
    AgentUsageOverview out;
    auto today = local_date_key(now);
    out.last_computed_date = today;

    // A day is active if it had messages or sessions, is in the historical list, or has any
    // nonzero model token count.
    std::set<std::string> active;
    for (const auto& [date, day] : stats.daily_activity)
        if (day.message_count > 0 || day.session_count > 0) active.insert(date);
    active.insert(stats.historical_active_dates.begin(), stats.historical_active_dates.end());
    // peak_daily_tokens takes the sum of every date in daily_model_tokens. The heatmap lists only
    // active days, with 0 for days that have no token entry.
    std::map<std::string, std::uint64_t> day_totals;
    for (const auto& [date, models] : stats.daily_model_tokens) {
        std::uint64_t sum = 0;
        bool any = false;
        for (const auto& [model, count] : models) {
            sum = saturating_add(sum, count);
            any = any || count > 0;
        }
        day_totals[date] = sum;
        if (any) active.insert(date);
        out.summary.peak_daily_tokens = std::max(out.summary.peak_daily_tokens, sum);
    }
    out.summary.active_days = static_cast<std::uint32_t>(active.size());
    for (const auto& date : active) {
        auto it = day_totals.find(date);
        out.heatmap.push_back({date, it == day_totals.end() ? 0 : it->second});
    }

    std::vector<std::int64_t> numbers;
    for (const auto& date : active)
        if (auto n = date_key_day_number(date)) numbers.push_back(*n);
    std::sort(numbers.begin(), numbers.end());
    // Duplicate day numbers are removed, since a repeat would reset the run to 1.
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    std::uint32_t run = 0, longest = 0;
    // Example: days 10, 11, 12 and 14 give runs 1, 2, 3 and 1, so the longest streak is 3.
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        run = (i > 0 && numbers[i] == numbers[i - 1] + 1) ? run + 1 : 1;
        longest = std::max(longest, run);
    }
    out.summary.longest_streak_days = longest;
    if (auto d = date_key_day_number(today)) {
        std::int64_t expected = *d;
        std::uint32_t current = 0;
        // Walks back from the newest day and skips days after today. Example: today 14 with days
        // 12, 13, 14 and 16 gives 3. If today itself is inactive, the first earlier day breaks the
        // walk and the streak is 0.
        for (auto it = numbers.rbegin(); it != numbers.rend(); ++it) {
            if (*it > expected) continue;
            if (*it < expected) break;
            ++current;
            --expected;
        }
        out.summary.current_streak_days = current;
    }

    if (stats.first_session_date && stats.last_session_date) {
        auto first = date_key_day_number(*stats.first_session_date);
        auto last = date_key_day_number(*stats.last_session_date);
        // The span is inclusive: first day 100 and last day 104 give 5. A reversed or unparsable
        // pair leaves the default.
        if (first && last && *last >= *first) out.summary.total_days = static_cast<std::uint32_t>(*last - *first + 1);
    }

    std::uint64_t m = model_usage_total(stats.model_usage);
    out.summary.total_tokens = m;
    out.summary.total_messages = stats.total_messages;
    out.summary.total_sessions = stats.total_sessions;
    out.summary.longest_session_ms = stats.longest_session_ms;
    out.summary.estimated_tokens = stats.estimated_tokens;
    out.summary.undated_tokens = stats.undated_tokens;
    out.summary.favorite_model = favorite_model(stats.model_usage);

    std::optional<std::uint8_t> peak;
    std::uint64_t peak_count = 0;
    // Only keys of one to three digits with a value of at most 255 count. On equal counts the key
    // visited later wins, because the comparison is >=.
    for (const auto& [key, count] : stats.hour_counts) {
        if (key.empty() || key.size() > 3 || !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        int value = std::stoi(key);
        if (value > 255) continue;
        if (!peak || count >= peak_count) {
            peak = static_cast<std::uint8_t>(value);
            peak_count = count;
        }
    }
    out.summary.peak_hour = peak;

    bool provider_error = std::any_of(providers.begin(), providers.end(), [](const auto& p) { return p.last_error.has_value(); });
    out.summary.token_data_incomplete = stats.token_data_incomplete || provider_error;

    out.token_breakdown = stats.token_breakdown;
    // When models report tokens but the breakdown is empty, the whole model total is put into
    // other_tokens.
    if (m > 0 && out.token_breakdown.total_tokens == 0) {
        out.token_breakdown.other_tokens = saturating_add(out.token_breakdown.other_tokens, m);
        out.token_breakdown.recompute_total();
    }
    // Both daily lists follow the maps' key order. The model maps are moved out, since `stats` is
    // a by-value copy.
    for (auto& [date, day] : stats.daily_activity) out.daily_activity.push_back(day);
    for (auto& [date, models] : stats.daily_model_tokens) out.daily_model_tokens.push_back({date, std::move(models)});
    out.providers = std::move(providers);
    return out;
}

}  // namespace mivora
