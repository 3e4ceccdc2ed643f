#pragma once
// One conflicted file at a time: its three index stages and work-tree text with a fingerprint of
// everything a resolution depends on (`read_conflict_detail`), and its resolution by our side,
// their side or an edited text, staged at once (`resolve_conflict`).
//
// The fingerprint (`conflict_revision`) covers the repository state, HEAD, the conflicted index
// entries of the path and the work-tree bytes; the panel sends back the one it read, and a
// resolution whose fingerprint no longer matches is refused with "git-conflict-stale" before any
// file is touched. "git-conflict-busy" means another git process holds "index.lock".
//
// Paths are index keys ("/"-separated, relative to the work tree). They reach git only after
// "--" and with --literal-pathspecs, so "*.txt" or ":(glob)x" name exactly that file, and reach the
// file system only through resolve_worktree_path, which refuses paths that leave the work tree.
//
// Threads: the bodies block (libgit2, git children) and run on the blocking pool under the
// repository lock (Read for the detail, Write for a resolution); nothing is kept between calls.
#include <git2.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/json_codec.hpp"
#include "core/result.hpp"

namespace mivora::git {

inline constexpr std::string_view kConflictBusy = "git-conflict-busy";
inline constexpr std::string_view kConflictStale = "git-conflict-stale";
inline constexpr std::string_view kMarkersRemain = "合并结果仍包含未解决的 Git 冲突标记";

struct GitConflictDetail {
    std::string revision;
    std::string file_path;
    bool has_conflict = false;
    std::optional<std::string> ours_content;
    std::optional<std::string> theirs_content;
    std::optional<std::string> base_content;
    std::optional<std::string> merged_content;
};

// True when a line (trailing white space removed, leading kept) starts with seven or more of one
// of '<', '=', '>', '|' followed by the line's end or a white-space character.
bool has_conflict_markers(std::string_view text);

// The work-tree file's bytes; none when it does not exist; "读取冲突文件失败: {}" otherwise.
Result<std::optional<std::string>> read_conflict_file(const std::string& absolute_path);

// SHA-256 (64 lower-case hex digits) of the state, HEAD, the path's stage 1-3 entries and the
// work-tree bytes (or their absence).
std::string conflict_revision(git_repository* repo, git_index* index, std::string_view path,
                              const std::optional<std::string>& worktree_bytes);

Result<GitConflictDetail> read_conflict_detail(std::string_view project_path, std::string_view file_path);

Unit resolve_conflict(std::string_view project_path, std::string_view file_path, std::string_view resolution,
                      const std::optional<std::string>& content, const std::optional<std::string>& expected_revision);

}  // namespace mivora::git

template <>
struct mivora::JsonRecord<mivora::git::GitConflictDetail> {
    using T = mivora::git::GitConflictDetail;
    static constexpr std::string_view name = "GitConflictDetail";
    static constexpr auto fields = std::make_tuple(
        mivora::field("revision", &T::revision), mivora::field("filePath", &T::file_path),
        mivora::field("hasConflict", &T::has_conflict), mivora::field("oursContent", &T::ours_content),
        mivora::field("theirsContent", &T::theirs_content), mivora::field("baseContent", &T::base_content),
        mivora::field("mergedContent", &T::merged_content));
};
