#pragma once
#include <cstdint>
#include <string>

namespace mivora {

// Cryptographically secure random bytes (getrandom); aborts the process if the kernel refuses,
// since no credential may ever be made from a weak source.
void secure_random_bytes(void* out, std::size_t size);

// One 128-bit random number written as exactly 32 lower-case hexadecimal digits (leading zeros kept).
std::string random_hex128();

// Lower-case hexadecimal form of `size` bytes.
std::string to_hex(const void* data, std::size_t size);

}  // namespace mivora
