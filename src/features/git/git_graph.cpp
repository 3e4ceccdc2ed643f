/*
 * Serves the commit-graph panel from libgit2: `read_graph_history` pages through the history
 * reachable from HEAD, branches, remotes and tags, `read_commit_detail` lists one commit's changed
 * files and line counts, and `read_commit_file_diff` gives one file's two sides at a commit.
 * `ref_table_or` first maps each commit's full hex id to the references that reach it, and
 * `make_commit` copies them into each row. The topological walk order is kept in a process-wide
 * cache of up to four entries, guarded by one mutex. Each entry is keyed by `walk_key`, so any
 * moved reference or shallow change forces a fresh walk. Commits are compared only against their
 * first parent, and a root commit against an empty tree.
 */
#include "features/git/git_graph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>

#include "core/utf8_text.hpp"
#include "features/git/git_utils.hpp"

namespace mivora::git {
namespace {

using RefIterator = std::unique_ptr<git_reference_iterator, GitFree<git_reference_iterator, git_reference_iterator_free>>;
using Revwalk = std::unique_ptr<git_revwalk, GitFree<git_revwalk, git_revwalk_free>>;
using DiffStats = std::unique_ptr<git_diff_stats, GitFree<git_diff_stats, git_diff_stats_free>>;

// Valid only when lossy decoding gives back the same bytes, so any replaced sequence makes the
// text fall back to another value.
bool valid_utf8(std::string_view s) { return decode_utf8_lossy(s) == s; }

// The zeroed buffer holds the full hex id plus its terminator, so the result is always the
// full-length id, never an abbreviation.
std::string oid_text(const git_oid* id) {
    char buf[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(buf, sizeof buf, id);
    return buf;
}

// Failures come back through `error` along with whatever was gathered so far; the caller must
// check `error` and ignore the table when it is non-empty. Keys are full hex ids of the commits
// each reference peels to.
std::unordered_map<std::string, std::vector<GitGraphRef>> ref_table_or(git_repository* repo, std::string& error) {
    std::unordered_map<std::string, std::vector<GitGraphRef>> table;
    git_reference_iterator* raw_it = nullptr;
    int rc = git_reference_iterator_new(&raw_it, repo);
    if (rc != 0) {
        error = "读取 Git 引用失败: " + libgit2_error_text(rc);
        return table;
    }
    RefIterator it(raw_it);
    for (;;) {
        git_reference* raw = nullptr;
        rc = git_reference_next(&raw, it.get());
        if (rc == GIT_ITEROVER) break;
        if (rc != 0) {
            error = "读取 Git 引用失败: " + libgit2_error_text(rc);
            return table;
        }
        Reference ref(raw);
        const std::string full = git_reference_name(raw);
        const std::string shorthand = git_reference_shorthand(raw);
        // Remote HEAD pointers such as "origin/HEAD" are skipped, since they only repeat a remote
        // branch on the same commit.
        if (git_reference_is_remote(raw) && shorthand.ends_with("/HEAD")) continue;
        git_object* peeled = nullptr;
        // References that do not peel to a commit, such as a tag on a tree, get no entry at all.
        if (git_reference_peel(&peeled, raw, GIT_OBJECT_COMMIT) != 0) continue;
        Object obj(peeled);
        GitGraphRef entry;
        if (full == "HEAD") {
            entry = {"HEAD", "head"};
        } else {
            // Shorthand like "main" is shown when it is valid UTF-8; otherwise the full name such
            // as "refs/heads/..." stands in, and a still-empty name is dropped.
            entry.name = valid_utf8(shorthand) ? shorthand : full;
            if (entry.name.empty()) continue;
            entry.kind = git_reference_is_branch(raw) ? "branch"
                         : git_reference_is_remote(raw) ? "remote"
                         : git_reference_is_tag(raw)    ? "tag"
                                                        : "ref";
        }
        // An annotated tag is filed under the commit it peels to, not under the tag object's id.
        table[oid_text(git_object_id(obj.get()))].push_back(std::move(entry));
    }
    // The iterator does not yield HEAD itself.
    git_reference* head = nullptr;
    if (git_reference_lookup(&head, repo, "HEAD") == 0) {
        Reference owned(head);
        git_object* peeled = nullptr;
        if (git_reference_peel(&peeled, head, GIT_OBJECT_COMMIT) == 0) {
            Object obj(peeled);
            auto& list = table[oid_text(git_object_id(obj.get()))];
            // The none_of check keeps HEAD to a single entry per commit, even if the iterator had
            // already produced one.
            if (std::none_of(list.begin(), list.end(), [](const GitGraphRef& r) { return r.kind == "head"; }))
                list.push_back({"HEAD", "head"});
        }
    }
    // Orders each commit's labels as head, branch, remote, tag, other, and then by name; lists of
    // one are left alone.
    for (auto& [_, list] : table)
        if (list.size() > 1) std::stable_sort(list.begin(), list.end(), compare_graph_refs);
    return table;
}

GitGraphCommit make_commit(git_commit* commit, const git_oid* id,
                           const std::unordered_map<std::string, std::vector<GitGraphRef>>& refs) {
    GitGraphCommit out;
    out.oid = oid_text(id);
    // The first seven hex characters of the full id.
    out.short_oid = out.oid.substr(0, 7);
    const char* summary = git_commit_summary(commit);
    // A null, empty or non-UTF-8 summary is shown as the fixed placeholder instead.
    out.summary = summary != nullptr && *summary != '\0' && valid_utf8(summary) ? summary : "无提交信息";
    const git_signature* author = git_commit_author(commit);
    const std::string name = author && author->name ? author->name : "";
    const std::string email = author && author->email ? author->email : "";
    out.author_name = valid_utf8(name) ? name : "Unknown";
    out.author_email = valid_utf8(email) ? email : "";
    // Seconds become milliseconds, clamped at the int64 ends so the multiplication cannot
    // overflow: any secs above max/1000 (about 9.22e15) yields INT64_MAX.
    const std::int64_t secs = git_commit_time(commit);
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min() / 1000;
    out.timestamp_ms = secs > kMax   ? std::numeric_limits<std::int64_t>::max()
                       : secs < kMin ? std::numeric_limits<std::int64_t>::min()
                                     : secs * 1000;
    const unsigned parents = git_commit_parentcount(commit);
    for (unsigned i = 0; i < parents; ++i) {
        git_commit* parent = nullptr;
        // A parent that cannot be loaded ends the list, so `parent_oids` can be shorter than the
        // parent count.
        if (git_commit_parent(&parent, commit, i) != 0) break;
        Commit owned(parent);
        out.parent_oids.push_back(oid_text(git_commit_id(parent)));
    }
    if (auto found = refs.find(out.oid); found != refs.end()) out.refs = found->second;
    return out;
}

// For a root commit, `parent_tree` stays null and `parent` stays empty; callers treat the null
// tree as an empty side.
struct Trees {
    Tree tree;
    Tree parent_tree;
    std::optional<git_oid> parent;
};

// The commit's tree and its first parent's; `texts` are the four failure texts.
Result<Trees> commit_trees(git_commit* commit, std::string_view oid, const std::array<const char*, 3>& texts) {
    Trees out;
    git_tree* raw_tree = nullptr;
    int rc = git_commit_tree(&raw_tree, commit);
    // Each text is a runtime format string that receives the commit id and then libgit2's error
    // text, so every entry must hold exactly two "{}" slots.
    if (rc != 0) return fail(fmt::format(fmt::runtime(texts[0]), oid, libgit2_error_text(rc)));
    out.tree.reset(raw_tree);
    // Only the first parent is read, so a merge is compared with its mainline parent alone.
    if (git_commit_parentcount(commit) > 0) {
        git_commit* raw_parent = nullptr;
        rc = git_commit_parent(&raw_parent, commit, 0);
        if (rc != 0) return fail(fmt::format(fmt::runtime(texts[1]), oid, libgit2_error_text(rc)));
        Commit parent(raw_parent);
        out.parent = *git_commit_id(parent.get());
        git_tree* raw_ptree = nullptr;
        rc = git_commit_tree(&raw_ptree, parent.get());
        if (rc != 0) return fail(fmt::format(fmt::runtime(texts[2]), oid, libgit2_error_text(rc)));
        out.parent_tree.reset(raw_ptree);
    }
    return out;
}

// Statuses not listed here, such as unmodified or ignored, map to null, and `read_commit_detail`
// skips those deltas.
const char* delta_status_name(git_delta_t status) {
    switch (status) {
        case GIT_DELTA_ADDED: return "added";
        case GIT_DELTA_DELETED: return "deleted";
        case GIT_DELTA_MODIFIED: return "modified";
        case GIT_DELTA_RENAMED: return "renamed";
        case GIT_DELTA_COPIED: return "copied";
        case GIT_DELTA_UNTRACKED: return "untracked";
        case GIT_DELTA_TYPECHANGE: return "typechange";
        case GIT_DELTA_UNREADABLE: return "unreadable";
        case GIT_DELTA_CONFLICTED: return "conflicted";
        default: return nullptr;
    }
}

// ---- the walk's order, kept per set of tips ----------------------------------------------------
//
// The topological walk sorts the whole history before it yields its first commit. Its order is a
// function of the commits it starts from (objects never change), so it is kept, for a few
// repositories, under a key naming every reference the walk pushes with its commit and the
// shallow boundary; any change of a branch, tag or HEAD gives another key and a fresh walk. The
// panel reloads the first page after every write and pages by cursor: both reuse the order.

struct WalkOrder {
    // Repository path plus each pushed reference and its commit, as built by `walk_key`.
    std::string key;
    // Every commit the walk yielded, in the walk's topological-then-time order.
    std::vector<git_oid> order;
};

// Cache capacity; on overflow the least recently used order, kept at the back, is dropped.
constexpr std::size_t kKeptWalks = 4;

// Function-local statics are built on first use; this one mutex guards every read and write of the
// cache.
std::mutex& walk_cache_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::list<WalkOrder>& walk_cache() {
    static std::list<WalkOrder> cache;
    return cache;
}

// The references the walk starts from, in the walk's push order, each with the commit it reaches.
std::string walk_key(git_repository* repo) {
    // The repository's git directory opens the key, so two repositories with equal references
    // never share an entry.
    std::string key = std::string(git_repository_path(repo)) + '\n';
    const auto add = [&](git_reference* ref, const char* name) {
        git_object* peeled = nullptr;
        if (git_reference_peel(&peeled, ref, GIT_OBJECT_COMMIT) != 0) return;
        Object owned(peeled);
        key += name;
        key += '=';
        key += oid_text(git_object_id(peeled));
        key += '\n';
    };
    git_reference* head = nullptr;
    if (git_reference_lookup(&head, repo, "HEAD") == 0) {
        Reference owned(head);
        add(head, "HEAD");
    }
    for (const char* glob : {"refs/heads/*", "refs/remotes/*", "refs/tags/*"}) {
        git_reference_iterator* raw_it = nullptr;
        // A failed iterator yields an empty key, and `read_graph_history` then neither reads nor
        // stores a cached order.
        if (git_reference_iterator_glob_new(&raw_it, repo, glob) != 0) return {};
        RefIterator it(raw_it);
        git_reference* raw = nullptr;
        while (git_reference_next(&raw, it.get()) == 0) {
            Reference ref(raw);
            add(raw, git_reference_name(raw));
        }
    }
    // A deepened or unshallowed clone changes the commits' parents, not the references.
    std::ifstream shallow(std::filesystem::path(git_repository_path(repo)) / "shallow", std::ios::binary);
    // The shallow file's whole content is appended, so deepening or unshallowing a clone changes
    // the key even when no reference moved.
    if (shallow) key += "shallow\n" + std::string(std::istreambuf_iterator<char>(shallow), {});
    return key;
}

// Search is linear over at most four entries. A hit moves to the front and its order is copied
// out, so the caller can use it after the lock is released.
std::optional<std::vector<git_oid>> kept_walk(const std::string& key) {
    std::lock_guard lock(walk_cache_mutex());
    auto& cache = walk_cache();
    for (auto it = cache.begin(); it != cache.end(); ++it)
        if (it->key == key) {
            cache.splice(cache.begin(), cache, it);
            return cache.front().order;
        }
    return std::nullopt;
}

void keep_walk(std::string key, std::vector<git_oid> order) {
    std::lock_guard lock(walk_cache_mutex());
    auto& cache = walk_cache();
    // Any entry with the same key is removed first, so two threads that both walked the same key
    // leave a single entry.
    std::erase_if(cache, [&](const WalkOrder& w) { return w.key == key; });
    cache.push_front({std::move(key), std::move(order)});
    while (cache.size() > kKeptWalks) cache.pop_back();
}

}  // namespace

// Unknown kinds rank last, after tags.
int graph_ref_kind_rank(std::string_view kind) {
    if (kind == "head") return 0;
    if (kind == "branch") return 1;
    if (kind == "remote") return 2;
    if (kind == "tag") return 3;
    return 4;
}

// Rank decides first; names break ties by plain byte comparison, which makes the order
// deterministic for `stable_sort`.
bool compare_graph_refs(const GitGraphRef& a, const GitGraphRef& b) {
    const int ra = graph_ref_kind_rank(a.kind), rb = graph_ref_kind_rank(b.kind);
    if (ra != rb) return ra < rb;
    return a.name < b.name;
}

Result<std::vector<GitGraphCommit>> read_graph_history(std::string_view project_path, std::optional<std::int64_t> limit,
                                                       const std::optional<std::string>& cursor,
                                                       const std::optional<std::string>& file_path) {
    auto repo = open_git_repository(project_path);
    if (!repo) return fail(repo.error());
    std::optional<std::string> filter;
    if (file_path) {
        // The filter is trimmed and its backslashes are turned into "/"; a blank result means no
        // filter at all.
        std::string f = trim_copy(*file_path);
        std::replace(f.begin(), f.end(), '\\', '/');
        if (!f.empty()) filter = std::move(f);
    }
    std::string ref_error;
    auto refs = ref_table_or(repo->get(), ref_error);
    // A reference error fails the whole page, rather than showing rows with missing labels.
    if (!ref_error.empty()) return fail(ref_error);

    const std::string key = walk_key(repo->get());
    // An empty key bypasses the cache in both directions: no lookup here and no store below.
    std::optional<std::vector<git_oid>> kept = key.empty() ? std::nullopt : kept_walk(key);
    int rc = 0;
    if (!kept) {
        git_revwalk* raw_walk = nullptr;
        rc = git_revwalk_new(&raw_walk, repo->get());
        if (rc != 0) return fail("创建提交历史遍历失败: " + libgit2_error_text(rc));
        Revwalk walk(raw_walk);
        // Topological order keeps children before parents, and time order breaks ties among
        // independent lines.
        rc = git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
        if (rc != 0) return fail("设置提交历史排序失败: " + libgit2_error_text(rc));
        rc = git_revwalk_push_head(walk.get());
        if (rc != 0) return fail("读取 HEAD 提交历史失败: " + libgit2_error_text(rc));
        // Pushing the same globs that `walk_key` lists keeps the cached order consistent with its
        // key.
        for (const char* glob : {"refs/heads/*", "refs/remotes/*", "refs/tags/*"}) {
            rc = git_revwalk_push_glob(walk.get(), glob);
            if (rc != 0) return fail(fmt::format("读取 Git 引用 {} 的提交历史失败: {}", glob, libgit2_error_text(rc)));
        }
        // The sort has already visited every commit; taking the rest of the order costs little.
        std::vector<git_oid> order;
        git_oid next;
        for (;;) {
            rc = git_revwalk_next(&next, walk.get());
            if (rc == GIT_ITEROVER) break;
            if (rc != 0) return fail("遍历提交历史失败: " + libgit2_error_text(rc));
            order.push_back(next);
        }
        if (!key.empty()) keep_walk(key, order);
        kept = std::move(order);
    }
    // Page size: absent gives 100, zero or negative gives 1, and above 200 gives 200. For example,
    // a limit of 500 returns at most 200 rows.
    const std::size_t n = !limit ? 100 : *limit <= 0 ? 1 : *limit > 200 ? 200 : static_cast<std::size_t>(*limit);

    std::optional<std::string> pending_cursor = cursor;
    std::vector<GitGraphCommit> page;
    std::vector<char> path_buf;
    for (const git_oid& walked : *kept) {
        const git_oid id = walked;
        // The cursor is the full id of the previous page's last row. Rows up to and including it
        // are skipped, and a cursor that never matches yields an empty page.
        if (pending_cursor) {
            if (oid_text(&id) == *pending_cursor) pending_cursor.reset();
            continue;
        }
        git_commit* raw_commit = nullptr;
        rc = git_commit_lookup(&raw_commit, repo->get(), &id);
        if (rc != 0) return fail(fmt::format("读取提交 {} 失败: {}", oid_text(&id), libgit2_error_text(rc)));
        Commit commit(raw_commit);
        // With a filter, a commit is kept only if its first-parent diff, limited to that literal
        // path, has a changed delta. Filling one page may therefore scan much of the history.
        if (filter) {
            const std::string text = oid_text(&id);
            auto trees = commit_trees(commit.get(), text,
                                      {"读取提交 {} 的树失败: {}", "读取提交 {} 的父提交失败: {}", "读取提交 {} 的父树失败: {}"});
            if (!trees) return fail(trees.error());
            git_diff_options options = GIT_DIFF_OPTIONS_INIT;
            // The strarray points into the filter's own buffer; it needs a mutable pointer, which
            // must stay alive until the diff is built.
            char* spec = filter->data();
            options.pathspec = {&spec, 1};
            options.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
            git_diff* raw_diff = nullptr;
            rc = git_diff_tree_to_tree(&raw_diff, repo->get(), trees->parent_tree.get(), trees->tree.get(), &options);
            if (rc != 0)
                return fail(fmt::format("读取文件 {} 在提交 {} 的更改失败: {}", *filter, text, libgit2_error_text(rc)));
            Diff diff(raw_diff);
            bool changed = false;
            for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()) && !changed; ++i)
                changed = git_diff_get_delta(diff.get(), i)->status != GIT_DELTA_UNMODIFIED;
            if (!changed) continue;
        }
        page.push_back(make_commit(commit.get(), &id, refs));
        // Stops as soon as the page is full, so each later commit is never looked up.
        if (page.size() >= n) break;
    }
    return page;
}

