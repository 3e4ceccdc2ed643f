#include "core/utf8_text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace mivora {
namespace {

const std::string kFffd = std::string(kReplacementCharacter);

// Feeds the reads one after the other, as the reader does, and returns the text of each read.
std::vector<std::string> decode_reads(const std::vector<std::string>& reads, std::string* left = nullptr) {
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
    EXPECT_EQ(utf8_prefix_length(text, 2), 2u);
    EXPECT_EQ(utf8_prefix_length(text, 3), 2u);
    EXPECT_EQ(utf8_prefix_length(text, 4), 2u);
    EXPECT_EQ(utf8_prefix_length(text, 5), 5u);
    EXPECT_EQ(utf8_prefix_length(text, 100), text.size());
}

TEST(UnicodeTrim, TrimsWhiteSpaceOnlyAtTheEnds) {
    const std::pair<std::string, std::string> cases[] = {
        {"  a b  ", "a b"},
        {"\t\n\v\f\r x \r\n", "x"},
        {"\u3000\u00a0\u2003/p\u2003q\u2029", "/p\u2003q"},
        {"\u0085\u1680\u2000\u200a\u2028\u202f\u205f x \u3000\u0085", "x"},
        {"\u200b/zero-width stays\u200b", "\u200b/zero-width stays\u200b"},
        {"\ufeffbyte-order mark stays", "\ufeffbyte-order mark stays"},
        {"   ", ""},
        {"", ""},
        {"\xff /bad byte", "\xff /bad byte"},
        // Invalid bytes are never white space, even where a space character's bytes would follow.
        {"\x85 lone continuation\x85", "\x85 lone continuation\x85"},
        {"\xc0\xa0overlong space\xc0\xa0", "\xc0\xa0overlong space\xc0\xa0"},
        {"cut \xe3\x80", "cut \xe3\x80"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_space(in), out) << in;
}

}  // namespace
}  // namespace mivora
