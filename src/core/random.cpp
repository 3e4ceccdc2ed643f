/*
 * Fills buffers from the kernel's getrandom and builds hexadecimal and alphanumeric strings on top
 * of it. random_hex128 and random_alphanumeric draw through secure_random_bytes; to_hex only
 * formats bytes.
 */
#include "core/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace mivora {

void secure_random_bytes(void* out, std::size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        // getrandom may return fewer bytes than asked, so the loop advances by what it got and
        // retries after EINTR.
        ssize_t n = ::getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fputs("getrandom failed; refusing to continue without a secure random source\n", stderr);
            std::abort();
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::string to_hex(const void* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(data);
    // Two digits per byte, high half first: 0x0a gives "0a".
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 0xf];
    }
    return out;
}

std::string random_alphanumeric(std::size_t count) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // sizeof counts the terminating NUL, hence the minus one.
    constexpr unsigned kAlphabet = sizeof alphabet - 1;  // 62
    std::string out;
    out.reserve(count);
    while (out.size() < count) {
        unsigned char byte;
        secure_random_bytes(&byte, 1);
        // 248 = 4 × 62: values above it would favour the first letters.
        if (byte >= 248) continue;
        out.push_back(alphabet[byte % kAlphabet]);
    }
    return out;
}

std::string random_hex128() {
    unsigned char bytes[16];
    secure_random_bytes(bytes, sizeof bytes);
    return to_hex(bytes, sizeof bytes);
}

}  // namespace mivora
