#pragma once
// Semantic versions (SemVer 2.0.0): parsing, precedence and the canonical text.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace mivora {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers
    std::vector<std::string> build;  // build metadata identifiers (ignored by precedence)

    std::string to_string() const;
};

// Strict SemVer 2.0.0 text: no leading "v", no leading zeros in numbers, no empty identifiers.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence: major, minor, patch, then pre-release as SemVer orders it; build metadata ignored.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace mivora
