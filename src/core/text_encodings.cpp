/*
 * Converts between UTF-8 and GBK or UTF-16 bytes with byte-at-a-time state machines. decode_gbk
 * keeps up to three pending bytes (first, second, third) and looks up complete sequences in one of
 * two places: the two-byte index through gb18030_index_code_point, or the range tables through
 * ranges_code_point for four-byte sequences. encode_gbk walks its input with next_code_point and
 * maps each code point back to a byte pair through encoder_table, a reverse index built on first
 * use and shared by every later call. The UTF-16 pair combines or splits surrogates and writes
 * each 16-bit unit in the byte order the caller picks.
 */
#include "core/text_encodings.hpp"
#include "core/utf8_text.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

namespace mivora {

namespace gb18030_data {
// The two-byte index, one code point per pointer; 0 marks a pointer with no character, both for
// the decoder lookup and for the encoder table build.
extern const std::uint16_t kIndex[23940];
// Start pointer of each four-byte range, ascending as std::upper_bound requires; the entry of
// kRangeCodePoints at the same position is the code point of that start, and kRangeCount is the
// length of both.
extern const std::uint32_t kRangePointers[];
extern const std::uint32_t kRangeCodePoints[];
extern const unsigned kRangeCount;
}  // namespace gb18030_data

namespace {

// Must equal the length of kIndex; the decoder's bounds check and the encoder's table build both
// stop here.
constexpr std::uint32_t kIndexSize = 23940;

constexpr char32_t kReplacement = 0xFFFD;

// Next code point of valid UTF-8 (the encoders' input); a malformed byte reads as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    // Continuation bits of the byte k places on; a position past the end reads as 0 instead of
    // indexing out of range.
    auto cont = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) & 0x3F : 0; };
    if (b < 0x80) {
        i += 1;
        return b;
    }
    // Each multi-byte branch also needs the whole sequence inside the string; a lead too near the
    // end falls through to U+FFFD and advances one byte.
    if ((b & 0xE0) == 0xC0 && i + 1 < s.size()) {
        char32_t cp = ((b & 0x1F) << 6) | cont(1);
        i += 2;
        return cp;
    }
    if ((b & 0xF0) == 0xE0 && i + 2 < s.size()) {
        // For E2 82 AC: (2 << 12) | (2 << 6) | 0x2C = U+20AC.
        char32_t cp = ((b & 0x0F) << 12) | (cont(1) << 6) | cont(2);
        i += 3;
        return cp;
    }
    if ((b & 0xF8) == 0xF0 && i + 3 < s.size()) {
        char32_t cp = ((b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
        i += 4;
        return cp;
    }
    i += 1;
    return kReplacement;
}

// The standard's "index gb18030 ranges code point".
std::optional<char32_t> ranges_code_point(std::uint32_t pointer) {
    // Pointers between the BMP ranges and the supplementary block, and pointers past that block,
    // have no code point.
    if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return std::nullopt;
    // The supplementary block is contiguous: pointer 189000 maps to U+10000 and 1237575 to
    // U+10FFFF.
    if (pointer >= 189000) return static_cast<char32_t>(0x10000 + pointer - 189000);
    // This one pointer is answered before the range search, so the tables are never consulted for
    // it.
    if (pointer == 7457) return static_cast<char32_t>(0xE7C7);
    const auto* begin = gb18030_data::kRangePointers;
    const auto* end = begin + gb18030_data::kRangeCount;
    // upper_bound returns the first range that starts after pointer, so the entry just before it
    // is the range containing pointer; the distance from that range's start is added to its first
    // code point.
    const auto* it = std::upper_bound(begin, end, pointer);
    // A pointer below the first range start belongs to no range.
    if (it == begin) return std::nullopt;
    auto k = static_cast<std::size_t>(it - begin - 1);
    return static_cast<char32_t>(gb18030_data::kRangeCodePoints[k] + (pointer - gb18030_data::kRangePointers[k]));
}

// Code point -> first two-byte pointer, for the encoder (built once).
const std::vector<std::uint16_t>& encoder_table() {
    // Built once on first call; initialisation of a function-local static is thread-safe since
    // C++11, so concurrent encoders share the one table.
    static const std::vector<std::uint16_t> table = [] {
        // One entry per BMP code point; 0xFFFF means no two-byte form, which cannot collide
        // because real pointers stay below 23940.
        std::vector<std::uint16_t> t(0x10000, 0xFFFF);
        for (std::uint32_t p = 0; p < kIndexSize; ++p) {
            auto cp = gb18030_data::kIndex[p];
            // When a code point appears at several pointers only the lowest is kept, so encoding
            // uses its first occurrence in the index.
            if (cp != 0 && t[cp] == 0xFFFF) t[cp] = static_cast<std::uint16_t>(p);
        }
        return t;
    }();
    return table;
}

}  // namespace

