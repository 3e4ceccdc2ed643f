#pragma once
// Finding programs on PATH, our own walk instead of a shell's or execvp's: only absolute entries
// count (an empty entry, "." or any relative entry would mean the current folder, where anybody's
// files may lie), and only executable regular files (links to them included) are found.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace mivora::platform {

// True when `path` names a regular file (after following links) that we may execute.
bool is_executable_file(const std::filesystem::path& path);

// Every match of `name` on `path_value` (entries separated by ":"), in PATH order. A name that is
// empty, contains "/" or is "." or ".." matches nothing. The paths are returned as joined (links are
// not resolved).
std::vector<std::filesystem::path> find_programs_on_path(std::string_view name, std::string_view path_value);

// The first match of `name` on `path_value`.
std::optional<std::filesystem::path> find_program_on_path(std::string_view name, std::string_view path_value);

// The first match of `name` on this process's PATH.
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace mivora::platform
