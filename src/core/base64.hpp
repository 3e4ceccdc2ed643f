#pragma once
// Base64 with the standard alphabet and "=" padding (RFC 4648 section 4).
#include <optional>
#include <string>
#include <string_view>

namespace mivora {

std::string base64_encode(std::string_view bytes);

// Strict decoding: the length is a multiple of four, only the alphabet and canonical trailing "="
// padding appear, and the bits the padding leaves over are zero. Anything else gives none.
std::optional<std::string> base64_decode_strict(std::string_view text);

}  // namespace mivora
