#pragma once
// One level of the project tree with git's ignore verdicts (libgit2: the work tree's ignore files,
// info/exclude, the global excludes file, also the one GIT_CONFIG_GLOBAL names, and the built-in
// rules). Nothing is cached: every call reads the folder and opens the repository anew.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "features/file_tree/project_paths.hpp"

namespace mivora {

// The whole listing; runs on the calling (blocking) thread.
Result<FileTreeListing> list_project_directory(std::string_view project_path, std::optional<std::string_view> directory_path);

}  // namespace mivora
