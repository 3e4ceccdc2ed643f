/*
 * Turns a Claude status-line rate-limit report into snapshot data for the rate-limit store, and
 * runs the ingest route step. The body is parsed with duplicate tracking and read into the report
 * record. Its five-hour and seven-day windows become the session and weekly windows. Claude's own
 * rate-limit object, or one rebuilt from those windows, goes through
 * parse_claude_rate_limit_windows. Ingest then checks the session id, records the snapshot using
 * the store's clock and broadcasts the store's answer.
 */
#include "agents/hook_ingest/claude_status_line.hpp"

#include <algorithm>
#include <cmath>

#include "agents/hook_ingest/hook_ingest_server.hpp"

namespace mivora {

// Both a JSON parse error and a decode error get the same prefix: fail_with adds it to the first
// and with_label to the second.
Result<ClaudeStatusLineRateLimits> parse_claude_status_line_rate_limits(std::string_view body) {
    auto document = parse_json_tracking_duplicates(body, 128);
    if (!document) return fail_with("invalid Claude rate-limit payload: ", document.error());
    return with_label("invalid Claude rate-limit payload: ", JsonCodec<ClaudeStatusLineRateLimits>::read(*document));
}

std::optional<ClaudeRateLimitWindow> window_from_status_line(const ClaudeStatusLineWindow& window,
                                                             std::uint32_t window_minutes) {
    // A NaN or infinite percentage drops the whole window. Finite values are clamped instead, so
    // 130.5 becomes 100 and -4 becomes 0.
    if (!std::isfinite(window.used_percent)) return std::nullopt;
    ClaudeRateLimitWindow out;
    out.used_percent = std::clamp(window.used_percent, 0.0, 100.0);
    out.window_minutes = window_minutes;
    // Zero or negative leaves no reset time. Below ten billion the value counts as seconds:
    // 1700000000 becomes 1700000000000, while 1700000000000 is kept as it is.
    if (window.resets_at && *window.resets_at > 0)
        out.resets_at = *window.resets_at < 10'000'000'000 ? *window.resets_at * 1000 : *window.resets_at;
    return out;
}

ClaudeRateLimitSnapshotData claude_status_line_snapshot(const ClaudeStatusLineRateLimits& report, std::int64_t now_ms) {
    ClaudeRateLimitSnapshotData data;
    if (report.five_hour) data.session = window_from_status_line(*report.five_hour, kFiveHourWindowMinutes);
    if (report.seven_day) data.weekly = window_from_status_line(*report.seven_day, kSevenDayWindowMinutes);

    json raw;
    // Claude's own object wins when present. Otherwise the windows already clamped and converted
    // are written back in the snake_case layout, so both paths feed the same parser; an absent
    // window becomes null.
    if (report.rate_limits) {
        raw = *report.rate_limits;
    } else {
        auto window_object = [](const std::optional<ClaudeRateLimitWindow>& w) -> json {
            if (!w) return nullptr;
            return json{{"used_percentage", w->used_percent},
                        {"resets_at", w->resets_at ? json(*w->resets_at) : json(nullptr)}};
        };
        raw = json{{"five_hour", window_object(data.session)}, {"seven_day", window_object(data.weekly)}};
    }
    data.quota = parse_claude_rate_limit_windows(raw);

    // The status is "unavailable" only when neither window survived and the quota has no windows,
    // no balances and no limit flag. Any one of these makes it "ok".
    const bool nothing_parsed =
        data.quota.quota_windows.empty() && data.quota.balances.empty() && !data.quota.limit_reached;
    data.status = (!data.session && !data.weekly && nothing_parsed) ? "unavailable" : "ok";
    data.updated_at = report.updated_at.value_or(now_ms);
    return data;
}

Unit ingest_claude_status_line(host::App& app, ClaudeRateLimitStore& store, std::string_view body) {
    auto report = parse_claude_status_line_rate_limits(body);
    if (!report) return fail(report.error());
    // The session id is checked after parsing, so a malformed body reports its parse error first.
    if (!is_valid_session_id(report->session_id)) return fail(std::string(kInvalidClaudeRateLimitSessionId));
    auto answer = store.record_snapshot(report->session_id, claude_status_line_snapshot(*report, store.now()));
    if (!answer) return fail(answer.error());
    (void)emit_claude_rate_limits_update(app, *answer, report->session_id);
    return {};
}

}  // namespace mivora
