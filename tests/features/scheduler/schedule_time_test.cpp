// Next-run computation on the system's tzdata: gaps, repeated hours, local dates, weekdays,
// interval alignment and the texts of refused input.
#include <gtest/gtest.h>

#include <chrono>
#include <date/date.h>

#include "features/scheduler/schedule_time.hpp"

namespace mivora::scheduler {
namespace {

using namespace std::chrono;

// ms of a UTC date and time.
std::int64_t utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
    const auto day = date::sys_days(date::year(y) / date::month(mo) / date::day(d));
    return duration_cast<milliseconds>((day + hours(h) + minutes(mi) + seconds(s)).time_since_epoch()).count();
}

struct Case {
    const char* what;
    Schedule schedule;
    const char* zone;
    std::int64_t after;
    std::optional<std::int64_t> expected;
};

TEST(ScheduleTime, NextRunTable) {
    const std::int64_t ten = utc(2025, 6, 2, 10, 0);
    const Case cases[] = {
        {"once equal to after", OnceSchedule{ten}, "UTC", ten, std::nullopt},
        {"once one ms later", OnceSchedule{ten}, "UTC", ten - 1, ten},
        {"interval before anchor", IntervalSchedule{15, ten}, "UTC", ten - 60000, ten},
        {"interval at anchor", IntervalSchedule{15, ten}, "UTC", ten, ten + 15 * 60000},
        {"interval aligned", IntervalSchedule{15, ten}, "UTC", ten + 37 * 60000, ten + 45 * 60000},
        {"interval of zero after anchor", IntervalSchedule{0, ten}, "UTC", ten + 1, std::nullopt},
        {"interval overflow", IntervalSchedule{10080, INT64_MAX - 1000}, "UTC", INT64_MAX - 10, std::nullopt},
        // 23:30 UTC is 07:30 of the next local day in Shanghai: 08:00 local of that day.
        {"local date, not UTC date", DailySchedule{"08:00"}, "Asia/Shanghai", utc(2025, 6, 1, 23, 30),
         utc(2025, 6, 2, 0, 0)},
        // 2025-03-30: 02:00 jumps to 03:00 in Berlin; 02:30 of the 31st (+02:00) is 00:30 UTC.
        {"spring gap skipped", DailySchedule{"02:30"}, "Europe/Berlin", utc(2025, 3, 29, 23, 0),
         utc(2025, 3, 31, 0, 30)},
        // 2025-10-26: 03:00 goes back to 02:00; the first 02:30 is at +02:00, 00:30 UTC.
        {"autumn first 02:30", DailySchedule{"02:30"}, "Europe/Berlin", utc(2025, 10, 25, 23, 0),
         utc(2025, 10, 26, 0, 30)},
        // Between the first (00:30 UTC) and the second (01:30 UTC) 02:30: next day, +01:00.
        {"autumn between the two", DailySchedule{"02:30"}, "Europe/Berlin", utc(2025, 10, 26, 1, 0),
         utc(2025, 10, 27, 1, 30)},
        // 2025-06-02 is a Monday.
        {"weekly same Monday before", WeeklySchedule{1, "09:00"}, "UTC", utc(2025, 6, 2, 8, 0), utc(2025, 6, 2, 9, 0)},
        {"weekly same Monday after", WeeklySchedule{1, "09:00"}, "UTC", utc(2025, 6, 2, 9, 0), utc(2025, 6, 9, 9, 0)},
        {"weekly Sunday", WeeklySchedule{7, "09:00"}, "UTC", utc(2025, 6, 2, 8, 0), utc(2025, 6, 8, 9, 0)},
        {"daily 8:05 single digit", DailySchedule{" 8: 5"}, "UTC", utc(2025, 6, 2, 8, 0), utc(2025, 6, 2, 8, 5)},
        {"daily past the calendar", DailySchedule{"00:00"}, "UTC", utc(9999, 12, 31, 12, 0), std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = compute_next_run_at(c.schedule, c.zone, c.after);
        ASSERT_TRUE(got) << c.what << ": " << got.error();
        EXPECT_EQ(*got, c.expected) << c.what;
    }
}

TEST(ScheduleTime, RefusedInput) {
    const std::int64_t t = utc(2025, 6, 2, 10, 0);
    // Zone names are exact, also for schedules that need no zone, and never read as paths.
    for (const char* zone : {"asia/shanghai", "", "../../../etc/passwd", "Mars/Olympus", "Europe/Berlin "}) {
        for (const Schedule& s : {Schedule(OnceSchedule{t + 1}), Schedule(IntervalSchedule{5, t}), Schedule(DailySchedule{"09:00"})}) {
            auto got = compute_next_run_at(s, zone, t);
            ASSERT_FALSE(got) << zone;
            EXPECT_EQ(got.error(), kInvalidZoneText);
        }
    }
    for (const char* text : {"24:00", "8:60", "08:00:00", "", "8", ":30", "123:00", "08:00 ", "-1:00", "08-00"}) {
        EXPECT_FALSE(parse_schedule_time(text)) << text;
        auto got = compute_next_run_at(DailySchedule{text}, "UTC", t);
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error(), kBadTimeText);
    }
    auto far = compute_next_run_at(DailySchedule{"09:00"}, "UTC", INT64_MAX);
    ASSERT_FALSE(far);
    EXPECT_EQ(far.error(), kOutOfRangeText);
}

}  // namespace
}  // namespace mivora::scheduler
