#include "core/text_encodings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mivora {
namespace {

TEST(GbkDecoder, ReadsTwoByteFourByteAndMalformedSequencesAsTheStandardSays) {
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"abc", "abc"},
        {"\x80", "\u20AC"},                         // the single byte 0x80 is the euro sign
        {"\xC4\xE3\xBA\xC3", "\u4F60\u597D"},       // 你好
        {"\xA1\xA4", "\u00B7"},
        {"\x81\x30\x81\x30", "\u0080"},             // four-byte: the first range
        {"\x84\x31\xA4\x39", "\uFFFF"},
        {"\x90\x30\x81\x30", "\U00010000"},         // four-byte: beyond the BMP
        {"\x95\x32\x82\x36", "\U00020000"},
        {"\xE3\x32\x9A\x35", "\U0010FFFF"},
        {"\x84\x31\xA5\x30", "\uFFFD"},             // four-byte pointer with no code point
        {"\xFF", "\uFFFD"},
        {"\x81", "\uFFFD"},                         // cut off at the end
        {"\x81\x30", "\uFFFD"},
        {"\x81\x7F", "\uFFFD\x7F"},                 // the ASCII byte is read again
        {"\x81\x30\x41", "\uFFFD" "0A"},
        {"\x81\x30\x81\x41", "\uFFFD" "0\u4E04"},   // the third byte becomes a lead again
    };
    for (const auto& c : cases) EXPECT_EQ(decode_gbk(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

TEST(GbkEncoder, WritesTwoByteFormsAndRefusesWhatGbkCannotHold) {
    EXPECT_EQ(encode_gbk("a\u20AC\u4F60\u597D"), std::optional<std::string>("a\x80\xC4\xE3\xBA\xC3"));
    EXPECT_EQ(encode_gbk(""), std::optional<std::string>(""));
    EXPECT_FALSE(encode_gbk("ok \U0001F600"));  // emoji
    EXPECT_FALSE(encode_gbk("\u0080"));         // only a four-byte form exists
    EXPECT_FALSE(encode_gbk("\uE5E5"));
}

TEST(GbkEncoder, EveryEncodableCharacterOfTheIndexRoundTrips) {
    int checked = 0;
    for (std::uint32_t pointer = 0; pointer < 23940; ++pointer) {
        auto cp = gb18030_index_code_point(pointer);
        ASSERT_TRUE(cp) << pointer;
        std::string two{static_cast<char>(pointer / 190 + 0x81),
                        static_cast<char>(pointer % 190 + (pointer % 190 < 0x3F ? 0x40 : 0x41))};
        auto text = decode_gbk(two);
        auto back = encode_gbk(text);
        if (!back) continue;  // private-use or four-byte-only characters
        EXPECT_EQ(decode_gbk(*back), text) << pointer;
        ++checked;
    }
    EXPECT_GT(checked, 21000);
}

TEST(Utf16, DecodesPairsAndReplacesEveryMalformedUnit) {
    struct Case {
        std::string bytes;
        bool big_endian;
        std::string text;
    } cases[] = {
        {std::string("a\0b\0", 4), false, "ab"},
        {std::string("\0a\0b", 4), true, "ab"},
        {std::string("\x3D\xD8\x00\xDE", 4), false, "\U0001F600"},
        {std::string("\x00\xDC" "a\0", 4), false, "\uFFFDa"},     // lone trail DC00
        {std::string("\x00\xD8" "a\0", 4), false, "\uFFFDa"},     // lead without trail
        {std::string("\x00\xD8", 2), false, "\uFFFD"},             // lead at the end
        {std::string("a\0b", 3), false, "a\uFFFD"},                // odd length
    };
    for (const auto& c : cases) EXPECT_EQ(decode_utf16(c.bytes, c.big_endian), c.text) << testing::PrintToString(c.bytes);
}

TEST(Utf16, EncodesBothByteOrdersAndRoundTrips) {
    const std::string text = "x\u00E9\u4E2D\U0001F600";
    EXPECT_EQ(encode_utf16("a\U0001F600", false), std::string("a\0\x3D\xD8\x00\xDE", 6));
    EXPECT_EQ(encode_utf16("a", true), std::string("\0a", 2));
    for (bool be : {false, true}) EXPECT_EQ(decode_utf16(encode_utf16(text, be), be), text);
}

}  // namespace
}  // namespace mivora
