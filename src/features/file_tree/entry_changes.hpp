#pragma once
// Creating, renaming and trashing entries of the project tree, the name rules and the resolvers
// that every changing command applies, and the file list of the system clipboard.
//
// The existence checks and the change are not atomic, so each change is made so that a race
// cannot do harm: the parent folder is opened beneath the project folder with
// openat2(RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS) (a link swapped in after the check is refused),
// new files are created O_EXCL, renames use RENAME_NOREPLACE (an entry that appeared in between
// is never replaced; the change then fails with its own text). Deleting moves the entry to the
// freedesktop trash; nothing is ever removed for good.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace mivora {

Result<std::string> validate_entry_name(std::string_view name);
Result<std::filesystem::path> join_validated_entry_name(const std::filesystem::path& folder, std::string_view name);

// An existing folder inside the project (the project folder itself allowed), canonical.
Result<std::filesystem::path> resolve_project_directory(const std::filesystem::path& root, std::string_view path);

// An entry that may be changed: the canonical parent joined with the final name (a link is the
// link itself); never the project folder. Need not exist.
Result<std::filesystem::path> resolve_mutable_project_entry(const std::filesystem::path& root, std::string_view path);

Result<std::string> create_project_file(std::string_view project_path, std::string_view parent_path, std::string_view name);
Result<std::string> create_project_directory(std::string_view project_path, std::string_view parent_path,
                                             std::string_view name);
Result<std::string> rename_project_entry(std::string_view project_path, std::string_view path, std::string_view new_name);
Unit delete_project_entry(std::string_view project_path, std::string_view path);


}  // namespace mivora
