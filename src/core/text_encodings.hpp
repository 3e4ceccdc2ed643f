#pragma once
// Decoders and encoders of the WHATWG Encoding Standard for the legacy encodings that project files
// use: GBK (read with the GB 18030 decoder, so four-byte sequences are read too; written with the
// GBK encoder, two-byte sequences and U+20AC as the single byte 0x80) and UTF-16 in both byte
// orders. The tables are our own (src/core/gb18030_index.cpp), so the results do not depend on the
// C library's converters, which refuse 0x80 and stop at the first malformed sequence.
//
// Decoding never fails: every malformed sequence becomes one U+FFFD as the standard's decoders
// emit it (for UTF-16 also an unpaired surrogate and an odd last byte). The input of an encoder is
// valid UTF-8; the outputs of the decoders are valid UTF-8.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mivora {

// GB 18030 decoder (the one the standard's "GBK" label uses).
std::string decode_gbk(std::string_view bytes);

// GBK encoder. None when a character has no GBK form (an emoji, a character that only has a
// four-byte GB 18030 form).
std::optional<std::string> encode_gbk(std::string_view utf8);

// UTF-16 code units, without a byte-order mark.
std::string decode_utf16(std::string_view bytes, bool big_endian);
std::string encode_utf16(std::string_view utf8, bool big_endian);

// The code point of a GB 18030 pointer of the two-byte index (0 to 23,939); none outside it.
std::optional<char32_t> gb18030_index_code_point(std::uint32_t pointer);

}  // namespace mivora
