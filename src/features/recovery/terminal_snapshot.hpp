#pragma once
// The terminal snapshot record: the rendered state of a terminal that the interface parks in the
// back end (runner output cache, terminal recovery). The back end never interprets `data`.
//
// Reading (JsonCodec): an object with exactly the known keys (unknown or repeated keys refuse the
// record), or a positional array of all fields in declaration order; `scrollback` and `selection`
// may be missing or null. Writing (encode_terminal_snapshot): compact JSON with the keys in the
// order version, data, cols, rows, viewportY, scrollback (only with a value), selection (null when
// there is none).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_codec.hpp"
#include "core/result.hpp"

namespace mivora {

struct RunnerOutputSelection {
    std::uint32_t start_column = 0;
    std::uint32_t start_row = 0;
    std::uint32_t end_column = 0;
    std::uint32_t end_row = 0;

    bool operator==(const RunnerOutputSelection&) const = default;
};

struct RunnerOutputSnapshot {
    std::uint8_t version = 1;
    std::string data;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::uint32_t viewport_y = 0;
    std::optional<std::uint32_t> scrollback;
    std::optional<RunnerOutputSelection> selection;

    bool operator==(const RunnerOutputSnapshot&) const = default;
};

inline constexpr std::uint32_t kMaxSnapshotScrollback = 50'000;
inline constexpr std::uint64_t kMaxSnapshotCells = 1'048'576;

// Version 1, cols 2..=4096, rows 1..=4096, cols × rows ≤ 1,048,576, scrollback absent or ≤ 50,000.
bool is_supported_terminal_snapshot(const RunnerOutputSnapshot& snapshot);

// The runner-output form of the check above.
Unit validate_terminal_snapshot(const RunnerOutputSnapshot& snapshot);

// The written form, or absent when it would pass `limit` bytes (or `data` is not UTF-8).
std::optional<std::string> encode_terminal_snapshot(const RunnerOutputSnapshot& snapshot, std::size_t limit);

// Parses stored text (nesting depth at most 128, only white space after the value) as a record.
Result<RunnerOutputSnapshot> decode_terminal_snapshot(std::string_view text);

template <>
struct JsonCodec<RunnerOutputSelection> {
    static Result<RunnerOutputSelection> read(const json& v);
    static json write(const RunnerOutputSelection& s);
};

template <>
struct JsonCodec<RunnerOutputSnapshot> {
    static Result<RunnerOutputSnapshot> read(const json& v);
    // The written form as a value: the same members in the same order as encode_terminal_snapshot,
    // so a command answering a stored snapshot answers it in the form it was stored.
    static json write(const RunnerOutputSnapshot& s);
};

}  // namespace mivora
