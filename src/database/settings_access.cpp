/*
 * Stores each app_settings key as one row of compact JSON text and reads it back as a typed value.
 * A read runs the cached SELECT, requires the column to hold text and copies it out. Parsing and
 * decoding are left to read_setting_as in the header, and every typed reader here is one
 * instantiation of it. A write rejects non-finite floats, serialises with members sorted, and
 * upserts the text with the current time in milliseconds. Nothing here begins a transaction; the
 * caller's connection is used as it is.
 */
#include "database/settings_access.hpp"

#include <fmt/format.h>

#include <cmath>
#include <exception>

#include "core/time.hpp"
#include "database/statement.hpp"

namespace mivora {
namespace {

constexpr std::string_view kSelectSetting = "SELECT value FROM app_settings WHERE key = ?1";
// The conflict on key turns a second write into an update, so a key never has more than one row,
// and value and updated_at_ms both come from the new row.
constexpr std::string_view kUpsertSetting =
    "INSERT INTO app_settings (key, value, updated_at_ms) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at_ms = excluded.updated_at_ms";

std::unexpected<std::string> read_failure(std::string_view key, std::string_view cause) {
    return fail(fmt::format("读取设置 {} 失败: {}", key, cause));
}

std::unexpected<std::string> serialize_failure(std::string_view key, std::string_view cause) {
    return fail(fmt::format("序列化设置 {} 失败: {}", key, cause));
}

std::unexpected<std::string> save_failure(std::string_view key, std::string_view cause) {
    return fail(fmt::format("保存设置 {} 失败: {}", key, cause));
}

// JSON has no NaN or infinity; nlohmann would quietly write null for them.
const json* find_non_finite(const json& value) {
    // Searches depth-first through arrays and objects and returns the first float that is NaN or
    // infinite; integers are never flagged, and an empty container yields none.
    if (value.is_number_float()) return std::isfinite(value.get<double>()) ? nullptr : &value;
    if (value.is_array() || value.is_object())
        for (const auto& element : value)
            if (const json* found = find_non_finite(element)) return found;
    return nullptr;
}

// nlohmann's texts start with "[json.exception.type_error.316] "; keep what follows.
std::string exception_cause(const std::exception& ex) {
    // When no "] " follows the prefix, or for any other exception, the message is kept whole.
    std::string text = ex.what();
    if (text.starts_with("[json.exception.")) {
        if (auto pos = text.find("] "); pos != std::string::npos) text.erase(0, pos + 2);
    }
    return text;
}

Result<std::string> serialize(const json& value) {
    // Checked before dumping, because dump would write null and the value read back would differ
    // from the one written.
    if (const json* bad = find_non_finite(value))
        return fail(fmt::format("{} is not a valid JSON number", bad->get<double>()));
    try {
        // dump() without an indent gives the compact form; it throws on a string that is not valid
        // UTF-8, and that becomes the serialise error.
        return sorted_json(value).dump();
    } catch (const std::exception& ex) {
        return fail(exception_cause(ex));
    }
}

}  // namespace

namespace settings_detail {

std::expected<std::optional<std::string>, ReadFailure> read_stored_text_detailed(sqlite3* conn, std::string_view key) {
    // Every failure to prepare, bind, step or fetch is reported with damaged_value false; only a
    // stored value that is not text counts as damaged.
    auto statement_failure = [&](std::string_view cause) {
        return std::unexpected(ReadFailure{false, read_failure(key, cause).error()});
    };
    auto stmt = Statement::cached(conn, kSelectSetting);
    if (!stmt) return statement_failure(stmt.error());
    if (auto r = stmt->bind(1, key); !r) return statement_failure(r.error());
    auto row = stmt->step();
    if (!row) return statement_failure(row.error());
    // No row for the key is absence, not an error.
    if (!*row) return std::optional<std::string>{};

    sqlite3_stmt* s = stmt->get();
    const int type = sqlite3_column_type(s, 0);
    // A SQL NULL in the column counts as damaged, the same as a blob or a number.
    if (type != SQLITE_TEXT) {
        const char* name = type == SQLITE_NULL ? "NULL" : type == SQLITE_BLOB ? "a blob" : "a number";
        return std::unexpected(
            ReadFailure{true, read_failure(key, fmt::format("column value holds {}, not text", name)).error()});
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    if (text == nullptr) return statement_failure(sqlite3_errmsg(conn));
    // The length comes from sqlite3_column_bytes, so embedded NUL bytes survive. The text must be
    // copied here, because the cached statement is reset when stmt goes out of scope and the
    // pointer is no longer valid after that.
    return std::optional<std::string>(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, 0))));
}