std::optional<char32_t> gb18030_index_code_point(std::uint32_t pointer) {
    // A 0 entry is an unassigned pointer, so U+0000 can never come from this lookup.
    if (pointer >= kIndexSize || gb18030_data::kIndex[pointer] == 0) return std::nullopt;
    return static_cast<char32_t>(gb18030_data::kIndex[pointer]);
}

std::string decode_gbk(std::string_view bytes) {
    std::string out;
    // Leaves room for the usual growth: a two-byte sequence becomes at most three UTF-8 bytes.
    out.reserve(bytes.size() + bytes.size() / 2);
    // Pending bytes of an unfinished sequence, 0 meaning unset; this works because no accepted
    // value (0x81..0xFE or 0x30..0x39) is 0.
    unsigned first = 0, second = 0, third = 0;
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (true) {
        if (i >= n) {
            // Input that ends inside a sequence yields a single U+FFFD however many bytes were
            // pending.
            if (first != 0 || second != 0 || third != 0) append_utf8(out, kReplacement);
            break;
        }
        unsigned byte = static_cast<unsigned char>(bytes[i]);
        if (third != 0) {
            if (byte < 0x30 || byte > 0x39) {
                // Error; the second and third bytes and this one are read again.
                append_utf8(out, kReplacement);
                unsigned pending_second = second, pending_third = third;
                first = second = third = 0;
                // Prepend: second, third, then this byte. Emulate by re-reading from a small buffer.
                std::array<unsigned, 2> again{pending_second, pending_third};
                for (unsigned b : again) {
                    // Each re-read byte starts with no state: second is 0x30..0x39 (ASCII) and
                    // third is 0x81..0xFE (a lead).
                    if (b < 0x80) {
                        append_utf8(out, b);
                    } else {
                        first = b;
                    }
                }
                continue;  // `byte` is read again with `first` set to the third byte.
            }
            // For 90 30 81 30: ((15 * 10 + 0) * 126 + 0) * 10 + 0 = 189000, which
            // ranges_code_point maps to U+10000; E3 32 9A 35 gives 1237575, U+10FFFF.
            std::uint32_t pointer = (((first - 0x81) * 10 + second - 0x30) * 126 + third - 0x81) * 10 + byte - 0x30;
            auto cp = ranges_code_point(pointer);
            first = second = third = 0;
            // A well-formed four-byte sequence whose pointer has no code point still becomes one
            // U+FFFD, and all four bytes are consumed.
            append_utf8(out, cp ? *cp : kReplacement);
            ++i;
            continue;
        }
        if (second != 0) {
            // A digit second byte followed by a byte in the lead range makes that byte the third
            // of a four-byte sequence.
            if (byte >= 0x81 && byte <= 0xFE) {
                third = byte;
                ++i;
                continue;
            }
            // Error; second and this byte are read again.
            append_utf8(out, kReplacement);
            unsigned b = second;
            first = second = 0;
            append_utf8(out, b);  // second is 0x30..0x39
            continue;
        }
        if (first != 0) {
            // A digit after a lead begins a four-byte sequence rather than completing a two-byte
            // one.
            if (byte >= 0x30 && byte <= 0x39) {
                second = byte;
                ++i;
                continue;
            }
            unsigned lead = first;
            first = 0;
            std::optional<char32_t> cp;
            if ((byte >= 0x40 && byte <= 0x7E) || (byte >= 0x80 && byte <= 0xFE)) {
                // Trail bytes skip 0x7F: 0x40..0x7E count from 0 and 0x80..0xFE from 63. For 81 40
                // the pointer is 0; for 82 80 it is 190 + 63 = 253.
                unsigned offset = byte < 0x7F ? 0x40 : 0x41;
                cp = gb18030_index_code_point((lead - 0x81) * 190 + (byte - offset));
            }
            if (cp) {
                append_utf8(out, *cp);
                ++i;
                continue;
            }
            append_utf8(out, kReplacement);
            if (byte < 0x80) {
                // An ASCII byte is read again (emitted as itself below).
                continue;
            }
            // A non-ASCII trail is consumed together with the lead into the single U+FFFD.
            ++i;
            continue;
        }
        // With nothing pending, ASCII passes through, 0x80 is the euro sign, 0xFF is never a lead,
        // and 0x81..0xFE starts a sequence.
        if (byte < 0x80) {
            out.push_back(static_cast<char>(byte));
        } else if (byte == 0x80) {
            append_utf8(out, 0x20AC);
        } else if (byte == 0xFF) {
            append_utf8(out, kReplacement);
        } else {
            first = byte;
        }
        ++i;
    }
    return out;
}

