#pragma once
// Reading and writing one key of app_settings. Each value is stored as compact JSON text, the
// members of its objects sorted by name at every depth (the stored form has always been sorted).
//
// Every function takes the connection of a held Database lock and never takes the lock itself.
// Readers give absent for a key never written, the value, or an error text; writers give nothing
// or an error text. Keys are always bound as parameters.
//
// Records stored under one key go through read_setting_as<T> / write_setting_as<T> with their
// JsonCodec, or through the JSON-value pair.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/json_codec.hpp"
#include "core/result.hpp"

namespace mivora {

namespace settings_detail {

// The stored text of `key`, absent when there is no row. Errors are "读取设置 {key} 失败: …".
Result<std::optional<std::string>> read_stored_text(sqlite3* conn, std::string_view key);

// Parses `text` as one JSON document; errors are "解析设置 {key} 失败: …".
Result<json> parse_stored_text(std::string_view key, std::string_view text);

std::unexpected<std::string> parse_failure(std::string_view key, std::string_view cause);

// Why a read failed: the statement itself, or a row whose stored value does not read as the type
// asked for (not text, not JSON, or JSON of another form).
struct ReadFailure {
    bool damaged_value = false;
    std::string text;
};

// The stored text of `key` as read_stored_text gives it, with a stored value that is not text told
// apart from a failing statement.
std::expected<std::optional<std::string>, ReadFailure> read_stored_text_detailed(sqlite3* conn, std::string_view key);

// Serialises `value` and upserts it. Errors are "序列化设置 {key} 失败: …" (NaN, infinity, invalid
// UTF-8) or "保存设置 {key} 失败: …".
Unit write_json_value(sqlite3* conn, std::string_view key, const json& value);

}  // namespace settings_detail

// read_setting_as<T>, telling a damaged stored value (ReadFailure::damaged_value) apart from a
// statement that failed; the texts are the same.
template <class T>
std::expected<std::optional<T>, settings_detail::ReadFailure> read_setting_detailed(sqlite3* conn,
                                                                                    std::string_view key) {
    using settings_detail::ReadFailure;
    auto text = settings_detail::read_stored_text_detailed(conn, key);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::optional<T>{};
    auto document = settings_detail::parse_stored_text(key, **text);
    if (!document) return std::unexpected(ReadFailure{true, std::move(document.error())});
    auto value = JsonCodec<T>::read(*document);
    if (!value) return std::unexpected(ReadFailure{true, settings_detail::parse_failure(key, value.error()).error()});
    return std::optional<T>(std::move(*value));
}

template <class T>
Result<std::optional<T>> read_setting_as(sqlite3* conn, std::string_view key) {
    auto value = read_setting_detailed<T>(conn, key);
    if (!value) return fail(std::move(value.error().text));
    return std::move(*value);
}

template <class T>
Unit write_setting_as(sqlite3* conn, std::string_view key, const T& value) {
    return settings_detail::write_json_value(conn, key, JsonCodec<T>::write(value));
}

// Text: a JSON string. A stored null is a parse error here.
Result<std::optional<std::string>> read_setting(sqlite3* conn, std::string_view key);
// Optional text: a JSON string, or null, which reads as absent like a missing row.
Result<std::optional<std::string>> read_optional_text_setting(sqlite3* conn, std::string_view key);
Result<std::optional<std::int64_t>> read_integer_setting(sqlite3* conn, std::string_view key);
Result<std::optional<double>> read_float_setting(sqlite3* conn, std::string_view key);
Result<std::optional<bool>> read_bool_setting(sqlite3* conn, std::string_view key);
// Any JSON value, as stored.
Result<std::optional<json>> read_json_setting(sqlite3* conn, std::string_view key);

Unit write_setting(sqlite3* conn, std::string_view key, std::string_view value);
Unit write_integer_setting(sqlite3* conn, std::string_view key, std::int64_t value);
Unit write_float_setting(sqlite3* conn, std::string_view key, double value);
Unit write_bool_setting(sqlite3* conn, std::string_view key, bool value);
Unit write_json_setting(sqlite3* conn, std::string_view key, const json& value);

}  // namespace mivora
