/*
 * Stages, unstages, discards and commits whole files, mixing git subprocesses (add, restore,
 * commit) with libgit2 work on the index, HEAD and status. Every public entry except stage_paths
 * and read_head_commit_oid first refuses while an operation is unfinished, before anything
 * changes. A commit stages the chosen files, runs git commit, then reads HEAD back for the new id.
 * A discard sorts paths by status into untracked files, trashed one by one, and tracked ones,
 * restored together, then reads status again to confirm.
 */
#include "features/git/git_commit.hpp"

#include <cstring>
#include <map>

#include "core/utf8_text.hpp"
#include "platform/trash.hpp"

namespace mivora::git {

namespace fs = std::filesystem;

namespace {

Unit open_and_check_clean(std::string_view project_path) {
    auto repo = open_git_repository(project_path);
    if (!repo) return fail(repo.error());
    return ensure_git_operation_clean(repo->get());
}

// Any of these bits means the index differs from HEAD, which is how discard_changes tells a
// never-added file (WT_NEW alone) from one staged as new.
constexpr unsigned kIndexFlags = GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_DELETED |
                                 GIT_STATUS_INDEX_RENAMED | GIT_STATUS_INDEX_TYPECHANGE;
constexpr unsigned kWorktreeFlags = GIT_STATUS_WT_NEW | GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED |
                                    GIT_STATUS_WT_TYPECHANGE | GIT_STATUS_WT_RENAMED;

// Path -> status flags, untracked files listed one by one, ignored files left out.
Result<std::vector<std::pair<std::string, unsigned>>> read_status_flags(git_repository* repo) {
    git_status_options options;
    git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    // Recursing into untracked directories lists each file rather than the directory, so a
    // caller's file path can match an entry exactly.
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
    git_status_list* raw = nullptr;
    const int rc = git_status_list_new(&raw, repo, &options);
    if (rc != 0) return fail(libgit2_error_text(rc));
    StatusList list(raw);
    std::vector<std::pair<std::string, unsigned>> entries;
    const std::size_t n = git_status_list_entrycount(list.get());
    for (std::size_t i = 0; i < n; ++i) {
        const git_status_entry* entry = git_status_byindex(list.get(), i);
        // The work-tree delta wins; an entry with only staged changes falls back to HEAD-to-index,
        // and one with neither is skipped.
        const git_diff_delta* delta = entry->index_to_workdir != nullptr ? entry->index_to_workdir : entry->head_to_index;
        if (delta == nullptr) continue;
        const char* path = delta->new_file.path != nullptr ? delta->new_file.path : delta->old_file.path;
        if (path == nullptr || find_utf8_error(path)) continue;
        entries.emplace_back(path, static_cast<unsigned>(entry->status));
    }
    return entries;
}

// The message is one argv element after -m, so no quoting is involved; a failed spawn and a
// non-zero exit produce different errors.
Unit run_commit(std::string_view project_path, const std::string& message, bool amend) {
    std::vector<std::string> args = {"commit"};
    if (amend) args.emplace_back("--amend");
    args.emplace_back("-m");
    args.push_back(message);
    auto run = run_git(git_command_in(project_path, std::move(args)));
    if (!run) return fail("执行 git commit 失败: " + run.error());
    if (!run->status.success()) return fail(git_failure_text(*run, amend ? "修改提交失败" : "创建提交失败"));
    return {};
}

// Order matters: the clean check precedes any change, staging finishes before git commit reads the
// index, and HEAD is read only afterwards so the id is the new commit. An empty files list commits
// what is already staged; if git commit fails, the files stay staged.
Result<GitCommitResult> commit_with(std::string_view project_path, const std::string& message,
                                    const std::vector<std::string>& files, bool amend) {
    if (auto clean = open_and_check_clean(project_path); !clean) return fail(clean.error());
    if (auto staged = stage_paths(project_path, files); !staged) return fail(staged.error());
    if (auto committed = run_commit(project_path, message, amend); !committed) return fail(committed.error());
    auto oid = read_head_commit_oid(project_path);
    if (!oid) return fail(oid.error());
    return GitCommitResult{std::move(*oid), message};
}

}  // namespace

// Does no clean check itself. --all stages deletions too, and -- keeps a path starting with a dash
// from being read as an option; all paths go to one git add, so one bad path fails the call.
Unit stage_paths(std::string_view project_path, const std::vector<std::string>& paths) {
    if (paths.empty()) return {};
    std::vector<std::string> args = {"--literal-pathspecs", "add", "--all", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    auto run = run_git(git_command_in(project_path, std::move(args)));
    if (!run) return fail("执行 git add 失败: " + run.error());
    if (!run->status.success()) return fail(git_failure_text(*run, "git add 执行失败"));
    return {};
}

Unit stage_files(std::string_view project_path, const std::vector<std::string>& files) {
    if (auto clean = open_and_check_clean(project_path); !clean) return fail(clean.error());
    return stage_paths(project_path, files);
}

// Edits the index through libgit2 instead of git reset so each path matches exactly. An empty list
// with no HEAD runs no loop and writes the index back unchanged.
Unit unstage_files(std::string_view project_path, const std::vector<std::string>& files) {
    auto repo = open_git_repository(project_path);
    if (!repo) return fail(repo.error());
    if (auto clean = ensure_git_operation_clean(repo->get()); !clean) return fail(clean.error());
    git_index* raw_index = nullptr;
    if (const int rc = git_repository_index(&raw_index, repo->get()); rc != 0)
        return fail("获取索引失败: " + libgit2_error_text(rc));
    Index index(raw_index);

    git_reference* raw_head = nullptr;
    Tree tree;
    // Any failure to read HEAD, not only an unborn branch, leaves tree empty, so every named path
    // is simply removed from the index.
    if (git_repository_head(&raw_head, repo->get()) == 0) {
        Reference head(raw_head);
        git_object* raw_commit = nullptr;
        if (const int rc = git_reference_peel(&raw_commit, head.get(), GIT_OBJECT_COMMIT); rc != 0)
            return fail("获取 HEAD 提交失败: " + libgit2_error_text(rc));
        Commit commit(reinterpret_cast<git_commit*>(raw_commit));
        if (files.empty()) {
            // libgit2 refuses an empty list of paths; its text is the answer.
            git_strarray none{nullptr, 0};
            const int rc = git_reset_default(repo->get(), reinterpret_cast<git_object*>(commit.get()), &none);
            if (rc != 0) return fail("取消暂存失败: " + libgit2_error_text(rc));
            return {};
        }
        git_tree* raw_tree = nullptr;
        if (const int rc = git_commit_tree(&raw_tree, commit.get()); rc != 0)
            return fail("取消暂存失败: " + libgit2_error_text(rc));
        tree.reset(raw_tree);
    }

    // Each named entry exactly: HEAD's version back, or out of the index when HEAD has none.
    for (const std::string& path : files) {
        git_tree_entry* raw_entry = nullptr;
        // Only a blob in HEAD's tree is put back; a miss, a directory or a submodule at that path
        // falls to removal below.
        if (tree && git_tree_entry_bypath(&raw_entry, tree.get(), path.c_str()) == 0 &&
            git_tree_entry_type(raw_entry) == GIT_OBJECT_BLOB) {
            std::unique_ptr<git_tree_entry, GitFree<git_tree_entry, git_tree_entry_free>> entry(raw_entry);
            git_index_entry replacement;
            // Zeroing leaves times, size, flags and stage at zero, so only mode, id and path come
            // from HEAD.
            std::memset(&replacement, 0, sizeof replacement);
            replacement.mode = static_cast<std::uint32_t>(git_tree_entry_filemode(entry.get()));
            git_oid_cpy(&replacement.id, git_tree_entry_id(entry.get()));
            replacement.path = path.c_str();
            if (const int rc = git_index_add(index.get(), &replacement); rc != 0)
                return fail(fmt::format("取消暂存 {} 失败: {}", path, libgit2_error_text(rc)));
            continue;
        }
        if (raw_entry != nullptr) git_tree_entry_free(raw_entry);
        // A path with no HEAD version leaves the index, which turns a staged new file back into an
        // untracked one.
        const int rc = git_index_remove_bypath(index.get(), path.c_str());
        if (rc != 0) return fail(fmt::format("取消暂存 {} 失败: {}", path, libgit2_error_text(rc)));
    }
    // Changes reach disk only here; an error inside the loop returns first, so the on-disk index
    // stays as it was.
    if (const int rc = git_index_write(index.get()); rc != 0) return fail("写入索引失败: " + libgit2_error_text(rc));
    return {};
}

// Paths absent from the status list, such as clean or ignored ones, are skipped silently. A trash
// failure stops the call before git restore, leaving earlier files already trashed.
Unit discard_changes(std::string_view project_path, const std::vector<std::string>& files) {
    auto repo = open_git_repository(project_path);
    if (!repo) return fail(repo.error());
    if (auto clean = ensure_git_operation_clean(repo->get()); !clean) return fail(clean.error());
    auto listed = read_status_flags(repo->get());
    if (!listed) return fail("获取 Git 状态失败: " + listed.error());
    std::map<std::string, unsigned> flags(listed->begin(), listed->end());

    std::vector<std::string> restore;
    for (const std::string& path : files) {
        auto it = flags.find(path);
        if (it == flags.end()) continue;
        const unsigned status = it->second;
        // Example: a file never added carries WT_NEW only and is trashed; one added then edited
        // carries INDEX_NEW|WT_MODIFIED and goes back to its staged content.
        const bool untracked = (status & GIT_STATUS_WT_NEW) != 0 && (status & kIndexFlags) == 0;
        if (!untracked) {
            if (status != 0) restore.push_back(path);
            continue;
        }
        std::error_code ec;
        const fs::path root = fs::canonical(canonicalize_simplified(project_path), ec);
        if (ec) return fail("解析项目目录失败: " + ec.message());
        const fs::path candidate = root / path;
        // A path gone since the status read is skipped; symlink_status counts a dangling link as
        // existing.
        if (!fs::exists(fs::symlink_status(candidate, ec))) continue;
        const fs::path real = fs::canonical(candidate, ec);
        if (ec) return fail(fmt::format("解析未跟踪路径 {} 失败: {}", path, ec.message()));
        // A link resolving outside the project, or to its root, fails the whole discard rather
        // than being skipped.
        if (real == root || !path_within(root, real)) return fail("拒绝丢弃项目目录之外的路径: " + path);
        // The listed entry itself goes to the trash: for a link inside the project that is the
        // link, never the file it points to.
        if (auto moved = platform::move_to_trash(candidate); !moved)
            return fail(fmt::format("移动 {} 到回收站失败: {}", path, moved.error()));
    }
    if (restore.empty()) return {};

    // --worktree alone restores from the index and leaves the index untouched, so staged content
    // is kept.
    std::vector<std::string> args = {"--literal-pathspecs", "restore", "--worktree", "--"};
    args.insert(args.end(), restore.begin(), restore.end());
    auto run = run_git(git_command_in(project_path, std::move(args)));
    if (!run) return fail("执行 git restore 失败: " + run.error());
    if (!run->status.success()) return fail(git_failure_text(*run, "丢弃更改失败"));

    // Status is read again: any restored path still showing a work-tree or conflict bit is named,
    // e.g. "a.txt, b.txt", and the call fails although git exited with success; other dirty files
    // are ignored.
    auto after = read_status_flags(repo->get());
    if (!after) return fail("验证丢弃结果失败: " + after.error());
    std::string remaining;
    for (const auto& [path, status] : *after) {
        if ((status & (kWorktreeFlags | GIT_STATUS_CONFLICTED)) == 0) continue;
        if (std::find(restore.begin(), restore.end(), path) == restore.end()) continue;
        if (!remaining.empty()) remaining += ", ";
        remaining += path;
    }
    if (!remaining.empty()) return fail("以下文件仍有未暂存更改: " + remaining);
    return {};
}

// Unlike unstage_files, a missing HEAD is an error here, so this fails on an unborn branch.
Result<std::string> read_head_commit_oid(std::string_view project_path) {
    auto repo = open_git_repository(project_path);
    if (!repo) return fail(repo.error());
    git_reference* raw_head = nullptr;
    if (const int rc = git_repository_head(&raw_head, repo->get()); rc != 0)
        return fail("获取 HEAD 失败: " + libgit2_error_text(rc));
    Reference head(raw_head);
    git_object* raw_commit = nullptr;
    if (const int rc = git_reference_peel(&raw_commit, head.get(), GIT_OBJECT_COMMIT); rc != 0)
        return fail("获取 HEAD 提交失败: " + libgit2_error_text(rc));
    Commit commit(reinterpret_cast<git_commit*>(raw_commit));
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(hex, sizeof hex, git_commit_id(commit.get()));
    return std::string(hex);
}

Result<GitCommitResult> create_commit(std::string_view project_path, const std::string& message,
                                      const std::vector<std::string>& files) {
    return commit_with(project_path, message, files, false);
}

// Same path as create_commit plus --amend: files are staged onto the amended commit and the given
// message replaces the old one.
Result<GitCommitResult> amend_commit(std::string_view project_path, const std::string& message,
                                     const std::vector<std::string>& files) {
    return commit_with(project_path, message, files, true);
}

}  // namespace mivora::git
