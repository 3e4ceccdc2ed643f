#pragma once
// SHA-256 over pieces of bytes taken one after another, as if concatenated.
#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

namespace mivora {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256_of(std::initializer_list<std::string_view> pieces);

// The same digest as 64 lower-case hexadecimal digits.
std::string sha256_hex_of(std::initializer_list<std::string_view> pieces);

}  // namespace mivora
