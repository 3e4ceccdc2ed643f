/*
 * Reads the quota snapshot that the Antigravity status-line script keeps in the hook folder,
 * filters and orders its windows, and serves the result through a cache keyed on the file path and
 * a size-and-write-time stamp. The IPC command runs the read on the blocking task pool, serialises
 * the report, emits it as an update event and returns it. A missing home folder or missing file
 * gives an "unavailable" result, while unreadable or invalid content gives "error". Neither is a
 * failed Result.
 */
#include "agents/rate_limits/antigravity_usage.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>

#include "agents/agent_config/agent_config_paths.hpp"
#include "agents/hook_scripts/hook_scripts.hpp"
#include "agents/rate_limits/quota_fields.hpp"
#include "core/task_runtime.hpp"
#include "core/time.hpp"
#include "core/utf8_text.hpp"
#include "host/app.hpp"
#include "platform/process.hpp"

namespace mivora {

namespace {

// Window ids allow "." and "_", which window_byte excludes.
bool id_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool window_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

AntigravityUsageData plain(std::string status, std::string error, std::int64_t updated_at) {
    AntigravityUsageData d;
    d.status = std::move(status);
    d.error = std::move(error);
    d.updated_at = updated_at;
    return d;
}

// Present files hash as 1, size, write time. Any stat error hashes to 0 alone, so every unreadable
// state shares one stamp, and a change in size or write time gives a new one.
std::uint64_t file_stamp(const std::filesystem::path& path) {
    std::error_code size_ec, time_ec;
    const auto size = std::filesystem::file_size(path, size_ec);
    const auto time = std::filesystem::last_write_time(path, time_ec);
    Fingerprint f;
    if (size_ec || time_ec) {
        f.add_number(0);
    } else {
        f.add_number(1).add_number(size).add_number(static_cast<std::uint64_t>(time.time_since_epoch().count()));
    }
    return f.value();
}

}  // namespace

// Gemini comes before "Claude and GPT", then other scopes by name. Within a scope, session comes
// before weekly, then other windows, then the id. So {Gemini, weekly} sorts ahead of {Claude and
// GPT, session}.
std::tuple<int, std::string, int, std::string> antigravity_window_sort_key(const AntigravityQuotaWindow& w) {
    const int scope_rank = w.scope == "Gemini" ? 0 : w.scope == "Claude and GPT" ? 1 : 2;
    const int window_rank = w.window == "session" ? 0 : w.window == "weekly" ? 1 : 2;
    return {scope_rank, w.scope, window_rank, w.id};
}

bool is_valid_antigravity_window(const AntigravityQuotaWindow& w) {
    // NaN, infinities and values outside 0–100 (e.g. 100.5) are rejected.
    if (!std::isfinite(w.remaining_percent) || w.remaining_percent < 0 || w.remaining_percent > 100) return false;
    if (w.id.empty() || w.id.size() > 64 || !std::all_of(w.id.begin(), w.id.end(), id_byte)) return false;
    if (w.scope.empty() || w.scope.size() > 64 || has_control_characters(w.scope)) return false;
    if (w.window.empty() || w.window.size() > 24 || !std::all_of(w.window.begin(), w.window.end(), window_byte))
        return false;
    if (w.reset_description && w.reset_description->size() > 64) return false;
    return true;
}

AntigravityUsageData antigravity_usage_from_text(std::string_view text, std::int64_t now_ms) {
    auto parsed = parse_json_tracking_duplicates(text);
    if (!parsed) return plain("error", "Invalid Antigravity quota snapshot: " + parsed.error(), now_ms);
    auto file = JsonCodec<AntigravityUsageFile>::read(*parsed);
    if (!file) return plain("error", "Invalid Antigravity quota snapshot: " + file.error(), now_ms);

    std::vector<AntigravityQuotaWindow> kept;
    for (auto& w : file->windows) {
        // The cap counts kept windows only, so invalid entries do not use up places.
        if (kept.size() >= kAntigravityMaxWindows) break;
        if (is_valid_antigravity_window(w)) kept.push_back(std::move(w));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return antigravity_window_sort_key(a) < antigravity_window_sort_key(b);
    });
    // Keeps the first of each run of adjacent windows sharing an id, after sorting.
    kept.erase(std::unique(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.id == b.id; }),
               kept.end());

    AntigravityUsageData d;
    d.updated_at = file->updated_at;
    // A file whose windows were all rejected still keeps its updatedAt, but reports "unavailable".
    if (kept.empty()) {
        d.status = "unavailable";
        d.error = "Antigravity has not reported quota yet";
    } else {
        d.status = "ok";
    }
    d.windows = std::move(kept);
    return d;
}

