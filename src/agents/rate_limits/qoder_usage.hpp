#pragma once
// The quota of the Qoder CN account that the local Qoder CLI CN program is signed in to. The
// program is started in its SDK mode (JSON control requests on its input, JSON lines on its
// output), asked to initialise and then for its usage, and ended.
//
// Results are cached per account fingerprint (the Qoder CN home folder and the modification times
// of its ".auth/user" and ".auth/.credential-transaction") in the reader's QuotaCache, whose lock
// is held across the query (at most 15 s plus teardown): at most one Qoder program runs at a time.
// The error output shown in a failure is its last line only, at most 500 characters, with
// bearer-like tokens masked.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agents/rate_limits/quota_cache.hpp"
#include "core/json_codec.hpp"
#include "core/result.hpp"
#include "ipc/command_table.hpp"

namespace mivora {

inline constexpr std::string_view kQoderUsageUpdatedEvent = "qoder-usage-updated";
inline constexpr std::string_view kQoderAccountChanged = "Qoder account changed during usage query";
inline constexpr std::string_view kQoderUsageTaskFailed = "Qoder usage task failed: ";

struct QoderQuotaBucket {
    std::optional<double> total;
    std::optional<double> cap;
    std::optional<double> used;
    std::optional<double> remaining;
    std::optional<double> percentage;
    std::optional<bool> available;
    std::optional<std::string> unit;
    friend bool operator==(const QoderQuotaBucket&, const QoderQuotaBucket&) = default;
};

struct QoderUsageSnapshotData {
    std::optional<std::string> user_type;
    std::optional<double> total_usage_percentage;
    std::optional<std::int64_t> expires_at;
    std::optional<QoderQuotaBucket> user_quota;
    std::optional<QoderQuotaBucket> add_on_quota;
    std::optional<QoderQuotaBucket> org_resource_package;
    std::optional<bool> is_quota_exceeded;
    std::optional<double> session_credits;
    std::int64_t updated_at = 0;
    std::optional<std::string> error;
    std::string status = "unavailable";
    std::optional<std::string> account_label;
    friend bool operator==(const QoderUsageSnapshotData&, const QoderUsageSnapshotData&) = default;
};

using QoderUsageSnapshot = QuotaAnswer<QoderUsageSnapshotData>;

template <>
struct JsonCodec<QoderUsageSnapshot> {
    static json write(const QoderUsageSnapshot& snapshot);
};

// The control-request line: {"type":"control_request","request_id":…,"request":…}.
std::string qoder_control_request_line(std::string_view request_id, const json& request);

// The snapshot of a "mivora-usage" control response (the whole line's object).
QoderUsageSnapshotData qoder_snapshot_from_usage(const json& line, const std::optional<std::string>& label,
                                                 std::int64_t now_ms);

struct QoderReaderOptions {
    std::chrono::milliseconds deadline{15'000};
    // The Qoder CN home folder; none: ~/.qoder-cn.
    std::optional<std::filesystem::path> home;
};

class QoderUsageReader {
public:
    explicit QoderUsageReader(QoderReaderOptions options = {}, std::function<std::int64_t()> clock = {});

    // Errors: "Usage cache lock poisoned", "Qoder account changed during usage query".
    Result<QoderUsageSnapshot> read(std::int64_t requested_at_ms, bool force_refresh);

    std::uint64_t fingerprint() const;

private:
    std::optional<std::filesystem::path> home() const;
    QoderUsageSnapshotData query();

    QoderReaderOptions options_;
    QuotaCache<QoderUsageSnapshotData> cache_;
};

QoderUsageReader& qoder_usage_reader();

void register_qoder_usage_commands(ipc::CommandTable& table);

}  // namespace mivora
