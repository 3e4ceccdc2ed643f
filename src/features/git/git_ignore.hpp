#pragma once
// `git_add_to_gitignore`: one anchored, escaped line for a file appended to the work tree's
// top ".gitignore" unless it is there already; answers whether the index tracks the file.
//
// The file is replaced through a temporary file in the same folder and a rename, keeping its
// mode (and, for a ".gitignore" that is a link, writing where the link points), so a crash or a
// full disk never leaves it half-written.
//
// Threads: blocks on files; callers hold the repository's Write lock.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace mivora::git {

// "/" + the path with " ", "*", "?", "[" and "]" escaped; fails with "无效的 Git 文件路径" for
// empty, absolute, climbing or ".git" paths, drive letters and control characters.
Result<std::string> gitignore_entry(std::string_view file_path);
Result<bool> add_gitignore_entry(std::string_view project_path, std::string_view file_path);

}  // namespace mivora::git