json JsonCodec<AntigravityUsageReport>::write(const AntigravityUsageReport& r) {
    json out = json::object();
    json windows = json::array();
    for (const auto& w : r.data.windows) {
        json item = JsonCodec<AntigravityQuotaWindow>::write(w);
        // The codec's own percentage is replaced so a non-finite value is written as null.
        item["remainingPercent"] = finite_or_null(w.remaining_percent);
        windows.push_back(std::move(item));
    }
    out["windows"] = std::move(windows);
    out["updatedAt"] = r.data.updated_at;
    out["error"] = r.data.error ? json(*r.data.error) : json(nullptr);
    out["status"] = r.data.status;
    out["nextRetryAt"] = r.next_retry_at ? json(*r.next_retry_at) : json(nullptr);
    out["checkedAt"] = r.checked_at;
    return out;
}

AntigravityUsageReader::AntigravityUsageReader(std::optional<std::filesystem::path> file,
                                               std::function<std::int64_t()> clock)
    : file_(std::move(file)), fixed_file_(file_.has_value()), cache_(std::move(clock)) {}

Result<AntigravityUsageReport> AntigravityUsageReader::read(std::int64_t requested_at_ms, bool force_refresh) {
    std::optional<std::filesystem::path> path = file_;
    if (!fixed_file_) {
        if (auto dir = agent_hook_dir()) path = *dir / std::string(kAntigravityUsageFileName);
        else path.reset();
    }
    Fingerprint fingerprint;
    // The key includes the path or its absence, so a change of resolved path is keyed apart.
    fingerprint.add_optional(path ? std::optional<std::string>(path->string()) : std::nullopt);
    const std::uint64_t stamp = path ? file_stamp(*path) : 0;
    return cache_.request(
        fingerprint.value(), stamp, requested_at_ms, force_refresh,
        [&]() -> Result<AntigravityUsageData> {
            const std::int64_t now = cache_.now();
            if (!path) return plain("unavailable", "无法读取用户主目录", now);
            std::ifstream in(*path, std::ios::binary);
            if (!in) {
                // errno is captured before exists() can change it.
                const int err = errno;
                std::error_code ec;
                // Only a definite absence gives the start-a-session hint; anything else is
                // reported as a read error.
                if (!std::filesystem::exists(*path, ec) && !ec)
                    return plain("unavailable", "Start an Antigravity session to collect quota", now);
                return plain("error", "Failed to read Antigravity quota snapshot: " + platform::os_error_text(err), now);
            }
            std::ostringstream buffer;
            buffer << in.rdbuf();
            if (in.bad())
                return plain("error", "Failed to read Antigravity quota snapshot: " + platform::os_error_text(errno), now);
            return antigravity_usage_from_text(buffer.str(), now);
        },
        [](const AntigravityUsageData&, const AntigravityUsageData&) { return LastGoodUse::Merge; });
}

AntigravityUsageReader& antigravity_usage_reader() {
    static AntigravityUsageReader reader;
    return reader;
}

namespace {

Result<json> get_antigravity_usage(std::optional<bool> force_refresh, host::App& app) {
    // The request time is taken before the task is queued and is passed to the cache as the
    // request moment.
    const std::int64_t requested_at = now_unix_ms();
    const bool force = force_refresh.value_or(false);
    auto answer = TaskRuntime::shared().run_blocking<AntigravityUsageReport>(
        "get_antigravity_usage", [&]() -> Result<AntigravityUsageReport> {
            try {
                return antigravity_usage_reader().read(requested_at, force);
            } catch (const std::exception& ex) {
                // An exception from the read becomes a failure carrying the task-failed text.
                return fail_with(kAntigravityUsageTaskFailed, ex.what());
            }
        });
    if (!answer) return fail(answer.error());
    json record = JsonCodec<AntigravityUsageReport>::write(*answer);
    // A failed emit is swallowed so the caller still gets the record.
    try {
        (void)app.emit(std::string(kAntigravityUsageUpdatedEvent), record);
    } catch (const std::exception&) {
    }
    return record;
}

}  // namespace

// forceRefresh may be omitted, and it is then treated as false.
void register_antigravity_usage_commands(ipc::CommandTable& t) {
    using namespace ipc;
    // Reads the snapshot file on the blocking pool.
    t.async("get_antigravity_usage", get_antigravity_usage, arg<std::optional<bool>>("forceRefresh"), app_handle());
}

}  // namespace mivora
