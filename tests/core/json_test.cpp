/*
 * Tests the JSON helpers: parsing that keeps the sender's key order and marks repeated keys,
 * removing those marks, the hand-written string writer checked against the library, key sorting,
 * and record reading and writing through JsonRecord. Sample lives in the anonymous namespace, but
 * its JsonRecord specialisation is declared directly in mivora, so the anonymous namespace is
 * closed and reopened around it.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>

#include "core/json_codec.hpp"

namespace mivora {
namespace {

// Members are declared in non-alphabetical order, so a test can tell declared order from sorted
// order.
struct Sample {
    std::string zeta;
    std::optional<std::int64_t> middle;
    std::map<std::string, int> alpha;
    json held = json::object();
};

}  // namespace

template <>
struct JsonRecord<Sample> {
    // write_json_of emits the fields in this tuple's order, each under the given name.
    static constexpr std::string_view name = "Sample";
    static constexpr auto fields = std::make_tuple(field("zeta", &Sample::zeta), field("middle", &Sample::middle),
                                                   field("alpha", &Sample::alpha), field("held", &Sample::held));
};

namespace {

// Parsing keeps keys in text order and marks repeated ones; once the marks are stripped, the plain
// document prints. For {"b":1,"a":2,"b":3}, the second "b" replaces 1 with 3 but keeps the first
// key's place, giving {"b":3,"a":2}.
TEST(JsonText, ParsedObjectsKeepTheSendersOrderAndRepeatedKeysTheirFirstPlace) {
    struct Case {
        const char* text;
        const char* stripped;  // the document after strip_duplicate_markers
    };
    const Case cases[] = {
        {R"({"b":1,"a":2,"c":{"z":0,"y":1}})", R"({"b":1,"a":2,"c":{"z":0,"y":1}})"},
        // The last value wins, at the place where the key first appeared.
        {R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})"},
        {R"({"x":{"k":1,"j":0,"k":2},"y":[{"m":1,"m":{"n":1,"n":2}}],"z":3})",
         R"({"x":{"k":2,"j":0},"y":[{"m":{"n":2}}],"z":3})"},
        // Siblings that follow a nested document land in the right objects.
        {R"({"a":{"b":{"c":[1,{"d":2}]},"e":3},"f":4,"g":5,"h":6,"i":7,"j":8,"k":9,"l":10,"m":11})",
         R"({"a":{"b":{"c":[1,{"d":2}]},"e":3},"f":4,"g":5,"h":6,"i":7,"j":8,"k":9,"l":10,"m":11})"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json_tracking_duplicates(c.text);
        ASSERT_TRUE(parsed) << c.text;
        strip_duplicate_markers(*parsed);
        EXPECT_EQ(to_json_text(*parsed), c.stripped) << c.text;
    }
}

// A mark belongs to the object where the repetition occurred: "a" repeats only at the top level
// and "b" only inside "inner".
TEST(JsonText, RepeatedKeysAreMarkedPerObject) {
    auto parsed = parse_json_tracking_duplicates(R"({"a":1,"inner":{"b":1,"b":2},"a":3})");
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(has_duplicate_key(*parsed, "a"));
    EXPECT_FALSE(has_duplicate_key(*parsed, "inner"));
    EXPECT_TRUE(has_duplicate_key((*parsed)["inner"], "b"));
    EXPECT_FALSE(has_duplicate_key((*parsed)["inner"], "a"));
}

// The hand-written string writer against the library's, on cases that take every branch and on
// random bytes (valid and broken UTF-8 alike).
TEST(JsonText, AppendedStringsAreTheLibrarysBytes) {
    const std::vector<std::string> cases = {
        "",
        "plain text",
        "quote \" backslash \\ slash /",
        std::string("\0\x01\x07\b\t\n\x0b\f\r\x1b[31m\x1f", 16),
        "DEL \x7f stays",
        "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD",
        "lone continuation \x80 and cut \xE2\x82",
        "overlong \xC0\xAF \xE0\x80\xAF, surrogate \xED\xA0\x80, too high \xF4\x90\x80\x80 \xF5",
        "\xF0\x9F\x98",
    };
    // append_json_string appends, so a "[" prefix checks that existing text is kept. The failure
    // message dumps the string with invalid bytes replaced, so that message itself can be printed.
    auto check = [](const std::string& text) {
        std::string out = "[";
        append_json_string(out, text);
        EXPECT_EQ(out, "[" + to_json_text(json(text))) << json(text).dump(-1, ' ', true, json::error_handler_t::replace);
    };
    for (const auto& text : cases) check(text);

    // The fixed seed makes the 2000 random strings, each at most 23 bytes, the same on every run.
    std::mt19937 random(20261216);
    const std::string alphabet = std::string("ab\"\\\n\r\x1b\x7f\x80\xBF\xC3\xA9\xE2\x82\xAC\xED\xF0\x9F\xF4\xFF", 20) + std::string(1, '\0');
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 24);
        for (int i = 0; i < length; ++i) text.push_back(alphabet[random() % alphabet.size()]);
        check(text);
    }
}

// Keys sort by raw bytes, so upper-case "B" precedes lower-case keys and the multibyte key comes
// last. Arrays keep their order, but objects inside them are sorted too, and a non-object value
// passes through unchanged.
TEST(JsonText, SortedJsonOrdersEveryObjectByTheNamesBytes) {
    const json value = json::parse(R"({"b":{"d":1,"c":[{"z":1,"y":2}]},"é":0,"a":null,"B":true,"aa":[3,1,2]})");
    EXPECT_EQ(to_json_text(sorted_json(value)),
              R"({"B":true,"a":null,"aa":[3,1,2],"b":{"c":[{"y":2,"z":1}],"d":1},"é":0})");
    EXPECT_EQ(to_json_text(sorted_json(json::array({json{{"y", 1}, {"x", 2}}, 5}))), R"([{"x":2,"y":1},5])");
    EXPECT_EQ(to_json_text(sorted_json(json("text"))), R"("text")");
}

// Object equality depends on key order, so a comparison that ignores order goes through
// sorted_json.
TEST(JsonText, ObjectsCompareWithTheirOrder) {
    EXPECT_NE(json::parse(R"({"a":1,"b":2})"), json::parse(R"({"b":2,"a":1})"));
    EXPECT_EQ(sorted_json(json::parse(R"({"a":1,"b":2})")), sorted_json(json::parse(R"({"b":2,"a":1})")));
}

// Output follows the record's declared order: an empty optional becomes null, a std::map comes out
// in key order, and a held json keeps its own order. Reading ignores the text's order, so
// rewriting a read record restores the declared order.
TEST(JsonRecordWriting, MembersInDeclaredOrderMapsByNameValuesAsHeld) {
    Sample sample{"last", std::nullopt, {{"b", 2}, {"a", 1}}, json{{"y", 1}, {"x", 2}}};
    EXPECT_EQ(to_json_text(write_json_of(sample)),
              R"({"zeta":"last","middle":null,"alpha":{"a":1,"b":2},"held":{"y":1,"x":2}})");

    // What is read back is written in the same form, whatever order the text had.
    auto parsed = parse_json_tracking_duplicates(R"({"held":{"q":0},"alpha":{"z":1},"middle":7,"zeta":"z"})");
    ASSERT_TRUE(parsed);
    auto read = read_json_as<Sample>(*parsed);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(to_json_text(write_json_of(*read)), R"({"zeta":"z","middle":7,"alpha":{"z":1},"held":{"q":0}})");
}

}  // namespace
}  // namespace mivora
