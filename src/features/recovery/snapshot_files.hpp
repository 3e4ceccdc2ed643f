#pragma once
// File work shared by the snapshot stores: names derived from a hash, whole-file replacement that
// never leaves a half-written file, and reads with a byte limit.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace mivora {

// Lower-case hexadecimal SHA-256 of `first`, one zero byte and `second`, followed by ".json".
std::string hashed_snapshot_name(std::string_view first, std::string_view second);

// True for 64 ASCII hexadecimal digits (either case) followed by ".json".
bool is_hashed_snapshot_name(std::string_view name);

// True for the name replace_file_atomically gives its temporary file (".tmp" + 6 letters or digits).
bool is_snapshot_temp_name(std::string_view name);

// Writes `bytes` to a new file ".tmp" + 6 random letters or digits in `folder` (mode 0600; a name
// already taken is drawn again), flushes it to disk, renames it over `folder / name` and flushes the
// folder. On any failure the temporary file is removed, the old file is left as it was, and the
// error is the system's text.
Unit replace_file_atomically(const std::filesystem::path& folder, std::string_view name, std::string_view bytes);

struct LimitedRead {
    bool too_large = false;  // the file holds more than the limit
    std::string bytes;       // the whole file when it fits
};

// Reads a regular file (a link is not followed) of at most `limit` bytes: its metadata length is
// checked first, then at most `limit` + 1 bytes are read. Open, metadata and read failures give the
// system's text; a file that is not a regular file gives "not a regular file".
Result<LimitedRead> read_file_within(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace mivora
