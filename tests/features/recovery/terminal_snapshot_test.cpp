// The terminal snapshot record: what its reader admits, the range check, and the exact bytes of its
// written form (which the stores' size limits measure).
#include "features/recovery/terminal_snapshot.hpp"

#include <gtest/gtest.h>

#include "features/recovery/bounded_json.hpp"

namespace mivora::testing {
namespace {

// Checks the terminal snapshot record on its own. JsonCodec reads it from an object or a
// seven-element array and reports field-level errors, and a separate range check decides which
// sizes and versions are supported. encode_terminal_snapshot writes a fixed byte form under a byte
// limit, and decode_terminal_snapshot reads that form back. parsed runs text through the
// duplicate-tracking parser so duplicate keys survive to the reader's check, and sized builds a
// one-character record of a chosen size. The last test holds encode_json_within to the library's
// own compact dump.
json parsed(std::string_view text) {
    auto value = parse_json_tracking_duplicates(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : json();
}

RunnerOutputSnapshot sized(std::uint16_t cols, std::uint16_t rows) {
    RunnerOutputSnapshot s;
    s.data = "x";
    s.cols = cols;
    s.rows = rows;
    return s;
}

TEST(TerminalSnapshotRecord, AcceptedForms) {
    struct Case {
        std::string text;
        RunnerOutputSnapshot expected;
    };
    // The fields in order are version, data, cols, rows, viewportY, scrollback and selection; the
    // selection's are startColumn, startRow, endColumn and endRow.
    RunnerOutputSnapshot full{1, "screen", 80, 24, 7, 100, RunnerOutputSelection{1, 2, 3, 4}};
    RunnerOutputSnapshot bare{1, "screen", 80, 24, 7, std::nullopt, std::nullopt};
    const std::vector<Case> cases = {
        {R"({"version":1,"data":"screen","cols":80,"rows":24,"viewportY":7,"scrollback":100,
             "selection":{"startColumn":1,"startRow":2,"endColumn":3,"endRow":4}})",
         full},
        {R"({"version":1,"data":"screen","cols":80,"rows":24,"viewportY":7})", bare},
        {R"({"version":1,"data":"screen","cols":80,"rows":24,"viewportY":7,"scrollback":null,"selection":null})", bare},
        {R"([1,"screen",80,24,7,100,[1,2,3,4]])", full},
        {R"([1,"screen",80,24,7,null,null])", bare},
        // Range problems are the check's business, not the reader's.
        {R"({"version":2,"data":"","cols":1,"rows":0,"viewportY":0})", RunnerOutputSnapshot{2, "", 1, 0, 0, {}, {}}},
    };
    for (const auto& c : cases) {
        // A failed parse yields a null json, which the reader then refuses, so the failure shows
        // in both expectations.
        auto read = JsonCodec<RunnerOutputSnapshot>::read(parsed(c.text));
        ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
        EXPECT_EQ(*read, c.expected) << c.text;
    }
}

TEST(TerminalSnapshotRecord, RefusedForms) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string keys = "`version`, `data`, `cols`, `rows`, `viewportY`, `scrollback`, `selection`";
    // 70000 is past the u16 maximum of 65535, and 256 is past the u8 maximum of 255. The array
    // form must have exactly seven elements, and a selection array exactly four.
    const std::vector<Case> cases = {
        {R"({"version":1,"data":"","cols":80,"rows":24,"viewportY":0,"theme":"dark"})",
         "unknown field `theme`, expected one of " + keys},
        {R"({"version":1,"data":"","cols":80,"rows":24,"viewportY":0,
             "selection":{"startColumn":1,"startRow":2,"endColumn":3,"endRow":4,"mode":1}})",
         "unknown field `mode`, expected one of `startColumn`, `startRow`, `endColumn`, `endRow`"},
        {R"({"version":1,"data":"","cols":80,"rows":24,"viewportY":0,"cols":81})", "duplicate field `cols`"},
        {R"({"version":1,"data":"","cols":80,"rows":24,"viewportY":null})", "invalid type: null, expected u32"},
        {R"({"version":1,"cols":80,"rows":24,"viewportY":0})", "missing field `data`"},
        {R"({"version":1,"data":"","cols":70000,"rows":24,"viewportY":0})",
         "invalid value: integer `70000`, expected u16"},
        {R"({"version":256,"data":"","cols":80,"rows":24,"viewportY":0})", "invalid value: integer `256`, expected u8"},
        {R"({"version":1,"data":"","cols":80,"rows":24,"viewportY":0,"selection":{"startColumn":1}})",
         "missing field `startRow`"},
        {R"([1,"",80,24,0,null])", "invalid length 6, expected struct RunnerOutputSnapshot with 7 elements"},
        {R"([1,"",80,24,0,null,[1,2,3]])", "invalid length 3, expected struct RunnerOutputSelection with 4 elements"},
        {R"("snapshot")", "invalid type: string \"snapshot\", expected struct RunnerOutputSnapshot"},
    };
    for (const auto& c : cases) {
        auto read = JsonCodec<RunnerOutputSnapshot>::read(parsed(c.text));
        ASSERT_FALSE(read.has_value()) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
}

