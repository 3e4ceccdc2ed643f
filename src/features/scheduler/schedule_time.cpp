/*
 * Computes when once, interval, daily and weekly schedules are next due. Once and interval
 * schedules are plain millisecond arithmetic. For daily and weekly schedules, `after` is first
 * turned into the zone's local date. first_after then steps through candidate dates, resolve_local
 * turns each date and time into an instant, and the first instant strictly later than `after`
 * wins. Zone lookup catches the tz library's exception and returns null instead.
 */
#include "features/scheduler/schedule_time.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <cctype>
#include <limits>

namespace mivora::scheduler {

namespace {

using namespace std::chrono;

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59.999Z.
constexpr std::int64_t kMinMs = -62135596800000;
constexpr std::int64_t kMaxMs = 253402300799999;
// Candidate dates later than this stop the search, so no date past year 9999 is ever built.
constexpr date::sys_days kLastDay = date::sys_days(date::year(9999) / 12 / 31);

const date::time_zone* find_zone(std::string_view name) {
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Reads at most two digits and returns false when there is none. A third digit is left for the
// caller, which then fails: with "123:00" the hour is 12 and '3' is not ':'.
bool read_digits(std::string_view text, std::size_t& pos, int& value) {
    std::size_t start = pos;
    value = 0;
    while (pos < text.size() && pos - start < 2 && std::isdigit(static_cast<unsigned char>(text[pos])))
        value = value * 10 + (text[pos++] - '0');
    return pos > start;
}

void skip_space(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
}

// The instant of a local date and time, the earlier one when it occurs twice, none in a gap.
std::optional<std::int64_t> resolve_local(const date::time_zone& zone, date::local_days day, TimeOfDay time) {
    // Subtracting the zone offset turns local time into UTC. For an ambiguous time, info.first is
    // the mapping before the transition, whose larger offset gives the earlier instant.
    const date::local_seconds local = day + hours(time.hour) + minutes(time.minute);
    const date::local_info info = zone.get_info(local);
    if (info.result == date::local_info::nonexistent) return std::nullopt;
    const auto sys = local.time_since_epoch() - info.first.offset;
    return duration_cast<milliseconds>(sys).count();
}

// Today's candidate may lie before `after` and is then skipped. The search gives none when every
// candidate falls in a gap or is not later than `after`.
std::optional<std::int64_t> first_after(const date::time_zone& zone, date::local_days first, int step_days,
                                        int candidates, TimeOfDay time, std::int64_t after_ms) {
    for (int i = 0; i < candidates; ++i) {
        const date::local_days day = first + date::days(static_cast<long>(i) * step_days);
        if (date::sys_days(day.time_since_epoch()) > kLastDay) return std::nullopt;
        auto instant = resolve_local(zone, day, time);
        if (instant && *instant > after_ms) return instant;
    }
    return std::nullopt;
}

}  // namespace

// For example, " 7: 05" gives 7 and 5. Trailing white space fails, because the minute must end the
// text.
Result<TimeOfDay> parse_schedule_time(std::string_view text) {
    std::size_t pos = 0;
    TimeOfDay out;
    skip_space(text, pos);
    if (!read_digits(text, pos, out.hour) || pos >= text.size() || text[pos] != ':') return fail(kBadTimeText);
    ++pos;
    skip_space(text, pos);
    if (!read_digits(text, pos, out.minute) || pos != text.size()) return fail(kBadTimeText);
    if (out.hour > 23 || out.minute > 59) return fail(kBadTimeText);
    return out;
}

bool is_known_time_zone(std::string_view name) { return find_zone(name) != nullptr; }

Result<std::optional<std::int64_t>> compute_next_run_at(const Schedule& schedule, std::string_view zone_name,
                                                        std::int64_t after) {
    const date::time_zone* zone = find_zone(zone_name);
    if (!zone) return fail(kInvalidZoneText);
    using Next = std::optional<std::int64_t>;

    if (const auto* once = std::get_if<OnceSchedule>(&schedule)) return once->run_at_ms > after ? Next(once->run_at_ms) : Next();

    if (const auto* every = std::get_if<IntervalSchedule>(&schedule)) {
        const std::int64_t anchor = every->anchor_at_ms;
        // When `after` equals the anchor, the next run is one step later.
        if (after < anchor) return Next(anchor);
        const std::int64_t step = static_cast<std::int64_t>(every->interval_minutes) * 60000;
        if (step == 0) return Next();
        std::int64_t diff;
        // For example, with anchor 0, a one-minute step (60000) and after 150000, diff is 150000
        // and k is 3, so next is 180000. Overflowing differences and products are clamped to the
        // int64 maximum. A sum that still overflows means there is no representable next run.
        if (__builtin_sub_overflow(after, anchor, &diff)) diff = std::numeric_limits<std::int64_t>::max();
        const std::int64_t k = diff / step + 1;
        std::int64_t offset;
        if (__builtin_mul_overflow(k, step, &offset)) offset = std::numeric_limits<std::int64_t>::max();
        std::int64_t next;
        if (__builtin_add_overflow(anchor, offset, &next)) return Next();
        return Next(next);
    }

    const std::string& time_text = std::holds_alternative<DailySchedule>(schedule)
                                       ? std::get<DailySchedule>(schedule).time
                                       : std::get<WeeklySchedule>(schedule).time;
    auto time = parse_schedule_time(time_text);
    if (!time) return fail(time.error());
    // Checked before building the time point, so local dates stay within years 1 to 9999.
    if (after < kMinMs || after > kMaxMs) return fail(kOutOfRangeText);

    const date::sys_time<milliseconds> instant{milliseconds(after)};
    const auto local = zone->to_local(instant);
    // Starting from the local date of `after` lets a time later on the same day still count.
    const date::local_days today = date::floor<date::days>(local);

    if (std::holds_alternative<DailySchedule>(schedule)) return first_after(*zone, today, 1, 371, *time, after);

    const int weekday = std::get<WeeklySchedule>(schedule).weekday;
    const int w = static_cast<int>(date::weekday(today).iso_encoding()) - 1;  // 0 = Monday
    // C++ % keeps the sign of the left operand, hence the added 7. With weekday 1 meaning Monday
    // and today a Wednesday (w = 2), (1 - 1 - 2) % 7 is -2, so ahead is 5 and the first candidate
    // is the next Monday.
    const int ahead = (((weekday - 1 - w) % 7) + 7) % 7;
    return first_after(*zone, today + date::days(ahead), 7, 54, *time, after);
}

}  // namespace mivora::scheduler
