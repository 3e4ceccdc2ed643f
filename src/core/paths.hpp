#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace mivora {

inline constexpr std::string_view kAppIdentifier = "com.mivora.desktop";

// The user's home folder: $HOME, else the password database.
Result<std::filesystem::path> home_dir();

// $XDG_DATA_HOME/com.mivora.desktop (default ~/.local/share/...). Not created here.
Result<std::filesystem::path> app_data_dir();

// $XDG_CACHE_HOME/com.mivora.desktop (default ~/.cache/...). Not created here.
Result<std::filesystem::path> app_cache_dir();

// Creates `dir` with its parents; the last component gets `mode` (0700 for private folders).
Unit create_private_dir(const std::filesystem::path& dir, unsigned mode = 0700);

// Writes a file Mivora owns: temporary file in the same folder, fsync, rename, fsync of the folder.
// `mode` is applied to the temporary file before any byte is written.
Unit write_file_atomic(const std::filesystem::path& path, std::string_view contents, unsigned mode = 0644);

// The same replacement, readers seeing the old file or the new one whole, without waiting for the
// disk: for a file that describes only the running process and means nothing after a crash.
Unit replace_file_unflushed(const std::filesystem::path& path, std::string_view contents, unsigned mode = 0644);

// True for the name write_file_atomic gives its temporary file: "." + the target's name + "." + 12
// hexadecimal digits + ".tmp". What an interrupted write leaves behind has such a name.
bool is_atomic_write_temp_name(std::string_view file_name);

// True when `name`, after `prefix`, is exactly `count` characters each accepted by `accept`.
bool is_random_suffix(std::string_view name, std::string_view prefix, std::size_t count, bool (*accept)(char));
bool is_ascii_hex_digit(char c);

}  // namespace mivora