Result<GitGraphCommitDetail> read_commit_detail(std::string_view project_path, std::string_view oid) {
    auto repo = open_git_repository(project_path);
    if (!repo) return fail(repo.error());
    git_oid id;
    int rc = git_oid_fromstrn(&id, oid.data(), oid.size());
    if (rc != 0) return fail("解析提交 OID 失败: " + libgit2_error_text(rc));
    git_commit* raw_commit = nullptr;
    rc = git_commit_lookup(&raw_commit, repo->get(), &id);
    if (rc != 0) return fail(fmt::format("读取提交 {} 失败: {}", oid, libgit2_error_text(rc)));
    Commit commit(raw_commit);
    auto trees = commit_trees(commit.get(), oid,
                              {"读取提交 {} 的树失败: {}", "读取提交 {} 的父提交失败: {}", "读取提交 {} 的父树失败: {}"});
    if (!trees) return fail(trees.error());
    git_diff* raw_diff = nullptr;
    rc = git_diff_tree_to_tree(&raw_diff, repo->get(), trees->parent_tree.get(), trees->tree.get(), nullptr);
    if (rc != 0) return fail(fmt::format("计算提交 {} 的差异失败: {}", oid, libgit2_error_text(rc)));
    Diff diff(raw_diff);
    // Rename detection with default options pairs a removed path with an added one, so a renamed
    // file is listed once with both paths.
    rc = git_diff_find_similar(diff.get(), nullptr);
    if (rc != 0) return fail(fmt::format("Detecting renamed files for commit {} failed: {}", oid, libgit2_error_text(rc)));
    git_diff_stats* raw_stats = nullptr;
    rc = git_diff_get_stats(&raw_stats, diff.get());
    if (rc != 0) return fail(fmt::format("读取提交 {} 的统计信息失败: {}", oid, libgit2_error_text(rc)));
    DiffStats stats(raw_stats);
    GitGraphCommitDetail out;
    out.oid = std::string(oid);
    // The counts are totals over the whole diff, including deltas whose status is skipped below.
    out.changed_files = git_diff_stats_files_changed(stats.get());
    out.insertions = git_diff_stats_insertions(stats.get());
    out.deletions = git_diff_stats_deletions(stats.get());
    for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        const char* status = delta_status_name(delta->status);
        if (status == nullptr) continue;
        const std::optional<std::string> new_path =
            delta->new_file.path ? std::optional(decode_utf8_lossy(delta->new_file.path)) : std::nullopt;
        const std::optional<std::string> old_path =
            delta->old_file.path ? std::optional(decode_utf8_lossy(delta->old_file.path)) : std::nullopt;
        GitGraphChangedFile file;
        // A deleted file is listed under its old path; any other file uses its new path, then its
        // old path, then "".
        file.path = delta->status == GIT_DELTA_DELETED && old_path ? *old_path : new_path.value_or(old_path.value_or(""));
        // `old_path` is set only when it differs from the listed path, as it does for a rename or
        // copy.
        if (old_path && *old_path != file.path) file.old_path = old_path;
        file.status = status;
        out.files.push_back(std::move(file));
    }
    const char* body = git_commit_body(commit.get());
    // A body that is not valid UTF-8 leaves `body` unset rather than garbled.
    if (body != nullptr && valid_utf8(body)) out.body = trim_copy(body);
    return out;
}

