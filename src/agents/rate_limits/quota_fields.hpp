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

}  // namespace mivora
