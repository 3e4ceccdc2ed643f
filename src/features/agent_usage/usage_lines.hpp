#pragma once
// Reads a file of JSON lines as a stream, one line at a time, never the whole file.
//
// Lines longer than `max_line_bytes` are passed over whole (the callback sees none of their bytes)
// and counted in `skipped_long_lines`; a last line without its line feed is delivered as well. The
// callback gets the line without its "\n" (a "\r" before it is dropped) and its number from 1.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/result.hpp"

namespace mivora {

inline constexpr std::size_t kUsageMaxLineBytes = 32u << 20;

struct UsageLineReadStats {
    std::uint64_t lines = 0;
    std::uint64_t skipped_long_lines = 0;
    std::uint64_t bytes = 0;
};

enum class UsageLineFailure { Open, Read };
struct UsageLineError {
    UsageLineFailure kind;
    std::string message;  // the system's text
};

// `on_line` returns false to stop early.
std::expected<UsageLineReadStats, UsageLineError> read_usage_lines(
    const std::filesystem::path& file, const std::function<bool(std::string_view line, std::uint64_t number)>& on_line,
    std::size_t max_line_bytes = kUsageMaxLineBytes);

}  // namespace mivora
