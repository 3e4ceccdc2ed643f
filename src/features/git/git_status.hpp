#pragma once
// Working-tree status (`git_status`) and repository information (`git_repo_info`,
// `git_branch_info`, `git_init_repository`).
//
// Status comes from the git command line (porcelain v1 with NUL separators, and two numstat runs
// for the line counts), all with GIT_OPTIONAL_LOCKS=0 so that a read never takes index.lock.
// libgit2 opens the repository and reads the index for the case-collision rule: on a
// case-insensitive volume an index holding "Docs/A.md" and "docs/a.md" makes git report the one
// not on disk as deleted; that unstaged deletion is dropped while the file exists. On ext4 the
// rule never fires, as two such files are both on disk.
//
// Threads: the bodies block (git processes, files); they run on the blocking pool under the
// repository's Read lock (Write for init), through run_git_task.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_codec.hpp"
#include "core/result.hpp"
#include "features/git/git_utils.hpp"

namespace mivora::git {

struct GitFileStatus {
    std::string path;
    std::optional<std::string> old_path;
    std::string status_type;  // added, deleted, modified, renamed, typechange, untracked, conflicted
    bool staged = false;
    std::optional<std::uint64_t> insertions;
    std::optional<std::uint64_t> deletions;
    friend bool operator==(const GitFileStatus&, const GitFileStatus&) = default;
};

using LineCounts = std::map<std::string, std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>>;

// The records of `git status --porcelain=v1 -z` output, in git's order, without counts.
Result<std::vector<GitFileStatus>> parse_porcelain_status(std::string_view output);
// `git diff --numstat -z --no-renames` output as path -> (added, removed); "-" gives absent counts.
LineCounts parse_numstat(std::string_view output);
// Lines of an untracked file: "\n" bytes plus one for a last line without one; none when the file
// cannot be read or holds a NUL byte. Read in 16 KiB chunks.
std::optional<std::uint64_t> count_untracked_lines(const std::filesystem::path& file);

Result<LineCounts> read_numstat_counts(std::string_view project_path, bool staged);
// The case-insensitive collisions of the index: lower-cased paths held twice or more.
bool keep_status_entry(const std::set<std::string>& collisions, const std::filesystem::path& workdir,
                       const GitFileStatus& record);
Result<std::vector<GitFileStatus>> collect_git_status(std::string_view project_path);

struct GitBranchInfo {
    std::string branch_name;
    std::int64_t ahead = 0;
    std::int64_t behind = 0;
    bool is_detached = false;
    std::string operation_state;
};

struct GitRepoInfo {
    bool is_repo = false;
    std::optional<GitBranchInfo> branch_info;
};

Result<GitBranchInfo> read_branch_info(git_repository* repo);
Result<GitBranchInfo> read_git_branch_info(std::string_view project_path);
Result<GitRepoInfo> read_repo_info(std::string_view project_path);
Unit init_git_repository(std::string_view project_path);

}  // namespace mivora::git

template <>
struct mivora::JsonRecord<mivora::git::GitFileStatus> {
    using T = mivora::git::GitFileStatus;
    static constexpr std::string_view name = "GitFileStatus";
    static constexpr auto fields =
        std::make_tuple(field("path", &T::path), field("oldPath", &T::old_path), field("statusType", &T::status_type),
                        field("staged", &T::staged), field("insertions", &T::insertions),
                        field("deletions", &T::deletions));
};

template <>
struct mivora::JsonRecord<mivora::git::GitBranchInfo> {
    using T = mivora::git::GitBranchInfo;
    static constexpr std::string_view name = "GitBranchInfo";
    static constexpr auto fields =
        std::make_tuple(field("branchName", &T::branch_name), field("ahead", &T::ahead), field("behind", &T::behind),
                        field("isDetached", &T::is_detached), field("operationState", &T::operation_state));
};

template <>
struct mivora::JsonRecord<mivora::git::GitRepoInfo> {
    using T = mivora::git::GitRepoInfo;
    static constexpr std::string_view name = "GitRepoInfo";
    static constexpr auto fields = std::make_tuple(field("isRepo", &T::is_repo), field("branchInfo", &T::branch_info));
};
