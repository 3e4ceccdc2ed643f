#pragma once
// Claude status-line rate-limit reports posted to "/internal/claude-rate-limits": the body, its
// conversion into the store's snapshot data, and the whole route step.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/rate_limits/claude_rate_limit_store.hpp"
#include "core/json_codec.hpp"

namespace mivora {

namespace host {
class App;
}

struct ClaudeStatusLineWindow {
    double used_percent = 0;
    std::optional<std::int64_t> resets_at;  // Unix seconds or milliseconds
};

template <>
struct JsonRecord<ClaudeStatusLineWindow> {
    static constexpr std::string_view name = "ClaudeStatusLineWindow";
    static constexpr auto fields = std::make_tuple(field("usedPercent", &ClaudeStatusLineWindow::used_percent),
                                                   field("resetsAt", &ClaudeStatusLineWindow::resets_at));
};

struct ClaudeStatusLineRateLimits {
    std::string session_id;
    std::optional<ClaudeStatusLineWindow> five_hour;
    std::optional<ClaudeStatusLineWindow> seven_day;
    std::optional<std::int64_t> updated_at;
    std::optional<json> rate_limits;  // Claude's own rate-limit object, passed to the limit parser
};

template <>
struct JsonRecord<ClaudeStatusLineRateLimits> {
    static constexpr std::string_view name = "ClaudeStatusLineRateLimits";
    static constexpr auto fields = std::make_tuple(field("sessionId", &ClaudeStatusLineRateLimits::session_id),
                                                   field("fiveHour", &ClaudeStatusLineRateLimits::five_hour),
                                                   field("sevenDay", &ClaudeStatusLineRateLimits::seven_day),
                                                   field("updatedAt", &ClaudeStatusLineRateLimits::updated_at),
                                                   field("rateLimits", &ClaudeStatusLineRateLimits::rate_limits));
};

inline constexpr std::uint32_t kFiveHourWindowMinutes = 300;
inline constexpr std::uint32_t kSevenDayWindowMinutes = 10080;

// "invalid Claude rate-limit payload: {cause}" when the body is not such a report.
Result<ClaudeStatusLineRateLimits> parse_claude_status_line_rate_limits(std::string_view body);

// None when "usedPercent" is not finite; the percentage clamped to 0..100; a reset time only when
// above 0, in milliseconds (values below 10,000,000,000 are seconds).
std::optional<ClaudeRateLimitWindow> window_from_status_line(const ClaudeStatusLineWindow& window,
                                                             std::uint32_t window_minutes);

// The snapshot data of a report; `now_ms` stands in for a missing "updatedAt".
ClaudeRateLimitSnapshotData claude_status_line_snapshot(const ClaudeStatusLineRateLimits& report, std::int64_t now_ms);

// The whole route step: parse, check the session id, convert, record and broadcast.
Unit ingest_claude_status_line(host::App& app, ClaudeRateLimitStore& store, std::string_view body);

}  // namespace mivora
