#pragma once
// The refresh discipline every quota source shares: a result is not queried again within 2000 ms,
// a good one is refreshed after 180000 ms, failures back off up to 1800000 ms, "unavailable" is
// never retried on its own, and a failure keeps the last good figures.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace mivora {

inline constexpr std::int64_t kRefreshNever = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kRefreshAfterOkMs = 180'000;
inline constexpr std::int64_t kRefreshMaxBackoffMs = 1'800'000;
inline constexpr std::int64_t kRefreshMinIntervalMs = 2'000;

// `Data` carries `status` (text) and `error` (optional text).
template <class Data>
struct QuotaRefreshEntry {
    std::optional<Data> latest;
    std::optional<Data> last_good;
    std::int64_t last_checked_at_ms = 0;
    std::int64_t next_refresh_at_ms = 0;
    std::uint32_t failures = 0;
    // A stamp of the source the last check read (a file's metadata); 0 for sources without one.
    std::uint64_t source_stamp = 0;
};

// What a failure does with the last good data (see record_quota_refresh).
enum class LastGoodUse {
    Merge,     // record the last good data with the failure's status and error
    AsIs,      // record the failure unchanged and keep the last good data
    Drop,      // record the failure unchanged and forget the last good data (another account)
};

// Whether the source must be asked again for a request made at `requested_at_ms`; `now_ms` is read
// after the cache's lock was taken.
template <class Data>
bool quota_refresh_due(const QuotaRefreshEntry<Data>& entry, std::int64_t requested_at_ms, bool force,
                       std::int64_t now_ms) {
    if (!entry.latest) return true;
    const bool checked_before_request = entry.last_checked_at_ms < requested_at_ms;
    const bool interval_passed =
        static_cast<__int128>(now_ms) - static_cast<__int128>(entry.last_checked_at_ms) >= kRefreshMinIntervalMs;
    return checked_before_request && interval_passed && (force || now_ms >= entry.next_refresh_at_ms);
}

// Records one result and returns the data to report. When the result is not "ok" and the entry
// holds last good data, `rule(last_good, snapshot)` decides what is recorded (LastGoodUse).
template <class Data, class Rule>
const Data& record_quota_refresh(QuotaRefreshEntry<Data>& entry, Data snapshot, std::int64_t now_ms, Rule&& rule) {
    auto add = [now_ms](std::int64_t delay) {
        return now_ms > kRefreshNever - delay ? kRefreshNever : now_ms + delay;
    };
    if (snapshot.status == "ok") {
        entry.failures = 0;
        entry.next_refresh_at_ms = add(kRefreshAfterOkMs);
        entry.last_good = snapshot;
    } else {
        const std::uint32_t before = entry.failures;
        if (entry.failures != std::numeric_limits<std::uint32_t>::max()) ++entry.failures;
        if (snapshot.status == "unavailable") {
            entry.next_refresh_at_ms = kRefreshNever;
        } else {
            const std::int64_t delay =
                std::min<std::int64_t>(kRefreshAfterOkMs << std::min<std::uint32_t>(before, 4), kRefreshMaxBackoffMs);
            entry.next_refresh_at_ms = add(delay);
        }
        if (entry.last_good) {
            switch (rule(*entry.last_good, snapshot)) {
                case LastGoodUse::Merge: {
                    // A failure keeps its own status and error over the last good figures.
                    Data merged = *entry.last_good;
                    merged.status = std::move(snapshot.status);
                    merged.error = std::move(snapshot.error);
                    snapshot = std::move(merged);
                    break;
                }
                case LastGoodUse::AsIs:
                    break;
                case LastGoodUse::Drop:
                    entry.last_good.reset();
                    break;
            }
        }
    }
    entry.last_checked_at_ms = now_ms;
    entry.latest = std::move(snapshot);
    return *entry.latest;
}

// The common rule: a failure that carries an error text shows it over the last good figures; one
// without (nothing known yet) is recorded as it is.
template <class Data>
const Data& record_quota_refresh(QuotaRefreshEntry<Data>& entry, Data snapshot, std::int64_t now_ms) {
    return record_quota_refresh(entry, std::move(snapshot), now_ms, [](const Data&, const Data& fresh) {
        return fresh.error ? LastGoodUse::Merge : LastGoodUse::AsIs;
    });
}

}  // namespace mivora
