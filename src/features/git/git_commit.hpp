#pragma once
// Whole-file staging, unstaging and discarding, and commits (`git_stage_files`,
// `git_unstage_files`, `git_discard_changes`, `git_commit`, `git_commit_amend`).
//
// Paths are literal: git runs with --literal-pathspecs, and unstaging resets exactly the index
// entries named (HEAD's version put back, or the entry removed when HEAD has none), so
// "[ab].txt" never takes "a.txt" along. Discarding restores tracked files from the index and moves
// untracked ones to the freedesktop trash, never deleting them; a path that resolves outside the
// project is refused, and a volume without a trash stops the discard with the trash's error.
//
// Every body refuses while a merge, rebase or similar operation is unfinished or the index holds
// conflicts. Threads: the bodies block; callers hold the repository's Write lock (run_git_task).
#include <string>
#include <string_view>
#include <vector>

#include "core/json_codec.hpp"
#include "core/result.hpp"
#include "features/git/git_utils.hpp"

namespace mivora::git {

struct GitCommitResult {
    std::string commit_oid;
    std::string message;
};

Unit stage_paths(std::string_view project_path, const std::vector<std::string>& paths);
Unit stage_files(std::string_view project_path, const std::vector<std::string>& files);
Unit unstage_files(std::string_view project_path, const std::vector<std::string>& files);
Unit discard_changes(std::string_view project_path, const std::vector<std::string>& files);
Result<std::string> read_head_commit_oid(std::string_view project_path);
Result<GitCommitResult> create_commit(std::string_view project_path, const std::string& message,
                                      const std::vector<std::string>& files);
Result<GitCommitResult> amend_commit(std::string_view project_path, const std::string& message,
                                     const std::vector<std::string>& files);

}  // namespace mivora::git

template <>
struct mivora::JsonRecord<mivora::git::GitCommitResult> {
    using T = mivora::git::GitCommitResult;
    static constexpr std::string_view name = "GitCommitResult";
    static constexpr auto fields = std::make_tuple(field("commitOid", &T::commit_oid), field("message", &T::message));
};
