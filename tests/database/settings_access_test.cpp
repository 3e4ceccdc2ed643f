/*
 * Tests the typed settings functions, which keep each value in app_settings as JSON text under its
 * key. Each test gets a fresh file with the full schema from SetUp, and uses RawDb to plant stored
 * text directly or to read back what a write left. Readers return a Result holding an optional:
 * the optional is empty for a missing key, and a failure is an error whose prefix names the key. A
 * value that cannot be serialized, or a failing statement, leaves the previous row and its
 * timestamp as they were.
 */
#include "database/settings_access.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "database/raw_db.hpp"
#include "database/schema.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {

using testing::RawDb;
using testing::TempDir;

class SettingsAccess : public ::testing::Test {
protected:
    // Runs every schema step, so app_settings exists for each test.
    void SetUp() override { ASSERT_SUCCEEDS(apply_schema_steps(db.get())); }

    sqlite3* conn() { return db.get(); }

    // dir is declared before db, so the directory exists when the connection opens, and the
    // connection closes before dir is destroyed.
    TempDir dir;
    RawDb db{dir.path() / "mivora.db"};
};

// The start of every parse error; for key case.key it is "解析设置 case.key 失败: ".
std::string parse_prefix(std::string_view key) { return "解析设置 " + std::string(key) + " 失败: "; }

// One stored text and what a reader makes of it: a value, or a parse error containing `cause`.
template <class T>
struct ReadCase {
    // Text planted in the row exactly as given.
    std::string stored;
    // The expected value; an empty optional means the read must fail with a parse error.
    std::optional<T> value;
    // A substring the error must contain; when left empty it matches any message, because find of
    // an empty string returns 0.
    std::string cause = {};
};

template <class T>
void check_reads(RawDb& db, Result<std::optional<T>> (*read)(sqlite3*, std::string_view),
                 const std::vector<ReadCase<T>>& cases) {
    // One key serves all cases; RawDb::store replaces the row, so each case reads only its own
    // text.
    const std::string key = "case.key";
    for (const auto& c : cases) {
        SCOPED_TRACE("stored text: " + c.stored);
        db.store(key, c.stored);
        auto result = read(db.get(), key);
        if (c.value) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, c.value);
        } else {
            ASSERT_FALSE(result.has_value());
            // The prefix tells parse failures apart from read failures, which carry a different
            // prefix.
            EXPECT_TRUE(result.error().starts_with(parse_prefix(key))) << result.error();
            EXPECT_NE(result.error().find(c.cause), std::string::npos) << result.error();
        }
    }
}

// Whitespace around the JSON value is allowed, but unquoted text, two strings, an unterminated
// string and empty text are all parse errors.
TEST_F(SettingsAccess, TextReader) {
    check_reads<std::string>(db, read_setting,
                             {
                                 {"\"light-glass\"", "light-glass"},
                                 {" \n\t\"padded\" \r\n", "padded"},
                                 {"\"\"", ""},
                                 {"\"\\u6d45\\u8272 \\\"q\\\"\"", "浅色 \"q\""},
                                 {"null", std::nullopt, "invalid type: null, expected a string"},
                                 {"5", std::nullopt, "invalid type: integer `5`, expected a string"},
                                 {"light-glass", std::nullopt},
                                 {"\"a\" \"b\"", std::nullopt},
                                 {"\"unterminated", std::nullopt},
                                 {"", std::nullopt},
                             });
}

TEST_F(SettingsAccess, OptionalTextReader) {
    check_reads<std::string>(db, read_optional_text_setting,
                             {
                                 {"\"zh-CN\"", "zh-CN"},
                                 {"false", std::nullopt, "invalid type: boolean `false`, expected a string"},
                                 {"null x", std::nullopt},
                             });
    // JSON null, with or without surrounding whitespace, reads as success with no value, the same
    // result a missing key gives.
    for (const char* stored : {"null", "  null\n"}) {
        SCOPED_TRACE(stored);
        db.store("lang", stored);
        auto result = read_optional_text_setting(conn(), "lang");
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, std::nullopt);
    }
}

