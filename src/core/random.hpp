#pragma once
#include <cstdint>
#include <string>

namespace mivora {

// Cryptographically secure random bytes (getrandom); aborts the process if the kernel refuses,
// since no credential may ever be made from a weak source.
void secure_random_bytes(void* out, std::size_t size);

// One 128-bit random number written as exactly 32 lower-case hexadecimal digits (leading zeros kept).
std::string random_hex128();

// `count` characters drawn evenly from A-Z, a-z and 0-9 (for file names that must not collide).
std::string random_alphanumeric(std::size_t count);

// Lower-case hexadecimal form of `size` bytes.
std::string to_hex(const void* data, std::size_t size);

}  // namespace mivora
