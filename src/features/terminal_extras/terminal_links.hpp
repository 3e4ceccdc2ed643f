#pragma once
// Which files and folders a path printed in a terminal, or written in a project view, names. Only
// the file system is read; nothing is opened.
//
// resolve_terminal_link_targets tries, in order: "~" forms against the home folder; an absolute
// path as it is; a relative path under the terminal's working directory, then under the project
// root; and for a bare file name found in neither, a depth-first search of the project that never
// enters build and tool folders and stops at 20,000 entries, 32 levels, 32 results or 250 ms (then
// "truncated" is set). Symbolic links are never targets and never entered. Runs on whatever thread
// calls it and shares no state.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace mivora {

inline constexpr std::string_view kInvalidLocalFilePath = "无效的本地文件路径";
inline constexpr std::string_view kNoHomeFolder = "无法确定用户主目录";
inline constexpr std::size_t kLinkTargetLimit = 32;
inline constexpr std::size_t kLinkEntryLimit = 20000;
inline constexpr int kLinkDepthLimit = 32;
inline constexpr std::chrono::milliseconds kLinkSearchTime{250};

struct TerminalLinkTarget {
    std::string path;
    std::string kind;  // "file" or "directory"
    bool in_project = false;
    std::optional<std::string> project_relative_path;  // only when in_project
    bool operator==(const TerminalLinkTarget&) const = default;
};

struct TerminalLinkResolution {
    std::vector<TerminalLinkTarget> targets;
    bool truncated = false;
};

struct ProjectLinkTarget {
    std::string path;
    std::string kind;
};

json to_json(const TerminalLinkTarget& target);
json to_json(const TerminalLinkResolution& resolution);
json to_json(const ProjectLinkTarget& target);

// Full Unicode lower case of both, compared byte for byte.
bool names_equal_ignoring_case(std::string_view a, std::string_view b);

// Whether `path`'s components begin with all of `root`'s (a path is within itself).
bool path_within_root(const std::filesystem::path& path, const std::filesystem::path& root);

// What the search needs of the world: the home folder and a clock (both injectable for tests).
struct LinkSearchEnvironment {
    std::function<Result<std::filesystem::path>()> home;
    std::function<std::chrono::steady_clock::time_point()> now;
};
LinkSearchEnvironment default_link_search_environment();

Result<TerminalLinkResolution> resolve_terminal_link_targets(std::string_view project_path,
                                                             std::string_view working_directory, std::string_view path,
                                                             const LinkSearchEnvironment& environment);

Result<ProjectLinkTarget> resolve_project_link_target(std::string_view project_path, std::string_view path);

}  // namespace mivora
