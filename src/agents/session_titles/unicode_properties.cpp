/*
 * Converts between UTF-8 and code points and answers character questions through ICU. decode_utf8
 * and encode_utf8 each turn what they cannot represent into U+FFFD. The code-point to_lower is
 * built on the UTF-8 one by a round trip through both.
 */
#include "agents/session_titles/unicode_properties.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <limits>

namespace mivora::unicode {

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    // Each code point takes at least one byte, so the byte count is an upper bound on the output
    // length.
    out.reserve(text.size());
    // ICU's walk takes 32-bit offsets; longer texts are decoded in slices that end on a boundary.
    while (!text.empty()) {
        const auto limit = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() - 4);
        std::size_t take = text.size() <= limit ? text.size() : limit;
        while (take < text.size() && take > 0 && (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80) --take;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        const auto length = static_cast<std::int32_t>(take);
        std::int32_t i = 0;
        while (i < length) {
            UChar32 c;
            U8_NEXT(bytes, i, length, c);
            // U8_NEXT gives a negative value for an ill-formed sequence and moves past it, so each
            // bad sequence yields one U+FFFD.
            out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
        }
        text.remove_prefix(take);
    }
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        // U8_APPEND_UNSAFE assumes a valid scalar value, so surrogates and values above U+10FFFF
        // are replaced first.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = U'\uFFFD';
        std::uint8_t bytes[U8_MAX_LENGTH];
        std::int32_t length = 0;
        U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(c));
        out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    }
    return out;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_alphanumeric(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string to_lower(std::string_view text) {
    bool ascii = true;
    // For all-ASCII input the full lowercase mapping changes only A to Z, so ICU is skipped.
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    std::string out;
    if (ascii) {
        out.assign(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString wide = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    wide.toLower(icu::Locale::getRoot());
    wide.toUTF8String(out);
    return out;
}

// Code points that encode_utf8 replaces come back as U+FFFD.
std::u32string to_lower(std::u32string_view text) { return decode_utf8(to_lower(encode_utf8(text))); }

}  // namespace mivora::unicode
