/*
 * Turns provider quota payloads into QuotaFields of windows and balances and writes them back out
 * as JSON. Lenient readers (read_finite_number, read_nonblank_string, parse_window_minutes,
 * parse_reset_time, parse_rfc3339_ms) accept JSON numbers or strictly formed strings and give
 * nullopt or 0 for anything else, so parsers feed raw members straight into them. Parsers that
 * walk keyed maps sort them first and skip the duplicate-keys member, so windows come out in key
 * byte order. parse_claude_rate_limit_windows, parse_codex_rate_limit_map and
 * parse_opencode_go_usage set empty_reason "noQuota" when the result has no windows, no balances
 * and no limit-reached value.
 */
#include "agents/rate_limits/quota_fields.hpp"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <limits>
#include <utility>

namespace mivora {

namespace {

// Tolerates null: a null or non-object input gives null, so lookups chain through missing levels.
const json* member(const json* object, std::string_view key) {
    if (!object || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

json optional_number(const std::optional<double>& v) { return v ? finite_or_null(*v) : json(nullptr); }

template <class T>
json optional_value(const std::optional<T>& v) {
    return v ? json(*v) : json(nullptr);
}

// ASCII digits only, whatever the locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?, nothing else.
bool is_decimal_number(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    }
    // At least one digit on either side of the point is required, so "." and "+" fail while "5."
    // and ".5" pass.
    if (int_digits + frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        // An exponent marker needs digits, so "1e" and "1e+" fail.
        if (exp_digits == 0) return false;
    }
    // Any trailing character, spaces included, rejects the string.
    return i == s.size();
}

// Reads exactly count ASCII digits at pos. A short string or a non-digit clears ok and gives 0. ok
// is never set back to true, so several calls can share one flag.
int parse_fixed(std::string_view s, std::size_t pos, std::size_t count, bool& ok) {
    int value = 0;
    if (pos + count > s.size()) {
        ok = false;
        return 0;
    }
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!is_digit(s[i])) {
            ok = false;
            return 0;
        }
        value = value * 10 + (s[i] - '0');
    }
    return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so a leap day falls at the end of its year; January 2024 is
    // counted in year 2023.
    y -= m <= 2;
    // Floor division into 400-year eras of 146097 days, also for negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of a March-based year, where (153*m+2)/5 gives the first day of each month; for
    // 1970-01-01, m+9 is 10 and doy is 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Shifts the count from 0000-03-01 to 1970-01-01. Tracing 1970-01-01: era 4, yoe 369, doe
    // 135080, and 4*146097+135080 is exactly 719468, which gives 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned days_in_month(int year, int month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian leap rule: 2024 and 2000 are leap years, 1900 is not. month must already lie in
    // 1..12.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// NaN and infinities have no JSON text, so they are written as null.
json finite_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

// Every key is always written: absent optionals and a non-finite usedPercent become null, and
// windowMinutes 0 passes through unchanged.
json quota_window_to_json(const QuotaWindow& w) {
    json out = json::object();
    out["id"] = w.id;
    out["label"] = optional_value(w.label);
    out["bucketId"] = w.bucket_id;
    out["bucketName"] = optional_value(w.bucket_name);
    out["usedPercent"] = finite_or_null(w.used_percent);
    out["windowMinutes"] = w.window_minutes;
    out["resetsAt"] = optional_value(w.resets_at);
    out["resetDescription"] = optional_value(w.reset_description);
    out["usedAmount"] = optional_number(w.used_amount);
    out["limitAmount"] = optional_number(w.limit_amount);
    out["currency"] = optional_value(w.currency);
    return out;
}

json quota_balance_to_json(const QuotaBalance& b) {
    json out = json::object();
    out["bucketId"] = b.bucket_id;
    out["bucketName"] = optional_value(b.bucket_name);
    out["balance"] = optional_number(b.balance);
    out["unlimited"] = b.unlimited;
    out["hasCredits"] = optional_value(b.has_credits);
    return out;
}

// Overwrites these five keys of object and leaves its other members alone; empty lists are written
// as empty arrays, not null.
void write_quota_fields(json& object, const QuotaFields& fields) {
    json windows = json::array();
    for (const auto& w : fields.quota_windows) windows.push_back(quota_window_to_json(w));
    json balances = json::array();
    for (const auto& b : fields.balances) balances.push_back(quota_balance_to_json(b));
    object["quotaWindows"] = std::move(windows);
    object["balances"] = std::move(balances);
    object["planType"] = optional_value(fields.plan_type);
    object["limitReached"] = optional_value(fields.limit_reached);
    object["emptyReason"] = optional_value(fields.empty_reason);
}

// Accepts a JSON number, or a string that is strictly decimal with an optional sign; strings with
// spaces, hex digits, "inf" or "nan" fail is_decimal_number.
std::optional<double> read_finite_number(const json* value) {
    if (!value) return std::nullopt;
    double x;
    if (value->is_number()) {
        x = value->get<double>();
    } else if (value->is_string()) {
        std::string_view s = value->get_ref<const std::string&>();
        if (!is_decimal_number(s)) return std::nullopt;
        const bool negative = s.front() == '-';
        // from_chars for double does not accept a leading plus, so either sign is stripped here
        // and reapplied after parsing.
        if (s.front() == '+' || s.front() == '-') s.remove_prefix(1);
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
        // When out of range, the mantissa decides. An all-zero mantissa or a negative exponent
        // means underflow and reads as 0. Otherwise the value overflowed and fails: "1e-400" gives
        // 0.0, "1e400" gives nullopt.
        if (ec == std::errc::result_out_of_range) {
            // Overflow is not finite; underflow is (near) zero.
            bool mantissa_nonzero = false;
            for (char c : s) {
                if (c == 'e' || c == 'E') break;
                if (c >= '1' && c <= '9') mantissa_nonzero = true;
            }
            const auto e = s.find_first_of("eE");
            const bool negative_exponent = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
            if (!mantissa_nonzero || negative_exponent) x = 0.0;
            else return std::nullopt;
        } else if (ec != std::errc() || end != s.data() + s.size()) {
            return std::nullopt;
        }
        if (negative) x = -x;
    } else {
        return std::nullopt;
    }
    // Checked for both the number and the string path, so callers never receive NaN or infinity.
    if (!std::isfinite(x)) return std::nullopt;
    return x;
}

// Absent, non-positive or above-UINT32_MAX values give 0; the rest are rounded to the nearest
// integer, so 299.6 gives 300.
std::uint32_t parse_window_minutes(const json* value) {
    auto x = read_finite_number(value);
    if (!x || !(*x > 0) || *x > 4294967295.0) return 0;
    return static_cast<std::uint32_t>(std::round(*x));
}

std::optional<std::int64_t> parse_reset_time(const json* value) {
    // The upper bound keeps the trunc-and-cast inside int64 range; any fractional part is
    // truncated.
    if (auto x = read_finite_number(value); x && *x > 0 && *x < 9223372036854776.0) {
        const auto n = static_cast<std::int64_t>(std::trunc(*x));
        // Values below 10,000,000,000 are read as Unix seconds and scaled to ms, larger ones as ms
        // already: 1700000000 becomes 1700000000000, while 1700000000000 stays.
        return n < 10'000'000'000 ? n * 1000 : n;
    }
    // Strings that are not plain numbers go on to RFC 3339 parsing; a numeric string at or below
    // zero also reaches that parser and fails there.
    if (value && value->is_string()) return parse_rfc3339_ms(value->get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) {
    // YYYY-MM-DD(T|t| )HH:MM:SS[.fraction](Z|z|(+|-)HH:MM)
    bool ok = true;
    // All six fields are parsed before the separators are checked; parse_fixed checks bounds, so a
    // short string only clears ok.
    const int year = parse_fixed(s, 0, 4, ok);
    const int month = parse_fixed(s, 5, 2, ok);
    const int day = parse_fixed(s, 8, 2, ok);
    const int hour = parse_fixed(s, 11, 2, ok);
    const int minute = parse_fixed(s, 14, 2, ok);
    const int second = parse_fixed(s, 17, 2, ok);
    // A size of at least 20 guarantees that s[19] exists for the fraction and zone checks below.
    if (!ok || s.size() < 20 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    // A second of 60 is allowed and simply adds 60 seconds, landing on the next minute.
    if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 60)
        return std::nullopt;
    std::size_t i = 19;
    std::int64_t millis = 0;
    if (s[i] == '.') {
        ++i;
        std::size_t digits = 0;
        while (i < s.size() && is_digit(s[i])) {
            // Only the first three fraction digits count, truncated rather than rounded: ".5"
            // gives 500 ms and ".123456" gives 123 ms.
            if (digits < 3) millis = millis * 10 + (s[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0) return std::nullopt;
        for (std::size_t k = digits; k < 3; ++k) millis *= 10;
    }
    // A zone designator is required, so a string that ends after the seconds or the fraction
    // fails.
    if (i >= s.size()) return std::nullopt;
    std::int64_t offset_minutes = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        const int sign = s[i] == '-' ? -1 : 1;
        const int oh = parse_fixed(s, i + 1, 2, ok);
        const int om = parse_fixed(s, i + 4, 2, ok);
        // An offset must have the form ±HH:MM; "+05:30" gives 330 minutes, which is subtracted
        // below to reach UTC.
        if (!ok || i + 3 >= s.size() || s[i + 3] != ':' || oh > 23 || om > 59) return std::nullopt;
        offset_minutes = sign * (oh * 60 + om);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // For 2024-01-01T00:00:00+01:00: days is 19723, so seconds is 19723*86400 - 3600 = 1704063600,
    // returned as 1704063600000 ms.
    const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
    return seconds * 1000 + millis;
}

QuotaFields parse_claude_rate_limit_windows(const json& limits) {
    QuotaFields fields;
    if (limits.is_object()) {
        // Walked in byte order of the names, whatever their order in the text.
        const json sorted = sorted_json(limits);
        for (auto it = sorted.begin(); it != sorted.end(); ++it) {
            const std::string& key = it.key();
            // The duplicate-keys member is bookkeeping, not a window.
            if (key == kDuplicateKeysMember) continue;
            const json* w = &it.value();
            auto percent = read_finite_number(member(w, "used_percentage"));
            if (!percent) percent = read_finite_number(member(w, "utilization"));
            // used_percentage wins over utilization; a window with neither is dropped.
            if (!percent) continue;

            const bool seven_day = key.starts_with("seven_day");
            const json* period = member(w, "period");
            const std::string period_text = (period && period->is_string()) ? period->get<std::string>() : "";

            QuotaWindow window;
            window.id = key;
            window.bucket_id = "claude";
            // Fixed keys get fixed lengths: five_hour 300 minutes, any key starting with seven_day
            // 10080, spend_limit by its period (daily 1440, weekly 10080, otherwise 0). Any other
            // key reads window_minutes.
            if (key == "five_hour")
                window.window_minutes = 300;
            else if (seven_day)
                window.window_minutes = 10080;
            else if (key == "spend_limit")
                window.window_minutes = period_text == "daily" ? 1440 : period_text == "weekly" ? 10080 : 0;
            else
                window.window_minutes = parse_window_minutes(member(w, "window_minutes"));

            // Only five_hour, seven_day and seven_day_* stay unlabelled. spend_limit is labelled
            // by its period, extra_usage gets a fixed label, and any other key is its own label.
            if (key == "five_hour" || key == "seven_day" || key.starts_with("seven_day_")) {
                // no label
            } else if (key == "spend_limit") {
                window.label = period_text == "monthly" ? "monthlySpend"
                               : period_text == "daily" ? "dailySpend"
                               : period_text == "weekly" ? "weeklySpend"
                                                         : "spendLimit";
            } else if (key == "extra_usage") {
                window.label = "extraUsage";
            } else {
                window.label = key;
            }
            // For example, seven_day_opus gets the bucket name "opus".
            if (key.starts_with("seven_day_")) window.bucket_name = key.substr(std::string_view("seven_day_").size());

            // Negative percentages become 0, but values above 100 are kept; the other parsers here
            // clamp to 100.
            window.used_percent = *percent < 0 ? 0.0 : *percent;
            window.resets_at = parse_reset_time(member(w, "resets_at"));
            window.used_amount = read_finite_number(member(w, "used_usd"));
            window.limit_amount = read_finite_number(member(w, "limit_usd"));
            // The currency is set when either key is present, even if its value failed to parse.
            if (member(w, "used_usd") || member(w, "limit_usd")) window.currency = "USD";
            fields.quota_windows.push_back(std::move(window));
        }
    }
    if (fields.quota_windows.empty() && fields.balances.empty() && !fields.limit_reached) fields.empty_reason = "noQuota";
    return fields;
}

namespace {

void mark_empty(QuotaFields& fields) {
    if (fields.quota_windows.empty() && fields.balances.empty() && !fields.limit_reached) fields.empty_reason = "noQuota";
}

double clamp_percent(double p) { return std::clamp(p, 0.0, 100.0); }

}  // namespace

// Whitespace here is only space and tab through carriage return. The string is returned untrimmed.
std::optional<std::string> read_nonblank_string(const json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const auto& s = value->get_ref<const std::string&>();
    for (unsigned char c : s)
        if (!(c == ' ' || (c >= '\t' && c <= '\r'))) return s;
    return std::nullopt;
}

void parse_codex_rate_limit_entry(QuotaFields& fields, const std::string& limit_id, const json& entry) {
    if (!entry.is_object()) return;
    std::optional<std::string> name = read_nonblank_string(member(&entry, "limitName"));
    // Without a usable limitName, entries other than codex take their limit id as the bucket name;
    // the codex entry stays unnamed.
    if (!name && limit_id != "codex") name = limit_id;
    // Only the codex entry sets plan_type, and it overwrites any earlier value, even with nullopt.
    if (limit_id == "codex") fields.plan_type = read_nonblank_string(member(&entry, "planType"));
    // A later entry's reached type replaces an earlier one.
    if (auto reached = read_nonblank_string(member(&entry, "rateLimitReachedType"))) fields.limit_reached = reached;
    for (const char* key : {"primary", "secondary"}) {
        const json* w = member(&entry, key);
        auto p = read_finite_number(member(w, "usedPercent"));
        if (!w || !p) continue;
        QuotaWindow window;
        // Ids take the form "codex:primary" or "<limit id>:secondary".
        window.id = limit_id + ":" + key;
        window.bucket_id = limit_id;
        window.bucket_name = name;
        window.used_percent = clamp_percent(*p);
        window.window_minutes = parse_window_minutes(member(w, "windowDurationMins"));
        window.resets_at = parse_reset_time(member(w, "resetsAt"));
        fields.quota_windows.push_back(std::move(window));
    }
    if (const json* c = member(&entry, "credits"); c && c->is_object()) {
        QuotaBalance balance;
        balance.bucket_id = limit_id;
        balance.bucket_name = name;
        // A negative balance is dropped. The balance is listed only if it has a balance, an
        // unlimited value of true or a hasCredits value, so an empty credits object adds nothing.
        if (auto b = read_finite_number(member(c, "balance")); b && *b >= 0) balance.balance = b;
        if (const json* u = member(c, "unlimited"); u && u->is_boolean()) balance.unlimited = u->get<bool>();
        const json* has = member(c, "hasCredits");
        if (has && has->is_boolean()) balance.has_credits = has->get<bool>();
        if (balance.balance || balance.unlimited || balance.has_credits) fields.balances.push_back(std::move(balance));
    }
}

QuotaFields parse_codex_rate_limit_map(const json& result) {
    QuotaFields fields;
    const json* base_member = member(&result, "rateLimits");
    // The base entry is rateLimits when that member exists, otherwise the result itself.
    const json& base = base_member ? *base_member : result;
    const json* by_id = member(&result, "rateLimitsByLimitId");
    const bool walked = by_id && by_id->is_object();
    if (walked) {
        const json sorted = sorted_json(*by_id);
        for (auto it = sorted.begin(); it != sorted.end(); ++it) {
            if (it.key() == kDuplicateKeysMember) continue;
            parse_codex_rate_limit_entry(fields, it.key(), it.value());
        }
    }
    const json* id_value = member(&base, "limitId");
    const std::string limit_id = id_value && id_value->is_string() ? id_value->get<std::string>() : "codex";
    const json* listed = walked ? member(by_id, limit_id) : nullptr;
    // The base entry is parsed only when the map does not already hold an object under its id, so
    // it is not counted twice. With limitId "codex" and a map holding "codex", the map's entry is
    // the one used.
    if (!walked || !listed || !listed->is_object()) parse_codex_rate_limit_entry(fields, limit_id, base);
    // The base's planType is the fallback when no codex entry set one.
    if (!fields.plan_type) fields.plan_type = read_nonblank_string(member(&base, "planType"));
    mark_empty(fields);
    return fields;
}

// Converts a snake_case window payload into the camelCase keys that parse_codex_rate_limit_entry
// reads (usedPercent, windowDurationMins, resetsAt, rateLimitReachedType).
json parse_codex_quota_windows(const json* rate_limit, const json* credits, const json* plan_type,
                               const json* limit_name, std::int64_t now_ms) {
    json out = json::object();
    out["planType"] = plan_type ? *plan_type : json(nullptr);
    out["limitName"] = limit_name ? *limit_name : json(nullptr);
    out["credits"] = credits ? *credits : json(nullptr);
    for (auto [source, target] : {std::pair{"primary_window", "primary"}, std::pair{"secondary_window", "secondary"}}) {
        const json* w = member(rate_limit, source);
        if (!w) continue;
        json window = json::object();
        const json* used = member(w, "used_percent");
        // used_percent is copied as it stands, without validation.
        window["usedPercent"] = used ? *used : json(nullptr);
        auto seconds = read_finite_number(member(w, "limit_window_seconds"));
        // Seconds become minutes, possibly fractional: 18000 s gives 300.
        window["windowDurationMins"] = seconds ? json(*seconds / 60.0) : json(nullptr);
        json resets = nullptr;
        // An explicit reset_at wins, even when it cannot be parsed (resetsAt is then null). Only
        // without it is reset_after_seconds added to now_ms: now 1000000 and 2.5 s give 1002500.
        if (const json* at = member(w, "reset_at")) {
            if (auto t = parse_reset_time(at)) resets = *t;
        } else if (auto after = read_finite_number(member(w, "reset_after_seconds"));
                   after && *after >= 0 && *after < 9223372036854776.0) {
            // The sum is compared with INT64_MAX in double before the int64 addition is done.
            const double sum = static_cast<double>(now_ms) + std::trunc(*after * 1000.0);
            if (sum < 9223372036854775807.0) resets = now_ms + static_cast<std::int64_t>(std::trunc(*after * 1000.0));
        }
        window["resetsAt"] = resets;
        out[target] = std::move(window);
    }
    // Only a true limit_reached sets the type; false or a missing value leaves the key out.
    if (const json* reached = member(rate_limit, "limit_reached"); reached && reached->is_boolean() && reached->get<bool>())
        out["rateLimitReachedType"] = "quota_reached";
    return out;
}

QuotaFields parse_opencode_go_usage(const json& response) {
    QuotaFields fields;
    const json* usage = member(&response, "usage");
    // rolling is 300 minutes and weekly 10080; monthly has length 0 and is the only one of the
    // three given a label.
    for (auto [name, minutes] : {std::pair{"rolling", 300u}, std::pair{"weekly", 10080u}, std::pair{"monthly", 0u}}) {
        const json* w = member(usage, name);
        auto p = read_finite_number(member(w, "percent"));
        if (!p) continue;
        QuotaWindow window;
        window.id = name;
        if (std::string_view(name) == "monthly") window.label = "monthly";
        window.bucket_id = "opencode-go";
        window.used_percent = clamp_percent(*p);
        window.window_minutes = minutes;
        window.resets_at = parse_reset_time(member(w, "resetsAt"));
        fields.quota_windows.push_back(std::move(window));
    }
    mark_empty(fields);
    return fields;
}

std::vector<QuotaWindow> parse_opencode_console_budgets(const json& budgets) {
    std::vector<QuotaWindow> windows;
    if (!budgets.is_array()) return windows;
    for (std::size_t index = 0; index < budgets.size(); ++index) {
        const json& e = budgets[index];
        auto limit = read_finite_number(member(&e, "limitDollars"));
        auto spent = read_finite_number(member(&e, "spentDollars"));
        // Both limit and spent must be finite, non-negative numbers, or the budget is skipped.
        if (!limit || !spent || *limit < 0 || *spent < 0) continue;
        const json* per_value = member(&e, "per");
        const std::string per = per_value && per_value->is_string() ? per_value->get<std::string>() : "";
        QuotaWindow window;
        window.label = per == "day" || per == "daily"     ? "dailySpend"
                       : per == "week" || per == "weekly" ? "weeklySpend"
                       : per == "month" || per == "monthly" ? "monthlySpend"
                                                           : "spendLimit";
        const json* rule = member(&e, "ruleID");
        // ruleID names the window when it is a string; otherwise the array index does, as in
        // "budget:2".
        window.id = "budget:" + (rule && rule->is_string() ? rule->get<std::string>() : std::to_string(index));
        window.bucket_id = "console-budget";
        // Model names are joined with ", ", skipping entries without a string name; if none
        // remain, the bucket name stays absent.
        if (const json* models = member(&e, "models"); models && models->is_array()) {
            std::string names;
            for (const auto& m : *models) {
                const json* n = member(&m, "name");
                if (!n || !n->is_string()) continue;
                if (!names.empty()) names += ", ";
                names += n->get<std::string>();
            }
            if (!names.empty()) window.bucket_name = names;
        }
        window.used_amount = *spent;
        window.limit_amount = *limit;
        window.currency = "USD";
        // A zero limit counts as fully used (100). Otherwise spent over limit is capped at 100: 30
        // of 40 gives 75.
        window.used_percent = *limit > 0 ? std::min(*spent / *limit * 100.0, 100.0) : 100.0;
        window.resets_at = parse_reset_time(member(&e, "resetsAt"));
        windows.push_back(std::move(window));
    }
    return windows;
}

}  // namespace mivora
