/*
 * Converts usage instants to local date and hour strings. The zone is chosen from TZ on each call,
 * and each looked-up zone is cached by name behind a mutex. A null zone from a failed lookup is
 * read as UTC everywhere.
 */
#include "features/agent_usage/usage_local_time.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace mivora {
namespace {

const date::time_zone* lookup_zone(const std::string& name) {
    try {
        return date::locate_zone(name);
    } catch (...) {
        return nullptr;
    }
}

const date::time_zone* system_zone() {
    try {
        return date::current_zone();
    } catch (...) {
        return nullptr;
    }
}

// nullptr means UTC.
const date::time_zone* active_zone() {
    static std::mutex mutex;
    static std::unordered_map<std::string, const date::time_zone*> by_name;
    // TZ is read on every call without the lock; only the cache is guarded.
    const char* raw = std::getenv("TZ");
    std::string name = raw ? raw : "";
    if (!name.empty() && name.front() == ':') name.erase(0, 1);
    std::lock_guard lock(mutex);
    auto it = by_name.find(name);
    if (it != by_name.end()) return it->second;
    const date::time_zone* zone = nullptr;
    // A name the tz database does not know stays null, and that null is cached, so the name is not
    // looked up again and times show in UTC. The system zone is tried only when TZ is unset or
    // empty.
    if (!name.empty()) zone = lookup_zone(name);
    if (zone == nullptr && name.empty()) zone = system_zone();
    if (zone == nullptr && !name.empty() && name != "UTC" && name != "UTC0") zone = nullptr;  // unknown: UTC
    by_name.emplace(name, zone);
    return zone;
}

date::local_time<std::chrono::nanoseconds> to_local(UsageInstant at) {
    const auto* zone = active_zone();
    if (zone == nullptr) return date::local_time<std::chrono::nanoseconds>(at.time_since_epoch());
    try {
        return zone->to_local(at);
    } catch (...) {
        // If the zone conversion throws, the instant's UTC reading is used instead.
        return date::local_time<std::chrono::nanoseconds>(at.time_since_epoch());
    }
}

}  // namespace

LocalDateHour local_date_hour(UsageInstant at) {
    auto local = to_local(at);
    // floor rounds toward the past, so instants before the epoch still land on the right day.
    auto day = date::floor<date::days>(local);
    date::year_month_day ymd{day};
    auto hour = std::chrono::duration_cast<std::chrono::hours>(local - day).count();
    // The hour is not zero-padded: 05:30 local gives "5", while the date parts are padded.
    return {fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day())),
            std::to_string(hour)};
}

std::string local_date_key(UsageInstant at) { return local_date_hour(at).date; }
std::string local_hour_key(UsageInstant at) { return local_date_hour(at).hour; }

UsageInstant usage_now() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace mivora
