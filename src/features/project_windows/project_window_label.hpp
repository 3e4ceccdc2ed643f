#pragma once
// Stable window labels for project windows.
#include <cstdint>
#include <string>
#include <string_view>

namespace mivora {

// SipHash-1-3 (one compression round, three finalisation rounds) of `data` with the 128-bit key
// (k0, k1).
std::uint64_t siphash13(std::string_view data, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// "project:" + the SipHash-1-3 value (zero key) of the path's bytes followed by one 0xFF byte, in
// lower-case hexadecimal without leading zeros. The same path gives the same label in every run.
std::string project_window_label(std::string_view normalized_path);

}  // namespace mivora
