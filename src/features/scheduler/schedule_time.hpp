#pragma once
// When a schedule is next due: `compute_next_run_at` over the IANA zones of the system's tzdata.
//
// Pure and thread-safe: no clock, no storage. Zone names are looked up in the zone list (exact,
// case-sensitive; never joined to a folder), anew at every call.
//
// Daily and weekly times are local wall-clock times: a time inside a forward daylight-saving gap
// skips that date; a time that occurs twice takes the earlier instant only, so a task runs once on
// such a day. Instants are ms since the Unix epoch; the supported calendar is years 1 to 9999.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "features/scheduler/scheduled_task_records.hpp"

namespace mivora::scheduler {

inline constexpr const char* kInvalidZoneText = "时区必须是有效的 IANA 时区名称";
inline constexpr const char* kBadTimeText = "时间必须使用 HH:MM 格式";
inline constexpr const char* kOutOfRangeText = "时间戳超出支持范围";

struct TimeOfDay {
    int hour = 0;
    int minute = 0;
};

// "HH:MM": white space allowed before the hour and before the minute; one or two digits each.
Result<TimeOfDay> parse_schedule_time(std::string_view text);

// True when the name is a zone or link of the system's time zone database.
bool is_known_time_zone(std::string_view name);

// The first due instant strictly after `after_ms`; none when there is no further run. An interval
// of 0 minutes gives its anchor when that is still ahead and no further run otherwise.
Result<std::optional<std::int64_t>> compute_next_run_at(const Schedule& schedule, std::string_view zone,
                                                        std::int64_t after_ms);

}  // namespace mivora::scheduler
