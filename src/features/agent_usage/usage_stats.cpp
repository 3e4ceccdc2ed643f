/*
 * Implements the arithmetic that every usage reader shares on AggregatedTranscriptStats. A reader
 * calls add_usage_event once per event, which counts the event and widens its session span, and
 * then calls close_usage_sessions once on the finished spans; closing the same spans twice counts
 * their sessions twice. merge_usage_stats folds the records of several readers into one. The rest
 * are helpers for date keys, timestamps, lenient JSON counts and the JSON form of a string set.
 */
#include "features/agent_usage/usage_stats.hpp"

#include <date/date.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "features/agent_usage/usage_local_time.hpp"

namespace mivora {

// Every part goes through saturating_add, so a total that would pass the 64-bit range stays at
// UINT64_MAX instead of wrapping.
void AgentUsageTokenBreakdown::recompute_total() {
    total_tokens = 0;
    for (auto part : {input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, reasoning_output_tokens,
                      other_tokens})
        total_tokens = saturating_add(total_tokens, part);
}

void AgentUsageTokenBreakdown::add(const AgentUsageTokenBreakdown& o) {
    input_tokens = saturating_add(input_tokens, o.input_tokens);
    output_tokens = saturating_add(output_tokens, o.output_tokens);
    cache_read_tokens = saturating_add(cache_read_tokens, o.cache_read_tokens);
    cache_creation_tokens = saturating_add(cache_creation_tokens, o.cache_creation_tokens);
    reasoning_output_tokens = saturating_add(reasoning_output_tokens, o.reasoning_output_tokens);
    other_tokens = saturating_add(other_tokens, o.other_tokens);
    recompute_total();
}

// A new key opens the span [at, at], so a session seen once has zero duration; an existing key
// only moves its start earlier or its end later, whatever order the events arrive in.
void widen_usage_session(UsageSessionSpans& spans, const std::string& key, UsageInstant at) {
    auto [it, fresh] = spans.try_emplace(key, at, at);
    if (fresh) return;
    it->second.first = std::min(it->second.first, at);
    it->second.second = std::max(it->second.second, at);
}

// A message is counted even when total_tokens is 0, but such an event leaves model_usage and
// daily_model_tokens untouched, so a model appears there only after a positive total.
void add_usage_event(AggregatedTranscriptStats& stats, UsageSessionSpans& spans, const UsageEvent& event) {
    auto keys = local_date_hour(event.timestamp);
    auto& day = stats.daily_activity[keys.date];
    day.date = keys.date;
    day.message_count = saturating_add(day.message_count, 1);
    stats.total_messages = saturating_add(stats.total_messages, 1);
    auto& hour = stats.hour_counts[keys.hour];
    hour = saturating_add(hour, 1);
    if (event.total_tokens > 0) {
        // The model's counter takes the event's total while token_breakdown takes its six parts,
        // and those parts may add up to less than the total, so the two sums can differ.
        auto& model = stats.model_usage[event.model];
        model.input_tokens = saturating_add(model.input_tokens, event.total_tokens);
        stats.token_breakdown.add(event.tokens);
        auto& tokens = stats.daily_model_tokens[keys.date][event.model];
        tokens = saturating_add(tokens, event.total_tokens);
    }
    widen_usage_session(spans, event.session_key, event.timestamp);
}

void close_usage_sessions(AggregatedTranscriptStats& stats, const UsageSessionSpans& spans) {
    for (const auto& [key, span] : spans) {
        // A session counts only on the local date of its first instant: a span from 23:50 to 00:20
        // the next day adds one session to the first day and 1,800,000 ms against the longest, and
        // makes the second day the last session date.
        auto start = local_date_key(span.first);
        auto& day = stats.daily_activity[start];
        day.date = start;
        day.session_count = saturating_add(day.session_count, 1);
        stats.total_sessions = saturating_add(stats.total_sessions, 1);
        auto duration = usage_instant_ms(span.second) - usage_instant_ms(span.first);
        if (duration > 0) stats.longest_session_ms = std::max<std::uint64_t>(stats.longest_session_ms, duration);
        if (!stats.first_session_date || start < *stats.first_session_date) stats.first_session_date = start;
        auto end = local_date_key(span.second);
        if (!stats.last_session_date || end > *stats.last_session_date) stats.last_session_date = end;
    }
}

void merge_model_usage(std::map<std::string, ClaudeStatsModelUsage>& into,
                       const std::map<std::string, ClaudeStatsModelUsage>& from) {
    for (const auto& [model, usage] : from) {
        auto& target = into[model];
        target.input_tokens = saturating_add(target.input_tokens, usage.input_tokens);
        target.output_tokens = saturating_add(target.output_tokens, usage.output_tokens);
        target.cache_read_input_tokens = saturating_add(target.cache_read_input_tokens, usage.cache_read_input_tokens);
        target.cache_creation_input_tokens =
            saturating_add(target.cache_creation_input_tokens, usage.cache_creation_input_tokens);
    }
}

// Not idempotent: merging the same record twice doubles every count and hour, although the maxima,
// the session dates, the flag and the historical date set stay as they were.
void merge_usage_stats(AggregatedTranscriptStats& into, const AggregatedTranscriptStats& from) {
    for (const auto& [date, day] : from.daily_activity) {
        auto& target = into.daily_activity[date];
        target.date = date;
        target.message_count = saturating_add(target.message_count, day.message_count);
        target.session_count = saturating_add(target.session_count, day.session_count);
    }
    for (const auto& [date, models] : from.daily_model_tokens) {
        auto& target = into.daily_model_tokens[date];
        for (const auto& [model, count] : models) target[model] = saturating_add(target[model], count);
    }
    merge_model_usage(into.model_usage, from.model_usage);
    into.token_breakdown.add(from.token_breakdown);
    into.total_sessions = saturating_add(into.total_sessions, from.total_sessions);
    into.total_messages = saturating_add(into.total_messages, from.total_messages);
    into.estimated_tokens = saturating_add(into.estimated_tokens, from.estimated_tokens);
    into.undated_tokens = saturating_add(into.undated_tokens, from.undated_tokens);
    into.longest_session_ms = std::max(into.longest_session_ms, from.longest_session_ms);
    into.token_data_incomplete = into.token_data_incomplete || from.token_data_incomplete;
    into.historical_active_dates.insert(from.historical_active_dates.begin(), from.historical_active_dates.end());
    if (from.first_session_date && (!into.first_session_date || *from.first_session_date < *into.first_session_date))
        into.first_session_date = from.first_session_date;
    if (from.last_session_date && (!into.last_session_date || *from.last_session_date > *into.last_session_date))
        into.last_session_date = from.last_session_date;
    for (const auto& [hour, count] : from.hour_counts) into.hour_counts[hour] = saturating_add(into.hour_counts[hour], count);
}

std::uint64_t model_usage_total(const std::map<std::string, ClaudeStatsModelUsage>& usage) {
    std::uint64_t total = 0;
    for (const auto& [model, counts] : usage) total = saturating_add(total, counts.sum());
    return total;
}

std::optional<std::string> favorite_model(const std::map<std::string, ClaudeStatsModelUsage>& usage) {
    std::optional<std::string> best;
    std::uint64_t best_sum = 0;
    for (const auto& [model, counts] : usage) {
        // The first model is taken whatever its sum, so all-zero models still yield the last name
        // rather than none; for {"a": 5, "b": 5} the >= makes "b" win.
        if (!best || counts.sum() >= best_sum) {
            best = model;
            best_sum = counts.sum();
        }
    }
    return best;
}

namespace {
// Accepts only ASCII digits after an optional leading sign; a lone sign or empty text gives none,
// and "+07" read with a sign allowed gives 7.
std::optional<std::int64_t> decimal(std::string_view text, bool allow_sign) {
    bool negative = false;
    if (allow_sign && !text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}
}  // namespace

std::optional<std::int64_t> date_key_day_number(std::string_view date) {
    // Fixed offsets mean any separators work and characters past the tenth are ignored; only the
    // year may carry a sign, which takes one of its four places.
    if (date.size() < 10) return std::nullopt;
    auto year = decimal(date.substr(0, 4), true);
    auto month = decimal(date.substr(5, 2), false);
    auto day = decimal(date.substr(8, 2), false);
    if (!year || !month || !day) return std::nullopt;
    // Days from civil (proleptic Gregorian), months and days not limited to their ranges.
    std::int64_t y = *year, m = *month;
    // Months outside 1 to 12 carry into the year: month 13 of year Y becomes January of Y+1, and
    // month 0 becomes December of Y-1.
    y += (m - 1) >= 0 ? (m - 1) / 12 : -((12 - m) / 12);
    m = ((m - 1) % 12 + 12) % 12 + 1;
    // January and February count as months of the previous year, so the leap day falls at the end
    // of the counted year; subtracting 399 below floors the era for negative years.
    y -= m <= 2;
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    std::int64_t yoe = y - era * 400;
    std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For "1970-01-01" this gives era 4, year of era 369, day of year 306 and day of era 135080,
    // so the result is 0; days past a month's end run on, so January 32 equals February 1.
    return era * 146097 + doe - 719468 + (*day - 1);
}

std::vector<std::string> active_usage_dates(const AggregatedTranscriptStats& stats) {
    std::vector<std::string> out;
    for (const auto& [date, day] : stats.daily_activity)
        if (day.message_count > 0 || day.session_count > 0) out.push_back(date);
    out.insert(out.end(), stats.historical_active_dates.begin(), stats.historical_active_dates.end());
    return out;
}

std::int64_t usage_instant_ms(UsageInstant at) {
    // Floors toward negative infinity, so an instant 1 ns before the epoch gives -1, not 0.
    return std::chrono::floor<std::chrono::milliseconds>(at).time_since_epoch().count();
}

UsageInstant usage_instant_from_ms(std::int64_t ms) {
    return UsageInstant(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::milliseconds(ms)));
}

std::optional<UsageInstant> parse_rfc3339(std::string_view t) {
    // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
    auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
        if (pos + n > t.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return std::nullopt;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    auto Y = digits(0, 4), M = digits(5, 2), D = digits(8, 2), h = digits(11, 2), m = digits(14, 2), s = digits(17, 2);
    // At least twenty characters means something follows the seconds, which must be a fraction or
    // a zone.
    if (!Y || !M || !D || !h || !m || !s || t.size() < 20) return std::nullopt;
    if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
        return std::nullopt;
    // A seconds value of 60 is accepted as a leap second and read as 59 below; the day is checked
    // against its month by ymd.ok(), so February 29 of a non-leap year fails.
    if (*M < 1 || *M > 12 || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
    date::year_month_day ymd{date::year{*Y}, date::month{static_cast<unsigned>(*M)}, date::day{static_cast<unsigned>(*D)}};
    if (!ymd.ok()) return std::nullopt;
    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        int scale = 0;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
            // Only the first nine fraction digits count; later ones are consumed and dropped, so
            // ".1234567891" gives 123456789 ns, truncated rather than rounded, and ".5" is padded
            // to 500000000.
            if (scale < 9) {
                nanos = nanos * 10 + (t[pos] - '0');
                ++scale;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
        while (scale < 9) {
            nanos *= 10;
            ++scale;
        }
    }
    if (pos >= t.size()) return std::nullopt;
    std::int64_t offset_min = 0;
    if (t[pos] == 'Z' || t[pos] == 'z') {
        ++pos;
    } else if (t[pos] == '+' || t[pos] == '-') {
        auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
        if (!oh || !om || pos + 3 >= t.size() || t[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        // The offset is subtracted below to reach UTC: "+08:00" is 480 minutes, so 22:30 local
        // reads as 14:30 UTC.
        offset_min = (*oh * 60 + *om) * (t[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != t.size()) return std::nullopt;
    using namespace std::chrono;
    auto secs = date::sys_days(ymd).time_since_epoch() + hours(*h) + minutes(*m) + seconds(std::min(*s, 59)) -
                minutes(offset_min);
    return UsageInstant(duration_cast<nanoseconds>(secs) + nanoseconds(nanos));
}

std::uint64_t lenient_count(const nlohmann::ordered_json* v) {
    if (v == nullptr) return 0;
    // Unsigned is tested first because nlohmann's is_number_integer is also true for unsigned
    // values, which would otherwise be read as signed.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        auto s = v->get<std::int64_t>();
        return s < 0 ? 0 : static_cast<std::uint64_t>(s);
    }
    if (v->is_number_float()) {
        double d = v->get<double>();
        // The negated test sends NaN as well as zero and negatives to 0.
        if (!(d > 0)) return 0;
        // As a double that literal is 2^64, so any value the cast could not hold returns the
        // maximum instead.
        if (d >= 18446744073709551615.0) return UINT64_MAX;
        return static_cast<std::uint64_t>(d);
    }
    if (v->is_string()) {
        const auto& s = v->get_ref<const std::string&>();
        std::string_view text = s;
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
        std::uint64_t out = 0;
        // from_chars for an unsigned type rejects a sign, and the end check rejects any rest: " 42
        // " gives 42, while "4e3", "12.5" or "-1" give 0.
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        if (ec == std::errc() && p == text.data() + text.size() && !text.empty()) return out;
    }
    return 0;
}

}  // namespace mivora

mivora::Result<std::set<std::string>> mivora::JsonCodec<std::set<std::string>>::read(const json& v) {
    // Duplicates collapse and the order becomes byte order, so writing the set back may not
    // reproduce the input array.
    auto list = JsonCodec<std::vector<std::string>>::read(v);
    if (!list) return fail(list.error());
    return std::set<std::string>(list->begin(), list->end());
}

mivora::json mivora::JsonCodec<std::set<std::string>>::write(const std::set<std::string>& v) {
    json out = json::array();
    for (const auto& s : v) out.push_back(s);
    return out;
}