// The whole int64 range is accepted and one past either end is not. Any number written with a
// fraction or an exponent fails even when its value is whole, as 1.0 and 1e2 show.
TEST_F(SettingsAccess, IntegerReader) {
    check_reads<std::int64_t>(db, read_integer_setting,
                              {
                                  {"42", 42},
                                  {"-0", 0},
                                  {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                                  {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                                  {"9223372036854775808", std::nullopt, "expected i64"},
                                  {"-9223372036854775809", std::nullopt},
                                  {"1.5", std::nullopt, "invalid type: floating point `1.5`, expected i64"},
                                  {"1.0", std::nullopt, "expected i64"},
                                  {"1e2", std::nullopt, "expected i64"},
                                  {"\"5\"", std::nullopt, "expected i64"},
                                  {"true", std::nullopt, "expected i64"},
                                  {"4 2", std::nullopt},
                              });
}

// Integers are accepted and widened, and 18446744073709551615 lies outside int64 yet still reads
// as a double. The out-of-range 1e400 and NaN, which is not JSON, fail.
TEST_F(SettingsAccess, FloatReader) {
    check_reads<double>(db, read_float_setting,
                        {
                            {"0.1", 0.1},
                            {"3", 3.0},
                            {"-1e-3", -0.001},
                            {"18446744073709551615", 18446744073709551615.0},
                            {"1e400", std::nullopt},
                            {"NaN", std::nullopt},
                            {"\"0.5\"", std::nullopt, "expected f64"},
                            {"null", std::nullopt, "expected f64"},
                        });
}

// Only lowercase true and false pass; 0, the quoted string and null are type errors.
TEST_F(SettingsAccess, BoolReader) {
    check_reads<bool>(db, read_bool_setting,
                      {
                          {"true", true},
                          {" false ", false},
                          {"0", std::nullopt, "invalid type: integer `0`, expected a boolean"},
                          {"\"false\"", std::nullopt, "expected a boolean"},
                          {"null", std::nullopt, "expected a boolean"},
                          {"True", std::nullopt},
                      });
}

// Any JSON value, null included, is accepted as long as the text holds exactly one document.
TEST_F(SettingsAccess, JsonReader) {
    check_reads<json>(db, read_json_setting,
                      {
                          {R"({"hosts":[{"name":"a","port":22}],"on":true})", json::parse(R"({"hosts":[{"name":"a","port":22}],"on":true})")},
                          {"null", json(nullptr)},
                          {"[1, 2.5, \"x\"]", json::array({1, 2.5, "x"})},
                          // a repeated key keeps the last value and leaves no trace in the result
                          {R"({"a":1,"a":2})", json{{"a", 2}}},
                          {"[1,2", std::nullopt},
                          {"{} {}", std::nullopt},
                      });
}

// read_setting_as parses into the given type, so one element of the wrong type fails the whole
// list.
TEST_F(SettingsAccess, RecordsThroughTheirCodec) {
    check_reads<std::vector<std::string>>(db, read_setting_as<std::vector<std::string>>,
                                          {
                                              {R"(["a","b"])", std::vector<std::string>{"a", "b"}},
                                              {R"(["a",1])", std::nullopt, "invalid type: integer `1`, expected a string"},
                                          });
    ASSERT_SUCCEEDS(write_setting_as(conn(), "list", std::vector<std::string>{"x", "y"}));
    // Written compactly, with no spaces after the commas.
    EXPECT_EQ(db.stored_value("list"), R"(["x","y"])");
}

TEST_F(SettingsAccess, KeyNeverWrittenIsAbsentForEveryReader) {
    // Another row exists, so the lookup must go by key rather than happen to meet an empty table.
    db.store("other", "\"x\"");
    // Absent means a success holding an empty optional, not an error.
    auto absent = [](const auto& result) { return result.has_value() && !result->has_value(); };
    EXPECT_TRUE(absent(read_setting(conn(), "missing")));
    EXPECT_TRUE(absent(read_optional_text_setting(conn(), "missing")));
    EXPECT_TRUE(absent(read_integer_setting(conn(), "missing")));
    EXPECT_TRUE(absent(read_float_setting(conn(), "missing")));
    EXPECT_TRUE(absent(read_bool_setting(conn(), "missing")));
    EXPECT_TRUE(absent(read_json_setting(conn(), "missing")));
}

TEST_F(SettingsAccess, ReadFailuresNameTheKey) {
    // A BLOB value in place of text fails as a read, with the read prefix rather than the parse
    // prefix.
    db.exec("INSERT INTO app_settings VALUES ('blob.key', x'22782200', 1);");
    auto blob = read_setting(conn(), "blob.key");
    ASSERT_FALSE(blob);
    EXPECT_TRUE(blob.error().starts_with("读取设置 blob.key 失败: ")) << blob.error();

    // A missing table fails the query itself, and the cause is SQLite's own message.
    db.exec("DROP TABLE app_settings;");
    auto missing_table = read_integer_setting(conn(), "general.zoom");
    ASSERT_FALSE(missing_table);
    EXPECT_EQ(missing_table.error(), "读取设置 general.zoom 失败: no such table: app_settings");
}

TEST_F(SettingsAccess, StoredJsonForms) {
    struct Case {
        std::string key;
        std::function<Unit()> write;
        std::string stored;
    };
    // Text is quoted and escaped, non-ASCII text is stored as is, a whole float keeps its .0, and
    // object keys come out sorted.
    const std::vector<Case> cases = {
        {"text", [&] { return write_setting(conn(), "text", "light-glass"); }, "\"light-glass\""},
        {"text.escaped", [&] { return write_setting(conn(), "text.escaped", "a\"b\\c\nd"); }, R"("a\"b\\c\nd")"},
        {"text.unicode", [&] { return write_setting(conn(), "text.unicode", "浅色"); }, "\"浅色\""},
        {"text.empty", [&] { return write_setting(conn(), "text.empty", ""); }, "\"\""},
        {"int", [&] { return write_integer_setting(conn(), "int", std::numeric_limits<std::int64_t>::min()); },
         "-9223372036854775808"},
        {"float", [&] { return write_float_setting(conn(), "float", 0.1); }, "0.1"},
        {"float.whole", [&] { return write_float_setting(conn(), "float.whole", 2.0); }, "2.0"},
        {"bool", [&] { return write_bool_setting(conn(), "bool", false); }, "false"},
        {"json", [&] { return write_json_setting(conn(), "json", json{{"b", {1, 2}}, {"a", nullptr}}); },
         R"({"a":null,"b":[1,2]})"},
        {"json.null", [&] { return write_json_setting(conn(), "json.null", json(nullptr)); }, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_SUCCEEDS(c.write());
        EXPECT_EQ(db.stored_value(c.key), c.stored);
    }
    // The 11 characters of light-glass plus two quotes make 13, so nothing else surrounds the
    // stored text.
    EXPECT_EQ(db.stored_value("text")->size(), 13u);

    // and each reads back as written
    EXPECT_EQ(read_setting(conn(), "text.escaped").value(), "a\"b\\c\nd");
    EXPECT_EQ(read_setting(conn(), "text.unicode").value(), "浅色");
    EXPECT_EQ(read_integer_setting(conn(), "int").value(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(read_float_setting(conn(), "float").value(), 0.1);
    EXPECT_EQ(read_bool_setting(conn(), "bool").value(), false);
    EXPECT_EQ(read_json_setting(conn(), "json").value(), (json{{"a", nullptr}, {"b", {1, 2}}}));  // sorted, as stored
    // A stored JSON null reads back as no value through the optional-text reader.
    EXPECT_EQ(read_optional_text_setting(conn(), "json.null").value(), std::nullopt);
}

TEST_F(SettingsAccess, WritingAgainUpdatesTheOneRow) {
    ASSERT_SUCCEEDS(write_setting(conn(), "general.theme", "dark"));
    // Forcing the stamp to 1 lets the check below prove that the second write set a new one.
    db.exec("UPDATE app_settings SET updated_at_ms = 1 WHERE key = 'general.theme';");

    const std::int64_t before = now_unix_ms();
    ASSERT_SUCCEEDS(write_setting(conn(), "general.theme", "light-glass"));
    const std::int64_t after = now_unix_ms();

    auto rows = db.rows("SELECT value, updated_at_ms FROM app_settings WHERE key = 'general.theme'");
    // Writing the same key twice leaves one row, holding the value from the second write.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "\"light-glass\"");
    const std::int64_t stamp = std::stoll(rows[0][1]);
    // The stamp must lie between the two now_unix_ms readings taken around the write.
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM app_settings"), "1");
}

TEST_F(SettingsAccess, UnrepresentableValuesAreRefusedAndTheOldRowStays) {
    struct Case {
        std::string name;
        std::function<Unit(std::string_view)> write;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // NaN and the infinities have no JSON form, and invalid UTF-8 fails whether it sits in the
    // text or in an object key.
    const std::vector<Case> cases = {
        {"nan", [&](std::string_view k) { return write_float_setting(conn(), k, std::nan("")); }},
        {"inf", [&](std::string_view k) { return write_float_setting(conn(), k, inf); }},
        {"-inf", [&](std::string_view k) { return write_float_setting(conn(), k, -inf); }},
        {"nested nan", [&](std::string_view k) { return write_json_setting(conn(), k, json{{"a", {1.0, std::nan("")}}}); }},
        {"bad utf-8 text", [&](std::string_view k) { return write_setting(conn(), k, "ok\xff"); }},
        {"bad utf-8 in json", [&](std::string_view k) { return write_json_setting(conn(), k, json{{"k\xc3", 1}}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Planted again for each case with stamp 7, so the check below also shows that the
        // timestamp was not touched.
        db.store("audio.gain", "0.5", 7);
        auto result = c.write("audio.gain");
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("序列化设置 audio.gain 失败: ")) << result.error();
        // The serializer's exception tag does not appear in the message.
        EXPECT_EQ(result.error().find("[json.exception"), std::string::npos) << result.error();
        EXPECT_EQ(db.rows("SELECT value, updated_at_ms FROM app_settings WHERE key = 'audio.gain'"),
                  (std::vector<std::vector<std::string>>{{"0.5", "7"}}));
    }
}

TEST_F(SettingsAccess, SaveFailuresNameTheKeyAndLeaveTheRow) {
    db.store("general.theme", "\"dark\"", 7);
    // The trigger aborts any update of app_settings, and it fires here, so writing an existing key
    // changes the row through an UPDATE rather than a delete and insert.
    db.exec("CREATE TRIGGER refuse_update BEFORE UPDATE ON app_settings BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto refused = write_setting(conn(), "general.theme", "light-glass");
    ASSERT_FALSE(refused);
    // The message is the save prefix followed by the text given to RAISE.
    EXPECT_EQ(refused.error(), "保存设置 general.theme 失败: refused");
    EXPECT_EQ(db.rows("SELECT value, updated_at_ms FROM app_settings"),
              (std::vector<std::vector<std::string>>{{"\"dark\"", "7"}}));

    db.exec("DROP TABLE app_settings;");
    auto no_table = write_bool_setting(conn(), "tray.enabled", true);
    ASSERT_FALSE(no_table);
    EXPECT_EQ(no_table.error(), "保存设置 tray.enabled 失败: no such table: app_settings");
}

TEST_F(SettingsAccess, KeysAreDataNotSql) {
    // The key carries quotes, a semicolon and a comment marker; writing and reading it must treat
    // all of it as plain text.
    const std::string key = "x'); DROP TABLE app_settings; --";
    ASSERT_SUCCEEDS(write_integer_setting(conn(), key, 3));
    auto read = read_integer_setting(conn(), key);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, 3);
    // The table is still there, so no part of the key ran as SQL.
    EXPECT_TRUE(db.has_table("app_settings"));
    EXPECT_EQ(db.stored_value(key), "3");

    // Unquoted text is not valid JSON, so the read fails with the parse prefix.
    db.store("bad", "oops");
    auto parse = read_setting(conn(), "bad");
    ASSERT_FALSE(parse);
    EXPECT_TRUE(parse.error().starts_with("解析设置 bad 失败: ")) << parse.error();
}

}  // namespace
}  // namespace mivora
