/*
 * Validates and repairs UTF-8 at the byte level. find_utf8_error is the single validator:
 * take_utf8_text and decode_utf8_lossy call it repeatedly, copy each valid stretch and write one
 * U+FFFD per reported invalid sequence. They differ only in what they do with a character cut off
 * at the end. Trimming rests on unicode_space_length, which recognises the exact byte form of each
 * White_Space character at the front of a view, and append_utf8 is the encoder the other text code
 * calls.
 */
#include "core/utf8_text.hpp"

namespace mivora {

namespace {

bool in_range(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

// The byte length of the white-space character that `text` starts with, or 0.
std::size_t unicode_space_length(std::string_view text) {
    if (text.empty()) return 0;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char c = b(0);
    if (c == ' ' || in_range(c, 0x09, 0x0D)) return 1;
    // C2 85 and C2 A0 are U+0085 and U+00A0.
    if (text.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    // Each size check comes before the bytes it reads, so a view shorter than a pattern returns 0.
    if (text.size() >= 3) {
        if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
        if (c == 0xE2 && b(1) == 0x80 && (in_range(b(2), 0x80, 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
            return 3;                                              // U+2000–U+200A, U+2028, U+2029, U+202F
        if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
        if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    }
    return 0;
}

}  // namespace

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = data[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The range of the second byte and the length of the whole sequence, by the lead byte.
        unsigned char second_low = 0x80;
        unsigned char second_high = 0xBF;
        std::size_t length = 0;
        if (in_range(lead, 0xC2, 0xDF)) {
            length = 2;
        } else if (lead == 0xE0) {
            length = 3;
            // A second byte of at least A0 after E0 keeps out overlong three-byte forms.
            second_low = 0xA0;
        } else if (in_range(lead, 0xE1, 0xEC) || in_range(lead, 0xEE, 0xEF)) {
            length = 3;
        } else if (lead == 0xED) {
            length = 3;
            // After ED, a second byte of at most 9F keeps out the surrogates U+D800–U+DFFF.
            second_high = 0x9F;
        } else if (lead == 0xF0) {
            length = 4;
            // A second byte of at least 90 after F0 keeps out overlong four-byte forms.
            second_low = 0x90;
        } else if (in_range(lead, 0xF1, 0xF3)) {
            length = 4;
        } else if (lead == 0xF4) {
            length = 4;
            // After F4, a second byte of at most 8F caps the code point at U+10FFFF.
            second_high = 0x8F;
        } else {
            // Stray continuation bytes, C0, C1 and F5..FF can never start a character, so each one
            // is a one-byte error.
            return Utf8Error{i, 1};
        }
        for (std::size_t k = 1; k < length; ++k) {
            // Running out of bytes while every byte so far fit means the character may still be
            // completed, as with E2 82 at the very end.
            if (i + k >= size) return Utf8Error{i, std::nullopt};
            const unsigned char byte = data[i + k];
            const bool ok = k == 1 ? in_range(byte, second_low, second_high) : is_utf8_continuation(byte);
            // The error covers the lead and the k - 1 bytes that fit, not the offending byte,
            // which callers then read as a possible lead: for E2 82 41, error_length is 2 and 41
            // comes next.
            if (!ok) return Utf8Error{i, k};
        }
        i += length;
    }
    return std::nullopt;
}

std::string take_utf8_text(std::string& carry) {
    std::string text;
    std::size_t start = 0;
    for (;;) {
        // Scanning from an offset leaves carry untouched until the end, instead of erasing its
        // front after every error.
        std::string_view rest(carry.data() + start, carry.size() - start);
        auto error = find_utf8_error(rest);
        if (!error) {
            text.append(rest);
            carry.clear();
            return text;
        }
        text.append(rest.substr(0, error->valid_up_to));
        if (!error->error_length) {
            // Only the incomplete tail, at most 3 bytes, is left for the next read to complete.
            carry.erase(0, start + error->valid_up_to);
            return text;
        }
        text.append(kReplacementCharacter);
        // Skips the valid part and the invalid sequence, then validates again from the byte after
        // them.
        start += error->valid_up_to + *error->error_length;
    }
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string text;
    for (;;) {
        auto error = find_utf8_error(bytes);
        if (!error) {
            text.append(bytes);
            return text;
        }
        text.append(bytes.substr(0, error->valid_up_to));
        text.append(kReplacementCharacter);
        // An incomplete character at the end counts as one error and ends the text, since no more
        // input follows.
        if (!error->error_length) return text;
        bytes.remove_prefix(error->valid_up_to + *error->error_length);
    }
}

std::size_t utf8_prefix_length(std::string_view text, std::size_t limit) {
    // A limit at or past the end keeps everything.
    if (limit >= text.size()) return text.size();
    std::size_t cut = limit;
    while (cut > 0 && is_utf8_continuation(static_cast<unsigned char>(text[cut]))) --cut;
    // The loop backs up over continuation bytes so the cut lands on a lead byte; for 61 C3 A9 with
    // limit 2, text[2] is a continuation, so the result is 1.
    return cut;
}

std::string_view trim_unicode_space(std::string_view text) {
    // The length of the white-space character that `text` ends with (each is at most 3 bytes).
    auto trailing_space_length = [](std::string_view t) -> std::size_t {
        // A suffix counts only when it is exactly one white-space character of that length; for a
        // view ending E3 80 80, lengths 1 and 2 fail and 3 matches.
        for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n)
            if (unicode_space_length(t.substr(t.size() - n)) == n) return n;
        return 0;
    };
    while (const std::size_t n = unicode_space_length(text)) text.remove_prefix(n);
    while (const std::size_t n = trailing_space_length(text)) text.remove_suffix(n);
    // Both loops strip repeatedly, so a mixed run such as a tab followed by U+3000 goes entirely.
    return text;
}

bool has_control_characters(std::string_view text, bool line_breaks_allowed) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Tab, LF and CR count as controls only when line breaks are disallowed; they never reach
        // the branches below.
        if (byte == '\t' || byte == '\n' || byte == '\r') {
            if (!line_breaks_allowed) return true;
        } else if (byte < 0x20 || byte == 0x7F) {
            return true;
        } else if (byte == 0xC2 && i + 1 < text.size()) {
            // U+0080–U+009F are C2 80 to C2 9F.
            const auto next = static_cast<unsigned char>(text[i + 1]);
            // Only C2 followed by 80..9F is a C1 control; bytes of other multi-byte characters are
            // all 0x80 or above and match none of the earlier branches.
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// Takes the 6-bit groups of cp from the top: U+20AC gives E2, then 0x80 | 0x02 = 82 and 0x80 |
// 0x2C = AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace mivora
