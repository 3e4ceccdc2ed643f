/*
 * Implements the sink's appends; encode_bounded_json runs the same emit twice, once measuring and
 * once writing, so both passes must append identical bytes and the final text is exactly the
 * measured size. append enforces the limit, append_string validates UTF-8 and escapes ASCII
 * control, quote and backslash bytes, and append_value walks a json value recursively. Any failed
 * append or refuse sets failed_, which makes every later append return false.
 */
#include "features/recovery/bounded_json.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace mivora {

namespace {

// Length of the well-formed UTF-8 sequence starting at `i`, or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // Lead bytes C0, C1 and F5..FF are rejected here because they can only start overlong or
    // out-of-range sequences.
    if (b0 < 0x80) return 1;
    std::size_t len;
    std::uint32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is invalid.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // E0 80 80 decodes to 0 (overlong) and ED A0 80 to D800 (a surrogate); both return 0.
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
    return len;
}

}  // namespace

bool BoundedJsonSink::append(std::string_view text) {
    if (failed_) return false;
    // Written as limit_ - size_ so it cannot overflow; size_ never exceeds limit_. With limit 10,
    // size 8 and 3 bytes, 3 > 2 fails.
    if (text.size() > limit_ - size_) {
        failed_ = true;
        return false;
    }
    size_ += text.size();
    if (!measure_only_) text_.append(text);
    return true;
}

bool BoundedJsonSink::append_string(std::string_view s) {
    if (!append_char('"')) return false;
    // Unescaped bytes are copied in one append per run rather than byte by byte.
    std::size_t run = 0;  // start of the bytes not yet written
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Valid multibyte sequences are copied verbatim, never escaped.
        if (c >= 0x80) {
            const std::size_t len = utf8_sequence_length(s, i);
            if (len == 0) {
                refuse();
                return false;
            }
            i += len;
            continue;
        }
        // Printable ASCII passes through, including 0x7F.
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        // Flushes the pending run before writing the escape.
        if (!append(s.substr(run, i - run))) return false;
        char escape[7];
        std::string_view short_form;
        switch (c) {
            case '"': short_form = "\\\""; break;
            case '\\': short_form = "\\\\"; break;
            case '\b': short_form = "\\b"; break;
            case '\t': short_form = "\\t"; break;
            case '\n': short_form = "\\n"; break;
            case '\f': short_form = "\\f"; break;
            case '\r': short_form = "\\r"; break;
            default: {
                static constexpr char digits[] = "0123456789abcdef";
                escape[0] = '\\';
                escape[1] = 'u';
                escape[2] = '0';
                escape[3] = '0';
                escape[4] = digits[c >> 4];
                escape[5] = digits[c & 0xF];
                short_form = std::string_view(escape, 6);
            }
        }
        if (!append(short_form)) return false;
        ++i;
        run = i;
    }
    // Flushes the run after the last escape.
    if (!append(s.substr(run))) return false;
    return append_char('"');
}

bool BoundedJsonSink::append_value(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return append("null");
        case json::value_t::boolean: return append(value.get<bool>() ? "true" : "false");
        case json::value_t::number_integer: return append(fmt::format("{}", value.get<std::int64_t>()));
        case json::value_t::number_unsigned: return append(fmt::format("{}", value.get<std::uint64_t>()));
        case json::value_t::number_float: return append(value.dump());
        case json::value_t::string: return append_string(value.get_ref<const std::string&>());
        case json::value_t::array: {
            if (!append_char('[')) return false;
            bool first = true;
            for (const auto& element : value) {
                if (!first && !append_char(',')) return false;
                first = false;
                if (!append_value(element)) return false;
            }
            return append_char(']');
        }
        case json::value_t::object: {
            if (!append_char('{')) return false;
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                // A member with this key is left out of the output, and the comma logic skips it.
                if (it.key() == kDuplicateKeysMember) continue;
                if (!first && !append_char(',')) return false;
                first = false;
                if (!append_string(it.key()) || !append_char(':') || !append_value(it.value())) return false;
            }
            return append_char('}');
        }
        // Any other value type refuses the document.
        default:
            refuse();
            return false;
    }
}

std::optional<std::string> encode_json_within(const json& value, std::size_t limit) {
    // The return value is ignored; the sink's failed flag tells encode_bounded_json whether to
    // give up.
    return encode_bounded_json(limit, [&](BoundedJsonSink& sink) { sink.append_value(value); });
}

}  // namespace mivora
