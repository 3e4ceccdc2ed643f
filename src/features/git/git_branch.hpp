#pragma once
// Branches: the listing (libgit2, ahead/behind against the upstream), creating at HEAD, and
// switching, deleting and merging through the git command line, whose own checks and texts reach
// the user.
//
// Names given to git are one argument each; a name beginning with "-" or holding a line break is
// refused before git runs. Switching ends git's arguments with "--", so a branch whose name is also
// a file never discards that file's edits. A merge never waits for an editor.
//
// Threads: every function blocks; call them under the repository's lock (read for the listing,
// write for the rest).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_codec.hpp"
#include "core/result.hpp"
#include "features/git/git_remote.hpp"

namespace mivora::git {

struct GitBranchListItem {
    std::string name;
    bool is_current = false;
    bool is_remote = false;
    std::optional<std::string> upstream;
    std::uint64_t ahead = 0;
    std::uint64_t behind = 0;
};

// Refuses a name git would read as an option or that holds a line break.
Unit check_git_name_argument(std::string_view name);

Result<std::vector<GitBranchListItem>> list_git_branches(std::string_view project_path);
Unit create_git_branch(std::string_view project_path, std::string_view trimmed_name);
Unit switch_git_branch(std::string_view project_path, std::string_view name);
Unit delete_git_branch(std::string_view project_path, std::string_view name, bool force);
Result<GitRemoteResult> merge_git_branch(std::string_view project_path, std::string_view branch_name);

}  // namespace mivora::git

template <>
struct mivora::JsonRecord<mivora::git::GitBranchListItem> {
    using T = mivora::git::GitBranchListItem;
    static constexpr std::string_view name = "GitBranchListItem";
    static constexpr auto fields =
        std::make_tuple(field("name", &T::name), field("isCurrent", &T::is_current), field("isRemote", &T::is_remote),
                        field("upstream", &T::upstream), field("ahead", &T::ahead), field("behind", &T::behind));
};
