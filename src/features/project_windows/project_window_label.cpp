/*
 * Computes SipHash-1-3 over arbitrary bytes and derives project window labels from it. siphash13
 * feeds each whole 8-byte little-endian word through SipState::compress, then one final word
 * holding the tail bytes and the length, and finishes with three more rounds. project_window_label
 * hashes the path followed by a 0xFF byte under a zero key, so the label depends only on the
 * path's bytes.
 */
#include "features/project_windows/project_window_label.hpp"

#include <fmt/format.h>

namespace mivora {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }

    void compress(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

// Assembles n ≤ 8 bytes little-endian; n = 0 gives 0, as for the final word when the length is a
// multiple of 8.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < n; ++i) out |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return out;
}

}  // namespace

std::uint64_t siphash13(std::string_view data, std::uint64_t k0, std::uint64_t k1) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t whole = data.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(bytes + i, 8));
    // The last block carries the remaining bytes and the length's low byte on top.
    s.compress(load_le(bytes + whole, data.size() - whole) | (static_cast<std::uint64_t>(data.size()) << 56));
    // SipHash's finalisation marker, applied before the three closing rounds.
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string project_window_label(std::string_view normalized_path) {
    std::string input(normalized_path);
    input.push_back(static_cast<char>(0xff));
    // {:x} prints lower-case hex without zero padding, so labels can differ in length.
    return fmt::format("project:{:x}", siphash13(input));
}

}  // namespace mivora
