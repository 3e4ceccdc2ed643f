#pragma once
// The Unicode character data that title text needs, from ICU: White_Space, Alphabetic and the
// numeric categories, and the full lowercase mapping. Text is UTF-8 at the edges and code points
// inside.
#include <string>
#include <string_view>

namespace mivora::unicode {

// Every code point of `text`; an invalid sequence becomes one U+FFFD.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);

// The White_Space property.
bool is_white_space(char32_t c);
// Alphabetic, or a number (general categories Nd, Nl and No).
bool is_alphanumeric(char32_t c);

// The full lowercase mapping, without language-specific rules ("İ" becomes "i̇", not "i").
std::string to_lower(std::string_view text);
std::u32string to_lower(std::u32string_view text);

}  // namespace mivora::unicode