TEST(TerminalSnapshotRecord, RangeCheck) {
    struct Case {
        RunnerOutputSnapshot snapshot;
        bool supported;
    };
    auto with_scrollback = [](std::uint32_t lines) {
        auto s = sized(80, 24);
        s.scrollback = lines;
        return s;
    };
    auto with_version = [](std::uint8_t version) {
        auto s = sized(80, 24);
        s.version = version;
        return s;
    };
    // Columns run from 2 to 4096 and rows from 1 to 4096. The cases also fit a cap on cols × rows:
    // 4096×256 = 1,048,576 cells is accepted, and so is 256×4096, but 4096×257 = 1,052,672 is
    // refused. Scrollback stops at 50,000, and only version 1 passes.
    const std::vector<Case> cases = {
        {sized(2, 1), true},         {sized(1, 24), false},          {sized(80, 0), false},
        {sized(4096, 256), true},    {sized(4096, 257), false},      {sized(256, 4096), true},
        {sized(4097, 1), false},     {sized(2, 4097), false},        {with_scrollback(50'000), true},
        {with_scrollback(50'001), false}, {with_version(2), false}, {with_version(0), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_supported_terminal_snapshot(c.snapshot), c.supported)
            << c.snapshot.cols << "x" << c.snapshot.rows << " v" << int(c.snapshot.version);
        // The two checks must agree, and validate_terminal_snapshot reports a refusal with the
        // RUNNER_OUTPUT_INVALID code.
        auto checked = validate_terminal_snapshot(c.snapshot);
        EXPECT_EQ(checked.has_value(), c.supported);
        if (!checked) {
            EXPECT_EQ(checked.error(), "RUNNER_OUTPUT_INVALID:unsupported version or terminal dimensions");
        }
    }
}

TEST(TerminalSnapshotRecord, WrittenFormHasFixedKeyOrderAndMinimalEscapes) {
    // The data mixes characters with short escapes, other control bytes, DEL, a slash and
    // multi-byte UTF-8.
    RunnerOutputSnapshot full{1, "a\"b\\c\b\t\n\f\r\x01\x1f\x7f/é😀", 120, 40, 3, 900, RunnerOutputSelection{0, 5, 9, 6}};
    EXPECT_EQ(*encode_terminal_snapshot(full, 1 << 20),
              "{\"version\":1,\"data\":\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/é😀\",\"cols\":120,\"rows\":40,"
              "\"viewportY\":3,\"scrollback\":900,\"selection\":{\"startColumn\":0,\"startRow\":5,\"endColumn\":9,"
              "\"endRow\":6}}");

    RunnerOutputSnapshot bare{1, "", 80, 24, 0, std::nullopt, std::nullopt};
    // An absent scrollback is left out, but an absent selection is written as null.
    EXPECT_EQ(*encode_terminal_snapshot(bare, 1 << 20),
              R"({"version":1,"data":"","cols":80,"rows":24,"viewportY":0,"selection":null})");

    // The written form reads back as the same record.
    auto back = decode_terminal_snapshot(*encode_terminal_snapshot(full, 1 << 20));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, full);
}

TEST(TerminalSnapshotRecord, EncodingLimitIsInclusive) {
    RunnerOutputSnapshot s{1, std::string(1000, 'q'), 80, 24, 0, std::nullopt, std::nullopt};
    // The second argument is the byte limit; 1 << 20 is roomy enough here to measure the full
    // length.
    const std::size_t length = encode_terminal_snapshot(s, 1 << 20)->size();
    // Exactly the written length is allowed; one byte less is refused.
    EXPECT_TRUE(encode_terminal_snapshot(s, length).has_value());
    EXPECT_FALSE(encode_terminal_snapshot(s, length - 1).has_value());
    // Escapes count at their written length.
    s.data = std::string(10, '\x01');
    EXPECT_EQ(encode_terminal_snapshot(s, 1 << 20)->size(), length - 1000 + 60);
}

TEST(TerminalSnapshotRecord, InvalidUtf8IsNotWritten) {
    // Each string is a byte sequence that is not well-formed UTF-8.
    for (std::string bad : {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
        RunnerOutputSnapshot s{1, "ok" + bad, 80, 24, 0, std::nullopt, std::nullopt};
        // The encoder refuses these records outright rather than escaping or replacing the bytes.
        EXPECT_FALSE(encode_terminal_snapshot(s, 1 << 20).has_value());
    }
}

TEST(TerminalSnapshotRecord, DecodeRefusesTrailingTextAndDeepNesting) {
    const std::string good = R"({"version":1,"data":"","cols":80,"rows":24,"viewportY":0})";
    // Trailing white space is allowed, but other trailing text, including a second record, is not.
    EXPECT_TRUE(decode_terminal_snapshot(good + " \n\t").has_value());
    EXPECT_FALSE(decode_terminal_snapshot(good + "x").has_value());
    EXPECT_FALSE(decode_terminal_snapshot(good + good).has_value());
    // 200 levels of nesting are refused.
    EXPECT_FALSE(decode_terminal_snapshot(std::string(200, '[') + std::string(200, ']')).has_value());
}

TEST(BoundedJson, MatchesCompactDumpAndStopsAtTheLimit) {
    // The value covers the extreme 64-bit integers, floats, escaped characters and empty
    // containers, with object keys out of alphabetical order.
    const json value = parsed(R"({"b":[1,-2,18446744073709551615,-9223372036854775808,2.5,1e300,0.1],
        "a":{"nested":{"t":true,"f":false,"n":null}},"s":"line\nq\"\u0000\u007f\u00e9\ud83d\ude00","e":{},"l":[]})");
    const std::string expected = value.dump();
    auto text = encode_json_within(value, 1 << 20);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, expected);
    // The limit is inclusive here too: the exact size passes and one byte less fails.
    EXPECT_EQ(encode_json_within(value, expected.size()), expected);
    EXPECT_FALSE(encode_json_within(value, expected.size() - 1).has_value());
}

}  // namespace
}  // namespace mivora::testing
