#pragma once
// UTF-8 handling: text decoded from a byte stream that may cut a character between two reads (the
// terminals' output), cuts of valid text that never split a character, and Unicode white space.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mivora {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// Where the first invalid UTF-8 in `bytes` is: `valid_up_to` bytes are valid; `error_length` is the
// length of the invalid sequence there (1 to 3 bytes), or none when the bytes end inside a
// character that may still be completed.
struct Utf8Error {
    std::size_t valid_up_to = 0;
    std::optional<std::size_t> error_length;
};

// None when all of `bytes` is valid UTF-8.
std::optional<Utf8Error> find_utf8_error(std::string_view bytes);

// Moves the decodable front of `carry` into the returned text: valid characters as they are, an
// invalid sequence as one U+FFFD each. An incomplete character at the very end stays in `carry`
// (at most 3 bytes) for the next read.
std::string take_utf8_text(std::string& carry);

// All of `bytes` as text, every invalid sequence and an incomplete character at the end each
// replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The length of the longest prefix of the valid UTF-8 `text` that is at most `limit` bytes and
// ends on a character boundary.
std::size_t utf8_prefix_length(std::string_view text, std::size_t limit);

// `text` without Unicode white space (White_Space: U+0009–U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at either end. Only a character's exact
// UTF-8 form counts; an invalid byte is never white space.
std::string_view trim_unicode_space(std::string_view text);

// True when `text` holds a control character: U+0000–U+001F, U+007F or (in UTF-8) U+0080–U+009F.
// Tab, line feed and carriage return count only when `line_breaks_allowed` is false.
bool has_control_characters(std::string_view text, bool line_breaks_allowed = false);

// Appends the UTF-8 form of `cp` (a scalar value; the caller has checked it).
void append_utf8(std::string& out, char32_t cp);

inline bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace mivora
