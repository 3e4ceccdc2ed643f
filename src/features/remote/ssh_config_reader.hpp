#pragma once
// Reading the OpenSSH client configuration for host discovery: only `Host` lines (their plain
// names become aliases) and `Include` lines (further files read at that point) are understood;
// every other line is passed over, since ssh itself applies the full configuration when it
// connects to an alias.
//
// One discovery pass reads the roots (the user's file, then the system file) with one shared
// SshConfigScan: a file is read at most once per pass (Include cycles end silently), an alias is
// recorded once (the first file wins), and the pass is bounded: 256 files, 16 levels of Include
// below a root, 1 MiB per file, 256 matches per wildcard component. Missing files and folders are
// skipped; the first other failure ends the whole pass with
// "remote_ssh_config_read_failed: <path> (<message>)".
//
// Include globs follow the Linux client: matched case-sensitively. A scan belongs to one thread.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace mivora {

inline constexpr std::size_t kSshConfigMaxFileBytes = 1'048'576;
inline constexpr int kSshConfigMaxIncludeLevel = 16;
inline constexpr std::size_t kSshConfigMaxFiles = 256;
inline constexpr std::size_t kSshConfigMaxGlobMatches = 256;

struct SshConfigAlias {
    std::string alias;
    std::string config_file;  // the path the file was read by (not canonical), as text
};

struct SshConfigScan {
    std::vector<SshConfigAlias> aliases;
    std::filesystem::path home;
    std::set<std::filesystem::path> visited_files;  // canonical paths
    std::set<std::string> seen_aliases;
    // Environment lookup for ${NAME} and %u; the process environment when empty.
    std::function<std::optional<std::string>(std::string_view)> environment;
};

// "remote_ssh_config_read_failed: " + path + " (" + message + ")".
std::string ssh_config_read_error(const std::filesystem::path& path, std::string_view message);

// Reads one file into `scan` (level 0 for a root) and, at their lines, the files it includes.
Unit parse_ssh_config_file(SshConfigScan& scan, const std::filesystem::path& path,
                           const std::filesystem::path& base_folder, int level);

// The sorted paths one resolved Include path denotes; a path without wildcards gives itself.
Result<std::vector<std::filesystem::path>> expand_include_pattern(const std::filesystem::path& pattern);

// One line's arguments after its keyword: quotes, backslash escapes and "#" comments applied.
// None when the line ends inside double quotes.
std::optional<std::vector<std::string>> split_ssh_config_arguments(std::string_view rest);

}  // namespace mivora
