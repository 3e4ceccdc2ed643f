#pragma once
// Antigravity's quota, as its status line reported it: the status-line script that Mivora installs
// writes what it receives into ~/.mivora/agent-hooks/antigravity-usage.json, and this reader reads
// that file strictly (a repeated member, a missing one, a wrong type or a fractional "updatedAt"
// make the whole file invalid), keeps the valid windows (at most 32), sorts them and caches the
// result. The cache's source stamp follows the file's length and modification time, so a rewritten
// file is read at once, even inside a back-off; a failure after a good read keeps its windows.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agents/rate_limits/quota_cache.hpp"
#include "core/json_codec.hpp"
#include "core/result.hpp"
#include "ipc/command_table.hpp"

namespace mivora {

inline constexpr std::string_view kAntigravityUsageUpdatedEvent = "antigravity-usage-updated";
inline constexpr std::string_view kAntigravityUsageTaskFailed = "Antigravity usage task failed: ";
inline constexpr std::size_t kAntigravityMaxWindows = 32;

struct AntigravityQuotaWindow {
    std::string id;
    std::string scope;
    std::string window;
    double remaining_percent = 0;
    std::optional<std::string> reset_description;
    friend bool operator==(const AntigravityQuotaWindow&, const AntigravityQuotaWindow&) = default;
};

template <>
struct JsonRecord<AntigravityQuotaWindow> {
    static constexpr std::string_view name = "AntigravityQuotaWindow";
    static constexpr auto fields = std::make_tuple(
        field("id", &AntigravityQuotaWindow::id), field("scope", &AntigravityQuotaWindow::scope),
        field("window", &AntigravityQuotaWindow::window),
        field("remainingPercent", &AntigravityQuotaWindow::remaining_percent),
        field("resetDescription", &AntigravityQuotaWindow::reset_description));
};

// The file's record.
struct AntigravityUsageFile {
    std::vector<AntigravityQuotaWindow> windows;
    std::int64_t updated_at = 0;
};

template <>
struct JsonRecord<AntigravityUsageFile> {
    static constexpr std::string_view name = "AntigravityUsageSnapshot";
    static constexpr auto fields = std::make_tuple(field("windows", &AntigravityUsageFile::windows),
                                                   field("updatedAt", &AntigravityUsageFile::updated_at));
};

struct AntigravityUsageData {
    std::vector<AntigravityQuotaWindow> windows;
    std::int64_t updated_at = 0;
    std::optional<std::string> error;
    std::string status = "unavailable";
    friend bool operator==(const AntigravityUsageData&, const AntigravityUsageData&) = default;
};

using AntigravityUsageReport = QuotaAnswer<AntigravityUsageData>;

template <>
struct JsonCodec<AntigravityUsageReport> {
    static json write(const AntigravityUsageReport& report);
};

// (scope rank, scope, window rank, id): "Gemini" before "Claude and GPT" before other scopes,
// "session" before "weekly" before other windows.
std::tuple<int, std::string, int, std::string> antigravity_window_sort_key(const AntigravityQuotaWindow& window);

bool is_valid_antigravity_window(const AntigravityQuotaWindow& window);

// The data of the file's text: status, error and windows as the reader reports them (before the
// cache's last-good rule).
AntigravityUsageData antigravity_usage_from_text(std::string_view text, std::int64_t now_ms);

class AntigravityUsageReader {
public:
    // `file`: the snapshot file; none: ~/.mivora/agent-hooks/antigravity-usage.json.
    explicit AntigravityUsageReader(std::optional<std::filesystem::path> file = {},
                                    std::function<std::int64_t()> clock = {});

    // Error: "Usage cache lock poisoned".
    Result<AntigravityUsageReport> read(std::int64_t requested_at_ms, bool force_refresh);

private:
    std::optional<std::filesystem::path> file_;
    bool fixed_file_ = false;
    QuotaCache<AntigravityUsageData> cache_;
};

AntigravityUsageReader& antigravity_usage_reader();

void register_antigravity_usage_commands(ipc::CommandTable& table);

}  // namespace mivora
