#pragma once
// Opening paths beneath a folder without ever leaving it: every lookup goes through
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), so neither "..", an absolute link nor any
// symbolic link on the way can lead outside, not even one swapped in after the caller checked the
// path. On a kernel without openat2 (ENOSYS) the same rule is kept by a walk of one component at a
// time with O_NOFOLLOW, refusing "..".
//
// The final component is opened by the same rule; callers that act on a name (create, rename,
// remove) open its parent folder this way and use the *at calls on the name.
//
// Errors are errno values (ELOOP for a link on the way, EXDEV for a path that would leave the
// folder); os_error_text renders them.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace mivora::platform {

using FdResult = std::expected<UniqueFd, int>;

// Opens `root` itself (O_PATH | O_DIRECTORY, links in the root's own path followed: it is the
// canonical folder the caller resolved).
FdResult open_root_folder(const std::filesystem::path& root);

// Opens `relative` (no leading "/", may be empty for the folder itself) beneath `root_fd` with
// `flags` (O_CLOEXEC is added) and `mode` for O_CREAT.
FdResult open_beneath(int root_fd, const std::filesystem::path& relative, int flags, mode_t mode = 0);

// The parent folder of an entry and the entry's own name, both beneath the root. The parent is
// opened O_PATH | O_DIRECTORY (usable with the *at calls, fstat and fsync-free operations);
// `name` is never empty, ".", or "..".
struct ParentAndName {
    UniqueFd parent;
    std::string name;
};
std::expected<ParentAndName, int> open_parent_beneath(int root_fd, const std::filesystem::path& relative);

// `path` relative to `root`, when `path` lies inside it component by component (equal gives an
// empty path). Both are absolute and lexically normal.
std::optional<std::filesystem::path> relative_inside(const std::filesystem::path& root, const std::filesystem::path& path);

// renameat2(RENAME_NOREPLACE); where the file system does not support the flag (EINVAL), a hard
// link to the new name followed by removal of the old one, which also never replaces (folders,
// which cannot be linked, then fail with the link's error).
int rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to);

// A hook run by the file commands between their checks and their use of a path, so that tests can
// swap a link in at that moment. Empty by default.
void set_after_check_hook_for_testing(std::function<void()> hook);
void run_after_check_hook();

}  // namespace mivora::platform
