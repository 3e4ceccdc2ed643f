/*
 * Tests the UTF-8 helpers for terminal reads. take_utf8_text takes the decodable text out of a
 * carry buffer, leaving an incomplete trailing sequence for the next read and turning invalid
 * bytes into U+FFFD. decode_utf8_lossy decodes everything and ends a cut character with one
 * replacement. utf8_prefix_length cuts a byte limit back to a character boundary.
 */
#include "pty/utf8_text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace mivora {
namespace {

const std::string kFffd = std::string(kReplacementCharacter);

// Feeds the reads one after the other, as the reader does, and returns the text of each read.
std::vector<std::string> decode_reads(const std::vector<std::string>& reads, std::string* left = nullptr) {
    // Holds the bytes left over from earlier reads. Each read is appended before the take, so a
    // split character gets completed.
    std::string carry;
    std::vector<std::string> texts;
    for (const auto& r : reads) {
        carry += r;
        texts.push_back(take_utf8_text(carry));
    }
    if (left) *left = carry;
    return texts;
}

TEST(Utf8Text, CharactersCutBetweenReadsArriveWhole) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::string> texts;
        std::string left;
    };
    const std::vector<Case> cases = {
        {"two-byte split", {"a\xC3", "\xA9z"}, {"a", "\xC3\xA9z"}, ""},
        {"four-byte split three ways", {"\xF0\x9F", "\x98", "\x80!"}, {"", "", "\xF0\x9F\x98\x80!"}, ""},
        {"lone 0xFF keeps the text after it", {"x\xFFy"}, {"x" + kFffd + "y"}, ""},
        {"surrogate half is invalid", {"\xED\xA0\x80z"}, {kFffd + kFffd + kFffd + "z"}, ""},
        {"overlong form is invalid", {"\xC0\xAF"}, {kFffd + kFffd}, ""},
        {"truncated sequence then ASCII", {"\xE2\x82q"}, {kFffd + "q"}, ""},
        {"incomplete tail is carried", {"ok\xE2\x82"}, {"ok"}, "\xE2\x82"},
    };
    for (const auto& c : cases) {
        std::string left;
        EXPECT_EQ(decode_reads(c.reads, &left), c.texts) << c.name;
        EXPECT_EQ(left, c.left) << c.name;
    }
}

TEST(Utf8Text, LossyDecodingEndsACutCharacterWithOneReplacement) {
    EXPECT_EQ(decode_utf8_lossy("ab\xF0\x9F\x98"), "ab" + kFffd);
    EXPECT_EQ(decode_utf8_lossy("\xFF\xFE"), kFffd + kFffd);
    EXPECT_EQ(decode_utf8_lossy("plain"), "plain");
}

TEST(Utf8Text, PrefixesNeverEndInsideACharacter) {
    const std::string text = "ab\xE2\x82\xAC" "c";  // a b € c
    // € occupies bytes 2 to 4, so limits 3 and 4 fall back to 2, limit 5 takes it whole, and a
    // limit past the end gives the text's size.
    EXPECT_EQ(utf8_prefix_length(text, 2), 2u);
    EXPECT_EQ(utf8_prefix_length(text, 3), 2u);
    EXPECT_EQ(utf8_prefix_length(text, 4), 2u);
    EXPECT_EQ(utf8_prefix_length(text, 5), 5u);
    EXPECT_EQ(utf8_prefix_length(text, 100), text.size());
}

}  // namespace
}  // namespace mivora
