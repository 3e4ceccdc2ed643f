#pragma once
// One file's changes: its patch text (`git_diff`), its two sides for the comparison view
// (`git_diff_content`), its hunks (`git_diff_hunks`) and the staging or unstaging of one hunk
// (`git_stage_hunk`, `git_unstage_hunk`).
//
// Paths are repository-relative, "/"-separated, as the status list gives them. They are matched
// literally everywhere: libgit2 diffs with GIT_DIFF_DISABLE_PATHSPEC_MATCH and git runs with
// --literal-pathspecs, so "[ab].txt" never takes in "a.txt". Only resolve_worktree_path turns one
// into a file-system path, refusing every path that leaves the work tree (parent references,
// absolute paths, links that lead out).
//
// A hunk is applied from git's own diff of the file, made with --no-color, --no-ext-diff and the
// a/ b/ prefixes whatever the user's configuration says, and fed to `git apply --cached`, which is
// waited for (its process group ended) before the Write lock is released.
//
// Threads: the bodies block (libgit2, files, git); callers run them on the blocking pool under the
// repository lock (Read for the three readers, Write for the two hunk commands).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_codec.hpp"
#include "core/result.hpp"
#include "features/git/git_utils.hpp"

namespace mivora::git {

inline constexpr std::size_t kPreviewLimitBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kPreviewTooLarge = "FILE_PREVIEW_TOO_LARGE:git:8";

struct GitDiffResult {
    std::string file_path;
    std::string diff_text;
    bool is_binary = false;
};

struct GitDiffContentResult {
    std::string file_path;
    std::string original_content;
    std::string modified_content;
    bool is_binary = false;
    std::optional<std::string> content_kind;
    std::optional<std::string> original_image;
    std::optional<std::string> modified_image;
    std::string original_label;
    std::string modified_label;
};

struct GitDiffLine {
    std::string origin;
    std::string content;
    std::optional<std::int64_t> old_lineno;
    std::optional<std::int64_t> new_lineno;
    friend bool operator==(const GitDiffLine&, const GitDiffLine&) = default;
};

struct GitDiffHunk {
    std::uint32_t old_start = 0;
    std::uint32_t old_lines = 0;
    std::uint32_t new_start = 0;
    std::uint32_t new_lines = 0;
    std::string header;
    std::vector<GitDiffLine> lines;
};

struct GitDiffHunkResult {
    std::string file_path;
    std::vector<GitDiffHunk> hunks;
};

// The file inside the work tree; refuses empty, absolute and climbing paths and links that lead out.
Result<std::filesystem::path> resolve_worktree_path(git_repository* repo, std::string_view relative);

// "data:{mime};base64,..." for an image extension and 1 byte to 10 MiB of content; none otherwise.
std::optional<std::string> read_image_data_url(std::string_view path, std::string_view bytes);

// The blob's bytes; one above the preview limit is refused from its header, unread, with
// "FILE_PREVIEW_TOO_LARGE:git:8".
Result<std::string> read_blob_limited(git_repository* repo, const git_oid* id);

// Patch text into hunks (the header lines before the first "@@" are skipped).
std::vector<GitDiffHunk> parse_hunks(std::string_view patch);

Result<GitDiffResult> read_git_diff(std::string_view project_path, std::string_view file_path);
Result<GitDiffContentResult> read_git_diff_content(std::string_view project_path, std::string_view file_path,
                                                   const std::optional<std::string>& old_file_path, bool staged);
Result<GitDiffHunkResult> read_git_diff_hunks(std::string_view project_path, std::string_view file_path, bool staged);
Unit apply_hunk(std::string_view project_path, std::string_view file_path, std::string_view hunk_header, bool reverse);

GitDiffContentResult build_diff_content_result(std::string file_path, std::string_view original_path,
                                               const std::optional<std::string>& original,
                                               std::string_view modified_path,
                                               const std::optional<std::string>& modified, std::string original_label,
                                               std::string modified_label);

}  // namespace mivora::git

template <>
struct mivora::JsonRecord<mivora::git::GitDiffResult> {
    using T = mivora::git::GitDiffResult;
    static constexpr std::string_view name = "GitDiffResult";
    static constexpr auto fields = std::make_tuple(field("filePath", &T::file_path), field("diffText", &T::diff_text),
                                                   field("isBinary", &T::is_binary));
};

// The three optional members are left out, not written as null, when they hold nothing.
template <>
struct mivora::JsonCodec<mivora::git::GitDiffContentResult> {
    using T = mivora::git::GitDiffContentResult;
    static json write(const T& v) {
        json out = json::object();
        out["filePath"] = v.file_path;
        out["originalContent"] = v.original_content;
        out["modifiedContent"] = v.modified_content;
        out["isBinary"] = v.is_binary;
        if (v.content_kind) out["contentKind"] = *v.content_kind;
        if (v.original_image) out["originalImage"] = *v.original_image;
        if (v.modified_image) out["modifiedImage"] = *v.modified_image;
        out["originalLabel"] = v.original_label;
        out["modifiedLabel"] = v.modified_label;
        return out;
    }
};

template <>
struct mivora::JsonRecord<mivora::git::GitDiffLine> {
    using T = mivora::git::GitDiffLine;
    static constexpr std::string_view name = "GitDiffLine";
    static constexpr auto fields = std::make_tuple(field("origin", &T::origin), field("content", &T::content),
                                                   field("oldLineno", &T::old_lineno), field("newLineno", &T::new_lineno));
};

template <>
struct mivora::JsonRecord<mivora::git::GitDiffHunk> {
    using T = mivora::git::GitDiffHunk;
    static constexpr std::string_view name = "GitDiffHunk";
    static constexpr auto fields =
        std::make_tuple(field("oldStart", &T::old_start), field("oldLines", &T::old_lines),
                        field("newStart", &T::new_start), field("newLines", &T::new_lines),
                        field("header", &T::header), field("lines", &T::lines));
};

template <>
struct mivora::JsonRecord<mivora::git::GitDiffHunkResult> {
    using T = mivora::git::GitDiffHunkResult;
    static constexpr std::string_view name = "GitDiffHunkResult";
    static constexpr auto fields = std::make_tuple(field("filePath", &T::file_path), field("hunks", &T::hunks));
};