Result<std::optional<std::string>> read_stored_text(sqlite3* conn, std::string_view key) {
    auto text = read_stored_text_detailed(conn, key);
    if (!text) return fail(std::move(text.error().text));
    return std::move(*text);
}

std::unexpected<std::string> parse_failure(std::string_view key, std::string_view cause) {
    return fail(fmt::format("解析设置 {} 失败: {}", key, cause));
}

Result<json> parse_stored_text(std::string_view key, std::string_view text) {
    auto document = parse_json_tracking_duplicates(text);
    if (!document) return parse_failure(key, document.error());
    return document;
}

Unit write_json_value(sqlite3* conn, std::string_view key, const json& value) {
    auto text = serialize(value);
    if (!text) return serialize_failure(key, text.error());
    const std::int64_t now = now_unix_ms();

    auto stmt = Statement::cached(conn, kUpsertSetting);
    if (!stmt) return save_failure(key, stmt.error());
    // Each bind runs only while the earlier ones succeeded, so the first failure is the one
    // reported.
    Unit bound = stmt->bind(1, key);
    if (bound) bound = stmt->bind(2, *text);
    if (bound) bound = stmt->bind(3, now);
    if (!bound) return save_failure(key, bound.error());
    if (auto r = stmt->run(); !r) return save_failure(key, r.error());
    return {};
}

}  // namespace settings_detail

Result<std::optional<std::string>> read_setting(sqlite3* conn, std::string_view key) {
    return read_setting_as<std::string>(conn, key);
}

Result<std::optional<std::string>> read_optional_text_setting(sqlite3* conn, std::string_view key) {
    auto value = read_setting_as<std::optional<std::string>>(conn, key);
    if (!value) return fail(std::move(value.error()));
    // A missing row and a stored JSON null both end here as absent, so callers cannot tell them
    // apart.
    if (!*value) return std::optional<std::string>{};
    return std::move(**value);
}

Result<std::optional<std::int64_t>> read_integer_setting(sqlite3* conn, std::string_view key) {
    return read_setting_as<std::int64_t>(conn, key);
}

Result<std::optional<double>> read_float_setting(sqlite3* conn, std::string_view key) {
    return read_setting_as<double>(conn, key);
}

Result<std::optional<bool>> read_bool_setting(sqlite3* conn, std::string_view key) {
    return read_setting_as<bool>(conn, key);
}

Result<std::optional<json>> read_json_setting(sqlite3* conn, std::string_view key) {
    return read_setting_as<json>(conn, key);
}

Unit write_setting(sqlite3* conn, std::string_view key, std::string_view value) {
    // The value is wrapped as a JSON string, so abc is stored as "abc" with its quotes and reads
    // back through read_setting.
    return settings_detail::write_json_value(conn, key, json(std::string(value)));
}

Unit write_integer_setting(sqlite3* conn, std::string_view key, std::int64_t value) {
    return settings_detail::write_json_value(conn, key, json(value));
}

Unit write_float_setting(sqlite3* conn, std::string_view key, double value) {
    return settings_detail::write_json_value(conn, key, json(value));
}

Unit write_bool_setting(sqlite3* conn, std::string_view key, bool value) {
    return settings_detail::write_json_value(conn, key, json(value));
}

Unit write_json_setting(sqlite3* conn, std::string_view key, const json& value) {
    return settings_detail::write_json_value(conn, key, value);
}

}  // namespace mivora
