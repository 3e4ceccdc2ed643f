#pragma once
// The commit graph: pages of the history of every branch, remote branch and tag (or of one file),
// newest first in topological order with parents and reference labels; one commit's changed files
// and statistics; one file before and after a commit. Everything is read through libgit2.
//
// Pages are chained by a cursor, the id of the previous page's last commit; each call walks from
// the start again (no state between calls). A page holds 1 to 200 commits.
//
// Threads: blocking; call under the repository's read lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_codec.hpp"
#include "core/result.hpp"
#include "features/git/git_diff.hpp"

namespace mivora::git {

struct GitGraphRef {
    std::string name;
    std::string kind;  // "head", "branch", "remote", "tag" or "ref"
};

struct GitGraphCommit {
    std::string oid;
    std::string short_oid;
    std::string summary;
    std::string author_name;
    std::string author_email;
    std::int64_t timestamp_ms = 0;
    std::vector<std::string> parent_oids;
    std::vector<GitGraphRef> refs;
};

struct GitGraphChangedFile {
    std::string path;
    std::optional<std::string> old_path;
    std::string status;
};

struct GitGraphCommitDetail {
    std::string oid;
    std::string body;
    std::uint64_t changed_files = 0;
    std::uint64_t insertions = 0;
    std::uint64_t deletions = 0;
    std::vector<GitGraphChangedFile> files;
};

int graph_ref_kind_rank(std::string_view kind);
bool compare_graph_refs(const GitGraphRef& a, const GitGraphRef& b);

// `limit`: none gives 100, above 200 gives 200, 0 gives 1.
Result<std::vector<GitGraphCommit>> read_graph_history(std::string_view project_path, std::optional<std::int64_t> limit,
                                                       const std::optional<std::string>& cursor,
                                                       const std::optional<std::string>& file_path);
Result<GitGraphCommitDetail> read_commit_detail(std::string_view project_path, std::string_view oid);
Result<GitDiffContentResult> read_commit_file_diff(std::string_view project_path, std::string_view oid,
                                                   std::string_view file_path,
                                                   const std::optional<std::string>& old_file_path);

}  // namespace mivora::git

template <>
struct mivora::JsonRecord<mivora::git::GitGraphRef> {
    using T = mivora::git::GitGraphRef;
    static constexpr std::string_view name = "GitGraphRef";
    static constexpr auto fields = std::make_tuple(field("name", &T::name), field("kind", &T::kind));
};

template <>
struct mivora::JsonRecord<mivora::git::GitGraphCommit> {
    using T = mivora::git::GitGraphCommit;
    static constexpr std::string_view name = "GitGraphCommit";
    static constexpr auto fields =
        std::make_tuple(field("oid", &T::oid), field("shortOid", &T::short_oid), field("summary", &T::summary),
                        field("authorName", &T::author_name), field("authorEmail", &T::author_email),
                        field("timestampMs", &T::timestamp_ms), field("parentOids", &T::parent_oids),
                        field("refs", &T::refs));
};

template <>
struct mivora::JsonRecord<mivora::git::GitGraphChangedFile> {
    using T = mivora::git::GitGraphChangedFile;
    static constexpr std::string_view name = "GitGraphChangedFile";
    static constexpr auto fields =
        std::make_tuple(field("path", &T::path), field("oldPath", &T::old_path), field("status", &T::status));
};

template <>
struct mivora::JsonRecord<mivora::git::GitGraphCommitDetail> {
    using T = mivora::git::GitGraphCommitDetail;
    static constexpr std::string_view name = "GitGraphCommitDetail";
    static constexpr auto fields =
        std::make_tuple(field("oid", &T::oid), field("body", &T::body), field("changedFiles", &T::changed_files),
                        field("insertions", &T::insertions), field("deletions", &T::deletions),
                        field("files", &T::files));
};
