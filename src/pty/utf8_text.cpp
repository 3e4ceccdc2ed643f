/*
 * Validates and decodes UTF-8 for terminal text. find_utf8_error scans for the first byte that
 * breaks a well-formed sequence, and the other functions loop on it. take_utf8_text turns a buffer
 * into text while keeping an unfinished trailing sequence. decode_utf8_lossy replaces every fault,
 * including a cut-off end. utf8_prefix_length cuts text on a character boundary.
 */
#include "pty/utf8_text.hpp"

namespace mivora {

namespace {

bool in_range(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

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
        // The narrowed second-byte ranges refuse overlong forms for E0 and F0, surrogates for ED,
        // and anything above U+10FFFF for F4. C0, C1 and F5 to FF are never accepted as lead
        // bytes.
        unsigned char second_high = 0xBF;
        std::size_t length = 0;
        if (in_range(lead, 0xC2, 0xDF)) {
            length = 2;
        } else if (lead == 0xE0) {
            length = 3;
            second_low = 0xA0;
        } else if (in_range(lead, 0xE1, 0xEC) || in_range(lead, 0xEE, 0xEF)) {
            length = 3;
        } else if (lead == 0xED) {
            length = 3;
            second_high = 0x9F;
        } else if (lead == 0xF0) {
            length = 4;
            second_low = 0x90;
        } else if (in_range(lead, 0xF1, 0xF3)) {
            length = 4;
        } else if (lead == 0xF4) {
            length = 4;
            second_high = 0x8F;
        } else {
            return Utf8Error{i, 1};
        }
        for (std::size_t k = 1; k < length; ++k) {
            // A sequence cut off by the end of input has no error length, so callers can tell it
            // from a bad byte: for "ab\xE2\x82" the result is offset 2 with no length.
            if (i + k >= size) return Utf8Error{i, std::nullopt};
            const unsigned char byte = data[i + k];
            const bool ok = k == 1 ? in_range(byte, second_low, second_high) : is_utf8_continuation(byte);
            // The error length k counts only the bytes before the bad one, and the bad byte is
            // then rescanned as a possible lead. For example, "\xE0\x80" gives length 1, and 0x80
            // then fails on its own.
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
        std::string_view rest(carry.data() + start, carry.size() - start);
        auto error = find_utf8_error(rest);
        if (!error) {
            text.append(rest);
            carry.clear();
            return text;
        }
        text.append(rest.substr(0, error->valid_up_to));
        if (!error->error_length) {
            // Only the unfinished tail stays in carry, to be completed by the bytes of the next
            // call.
            carry.erase(0, start + error->valid_up_to);
            return text;
        }
        text.append(kReplacementCharacter);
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
        if (!error->error_length) return text;
        bytes.remove_prefix(error->valid_up_to + *error->error_length);
    }
}

std::size_t utf8_prefix_length(std::string_view text, std::size_t limit) {
    if (limit >= text.size()) return text.size();
    // Backs up over continuation bytes. For "é" (C3 A9) with limit 1, byte 1 is a continuation, so
    // the cut is 0.
    std::size_t cut = limit;
    while (cut > 0 && is_utf8_continuation(static_cast<unsigned char>(text[cut]))) --cut;
    return cut;
}

}  // namespace mivora
