#pragma once
// Local calendar dates and hours of the usage statistics.
//
// The zone is the one `TZ` names (a leading ":" is dropped; the name is looked up in the tz
// database's zone list, never joined into a path), else the system's zone, else UTC. `TZ` is read on
// every call, so a test that sets it sees its zone at once; the looked-up zone is kept per name.
// Safe from any thread.
#include <string>

#include "features/agent_usage/usage_stats.hpp"

namespace mivora {

struct LocalDateHour {
    std::string date;  // "%Y-%m-%d"
    std::string hour;  // "0" … "23"
};

LocalDateHour local_date_hour(UsageInstant at);
std::string local_date_key(UsageInstant at);
std::string local_hour_key(UsageInstant at);

// The current instant; what the overview takes as "now" unless a caller passes its own.
UsageInstant usage_now();

}  // namespace mivora