Result<GitDiffContentResult> read_commit_file_diff(std::string_view project_path, std::string_view oid,
                                                   std::string_view file_path,
                                                   const std::optional<std::string>& old_file_path) {
    auto repo = open_git_repository(project_path);
    if (!repo) return fail(repo.error());
    git_oid id;
    int rc = git_oid_fromstrn(&id, oid.data(), oid.size());
    if (rc != 0) return fail("Parsing commit OID failed: " + libgit2_error_text(rc));
    git_commit* raw_commit = nullptr;
    rc = git_commit_lookup(&raw_commit, repo->get(), &id);
    if (rc != 0) return fail(fmt::format("Reading commit {} failed: {}", oid, libgit2_error_text(rc)));
    Commit commit(raw_commit);
    auto trees = commit_trees(commit.get(), oid,
                              {"Reading tree for commit {} failed: {}", "Reading parent for commit {} failed: {}",
                               "Reading parent tree for commit {} failed: {}"});
    if (!trees) return fail(trees.error());
    // For a renamed file, the before side is read from the caller's old path in the parent tree.
    const std::string before_path = old_file_path ? *old_file_path : std::string(file_path);
    const auto side = [&](git_tree* tree, const std::string& path) -> Result<std::string> {
        // A null tree, which is the root commit's parent side, reads as empty content.
        if (tree == nullptr) return std::string();
        git_tree_entry* raw_entry = nullptr;
        const int r = git_tree_entry_bypath(&raw_entry, tree, path.c_str());
        // A path missing from one side, as for an added or deleted file, becomes empty content
        // rather than an error.
        if (r == GIT_ENOTFOUND) return std::string();
        if (r != 0) return fail(fmt::format("Reading committed file {} failed: {}", path, libgit2_error_text(r)));
        std::unique_ptr<git_tree_entry, GitFree<git_tree_entry, git_tree_entry_free>> entry(raw_entry);
        // An oversized blob is refused by `read_blob_limited`, and that failure fails the whole
        // request.
        return read_blob_limited(repo->get(), git_tree_entry_id(entry.get()));
    };
    auto before = side(trees->parent_tree.get(), before_path);
    if (!before) return fail(before.error());
    auto after = side(trees->tree.get(), std::string(file_path));
    if (!after) return fail(after.error());
    // Labels are seven-character ids, with "empty" for a root commit. The modified label cuts the
    // oid exactly as the caller passed it.
    const std::string original_label = trees->parent ? oid_text(&*trees->parent).substr(0, 7) : "empty";
    return build_diff_content_result(std::string(file_path), before_path, *before, file_path, *after, original_label,
                                     std::string(oid.substr(0, 7)));
}

}  // namespace mivora::git
