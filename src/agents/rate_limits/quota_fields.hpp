#pragma once
// The shared quota record (windows, balances and the fields around them) and the readers that turn
// Claude's named rate-limit windows into it. Parsers read outside JSON and never fail: whatever does
// not fit is skipped.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_codec.hpp"

namespace mivora {

struct QuotaWindow {
    std::string id;
    std::optional<std::string> label;
    std::string bucket_id;
    std::optional<std::string> bucket_name;
    double used_percent = 0;
    std::uint32_t window_minutes = 0;
    std::optional<std::int64_t> resets_at;
    std::optional<std::string> reset_description;
    std::optional<double> used_amount;
    std::optional<double> limit_amount;
    std::optional<std::string> currency;
    friend bool operator==(const QuotaWindow&, const QuotaWindow&) = default;
};

struct QuotaBalance {
    std::string bucket_id;
    std::optional<std::string> bucket_name;
    std::optional<double> balance;
    bool unlimited = false;
    std::optional<bool> has_credits;
    friend bool operator==(const QuotaBalance&, const QuotaBalance&) = default;
};

struct QuotaFields {
    std::vector<QuotaWindow> quota_windows;
    std::vector<QuotaBalance> balances;
    std::optional<std::string> plan_type;
    std::optional<std::string> limit_reached;
    std::optional<std::string> empty_reason;
    friend bool operator==(const QuotaFields&, const QuotaFields&) = default;
};

// Numbers that are not finite are written as null.
json quota_window_to_json(const QuotaWindow& window);
json quota_balance_to_json(const QuotaBalance& balance);
// Writes the five keys into `object` (the record that carries them).
void write_quota_fields(json& object, const QuotaFields& fields);
json finite_or_null(double value);

// A JSON number, or a string that is wholly a decimal floating-point number; only when finite.
std::optional<double> read_finite_number(const json* value);
// A finite x with 0 < x <= 4294967295, rounded half away from zero; else 0.
std::uint32_t parse_window_minutes(const json* value);
// Unix seconds or milliseconds (numbers below 10,000,000,000 are seconds), or an RFC 3339 text.
std::optional<std::int64_t> parse_reset_time(const json* value);
// The instant of an RFC 3339 date-time in Unix milliseconds.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// An object of named Claude limit windows ("five_hour", "seven_day", "seven_day_<family>",
// "spend_limit", "extra_usage", …), walked in byte order of the names.
QuotaFields parse_claude_rate_limit_windows(const json& limits);

// A string that holds at least one non-white-space character, unchanged.
std::optional<std::string> read_nonblank_string(const json* value);

// The result of Codex's "account/rateLimits/read" (or an object built in its shape): the entries of
// "rateLimitsByLimitId" in byte order of their ids, and the base entry (under "rateLimits", else
// the result itself) unless the by-id object already holds its limit id.
QuotaFields parse_codex_rate_limit_map(const json& result);
// Adds one Codex rate-limit entry (its two windows and its credits) under `limit_id`.
void parse_codex_rate_limit_entry(QuotaFields& fields, const std::string& limit_id, const json& entry);
// One rate-limit object of the ChatGPT usage answer, in the shape of a Codex entry. `now_ms` turns
// a "reset_after_seconds" into an instant.
json parse_codex_quota_windows(const json* rate_limit, const json* credits, const json* plan_type,
                               const json* limit_name, std::int64_t now_ms);
// The OpenCode Go usage answer: its "rolling", "weekly" and "monthly" windows.
QuotaFields parse_opencode_go_usage(const json& response);
// The OpenCode console's budget list, as dollar windows.
std::vector<QuotaWindow> parse_opencode_console_budgets(const json& budgets);

}  // namespace mivora