std::optional<std::string> encode_gbk(std::string_view utf8) {
    const auto& table = encoder_table();
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        // next_code_point always advances i by at least one byte, so the loop ends.
        char32_t cp = next_code_point(utf8, i);
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
            continue;
        }
        // U+E5E5 is refused before the table is consulted, whatever pointer it has there.
        if (cp == 0xE5E5) return std::nullopt;
        // The euro sign takes the single byte 0x80 instead of a two-byte pointer.
        if (cp == 0x20AC) {
            out.push_back(static_cast<char>(0x80));
            continue;
        }
        // Nothing beyond the BMP has a two-byte form, and the table covers only U+0000..U+FFFF.
        if (cp >= 0x10000) return std::nullopt;
        auto pointer = table[cp];
        if (pointer == 0xFFFF) return std::nullopt;
        // Inverse of the decoder's formula: 190 trails per lead, with trails 0..62 mapping to
        // 0x40..0x7E and 63..189 to 0x80..0xFE, skipping 0x7F. Pointer 253 gives lead 0x82 and
        // trail 63 + 0x41 = 0x80.
        unsigned lead = pointer / 190 + 0x81;
        unsigned trail = pointer % 190;
        unsigned offset = trail < 0x3F ? 0x40 : 0x41;
        out.push_back(static_cast<char>(lead));
        out.push_back(static_cast<char>(trail + offset));
    }
    return out;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    // Holds a high surrogate until the next unit shows whether it is paired.
    std::optional<unsigned> lead_surrogate;
    std::size_t i = 0;
    // Steps in whole two-byte units, so an odd last byte is never read as part of a unit.
    for (; i + 1 < bytes.size(); i += 2) {
        auto b0 = static_cast<unsigned char>(bytes[i]);
        auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        unsigned unit = big_endian ? (b0 << 8) | b1 : (b1 << 8) | b0;
        if (lead_surrogate) {
            unsigned lead = *lead_surrogate;
            lead_surrogate.reset();
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
                append_utf8(out, static_cast<char32_t>(0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00)));
                continue;
            }
            // The lead stands alone; this unit is read again.
            append_utf8(out, kReplacement);
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead_surrogate = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            // A low surrogate without a high one before it becomes one U+FFFD.
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, unit);
        }
    }
    // An odd last byte or a lead surrogate at the end: one U+FFFD.
    if (lead_surrogate || i < bytes.size()) append_utf8(out, kReplacement);
    return out;
}

std::string encode_utf16(std::string_view utf8, bool big_endian) {
    std::string out;
    out.reserve(utf8.size() * 2);
    // Writes one 16-bit unit, high byte first only for big-endian.
    auto put = [&](unsigned unit) {
        char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xFF);
        if (big_endian) {
            out.push_back(hi);
            out.push_back(lo);
        } else {
            out.push_back(lo);
            out.push_back(hi);
        }
    };
    std::size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp = next_code_point(utf8, i);
        // For U+1F600 the offset is 0xF600, so the units are 0xD800 + 0x3D = D83D and 0xDC00 +
        // 0x200 = DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            // Each BMP code point is one unit, including U+FFFD that next_code_point returns for a
            // malformed byte.
            put(cp);
        }
    }
    return out;
}

}  // namespace mivora
