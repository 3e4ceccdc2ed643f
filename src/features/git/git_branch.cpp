/*
 * Implements the branch commands on a project's repository. The listing opens the repository with
 * libgit2, reads HEAD's short name once, walks local and then remote branches with a branch
 * iterator, adds upstream and ahead/behind counts for local ones and sorts the result. Creation
 * peels HEAD to its commit and creates the branch through libgit2. Switching, deleting and merging
 * spawn git through run_checked, which turns off terminal prompts and the editor, and then judge
 * git's exit status. Owned libgit2 handles are held in the Reference, Object and BranchIterator
 * wrappers, so every early return frees them.
 */
#include "features/git/git_branch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/utf8_text.hpp"
#include "features/git/git_utils.hpp"

namespace mivora::git {
namespace {

using BranchIterator = std::unique_ptr<git_branch_iterator, GitFree<git_branch_iterator, git_branch_iterator_free>>;

// A null pointer gives "", and so does text that is not valid UTF-8: the lossy decode differs from
// the input exactly when something was replaced. The listing skips branches whose name comes out
// empty.
std::string utf8_or_empty(const char* text) {
    if (text == nullptr) return {};
    std::string s(text);
    return decode_utf8_lossy(s) == s ? s : std::string();
}

// Peels a reference down to the commit it leads to; nullopt when it leads to none. The id is
// copied out before obj frees the object it belongs to.
std::optional<git_oid> target_commit(git_reference* ref) {
    git_object* raw = nullptr;
    if (git_reference_peel(&raw, ref, GIT_OBJECT_COMMIT) != 0) return std::nullopt;
    Object obj(raw);
    return *git_object_id(obj.get());
}

// GIT_TERMINAL_PROMPT=0 makes git fail instead of asking for credentials, and GIT_EDITOR=true
// makes any editor git opens exit at once. Only a failure to run git is an error here; a git that
// runs and fails comes back with its status for judged.
Result<GitRun> run_checked(std::string_view project_path, std::vector<std::string> args, std::string_view start_text) {
    platform::SpawnOptions command = git_command_in(project_path, std::move(args));
    set_command_env(command, "GIT_TERMINAL_PROMPT", "0");
    set_command_env(command, "GIT_EDITOR", "true");
    auto run = run_git(std::move(command));
    if (!run) return fail(fmt::format("{}: {}", start_text, run.error()));
    return run;
}

// A nonzero exit becomes git_failure_text of the run, with empty_text passed for the case where
// git gave no usable text.
Unit judged(const GitRun& run, std::string_view empty_text) {
    if (run.status.success()) return {};
    return fail(git_failure_text(run, empty_text));
}

}  // namespace

Unit check_git_name_argument(std::string_view name) {
    if (name.starts_with('-')) return fail(fmt::format("名称不能以“-”开头: {}", name));
    if (name.find_first_of("\r\n") != std::string_view::npos) return fail("名称不能包含换行");
    return {};
}

Result<std::vector<GitBranchListItem>> list_git_branches(std::string_view project_path) {
    auto repo = open_git_repository(project_path);
    if (!repo) return fail(repo.error());
    // current stays nullopt when HEAD cannot be read, and then no branch is marked current. The
    // block frees the HEAD reference right after its short name has been copied.
    std::optional<std::string> current;
    {
        git_reference* head = nullptr;
        if (git_repository_head(&head, repo->get()) == 0) {
            Reference owned(head);
            current = utf8_or_empty(git_reference_shorthand(head));
        }
    }
    std::vector<GitBranchListItem> items;
    struct Walk {
        git_branch_t type;
        const char* start;
        const char* next;
        const char* name;
    };
    // Each Walk pairs a branch type with its three error texts; locals are walked first, and any
    // libgit2 failure ends the whole listing with no items returned.
    for (const Walk& walk : {Walk{GIT_BRANCH_LOCAL, "列举本地分支失败", "读取分支失败", "获取分支名称失败"},
                             Walk{GIT_BRANCH_REMOTE, "列举远程分支失败", "读取远程分支失败", "获取远程分支名称失败"}}) {
        git_branch_iterator* raw_it = nullptr;
        int rc = git_branch_iterator_new(&raw_it, repo->get(), walk.type);
        if (rc != 0) return fail(fmt::format("{}: {}", walk.start, libgit2_error_text(rc)));
        BranchIterator it(raw_it);
        for (;;) {
            git_reference* raw_ref = nullptr;
            git_branch_t type{};
            rc = git_branch_next(&raw_ref, &type, it.get());
            if (rc == GIT_ITEROVER) break;
            if (rc != 0) return fail(fmt::format("{}: {}", walk.next, libgit2_error_text(rc)));
            Reference ref(raw_ref);
            const char* raw_name = nullptr;
            rc = git_branch_name(&raw_name, ref.get());
            if (rc != 0) return fail(fmt::format("{}: {}", walk.name, libgit2_error_text(rc)));
            GitBranchListItem item;
            item.name = utf8_or_empty(raw_name);
            // Branches whose names are not valid UTF-8 are left out of the listing.
            if (item.name.empty()) continue;
            item.is_remote = walk.type == GIT_BRANCH_REMOTE;
            if (!item.is_remote) {
                // Only local branches can be current; the test compares short names, so a local
                // branch whose short name equals HEAD's is marked current.
                item.is_current = current && *current == item.name;
                git_reference* raw_up = nullptr;
                // With no upstream, or when it cannot be read, upstream stays absent and ahead and
                // behind stay 0.
                if (git_branch_upstream(&raw_up, ref.get()) == 0) {
                    Reference up(raw_up);
                    const char* up_name = nullptr;
                    if (git_branch_name(&up_name, up.get()) == 0) {
                        std::string n = utf8_or_empty(up_name);
                        if (!n.empty()) item.upstream = n;
                    }
                    auto local_oid = target_commit(ref.get());
                    auto up_oid = target_commit(up.get());
                    std::size_t ahead = 0, behind = 0;
                    // ahead counts commits on the local branch that the upstream lacks, and behind
                    // the reverse; when either side does not peel to a commit or the graph walk
                    // fails, both stay 0, which looks the same as being in step.
                    if (local_oid && up_oid &&
                        git_graph_ahead_behind(&ahead, &behind, repo->get(), &*local_oid, &*up_oid) == 0) {
                        item.ahead = ahead;
                        item.behind = behind;
                    }
                }
            }
            items.push_back(std::move(item));
        }
    }
    // Order: the current branch first, then locals before remotes, then names by byte value;
    // stable_sort keeps the iterator's order where all three tie.
    std::stable_sort(items.begin(), items.end(), [](const GitBranchListItem& a, const GitBranchListItem& b) {
        if (a.is_current != b.is_current) return a.is_current;
        if (a.is_remote != b.is_remote) return !a.is_remote;
        return a.name < b.name;
    });
    return items;
}

Unit create_git_branch(std::string_view project_path, std::string_view trimmed_name) {
    auto repo = open_git_repository(project_path);
    if (!repo) return fail(repo.error());
    git_reference* raw_head = nullptr;
    int rc = git_repository_head(&raw_head, repo->get());
    if (rc != 0) return fail("获取 HEAD 失败: " + libgit2_error_text(rc));
    Reference head(raw_head);
    git_object* raw_commit = nullptr;
    rc = git_reference_peel(&raw_commit, head.get(), GIT_OBJECT_COMMIT);
    if (rc != 0) return fail("获取 HEAD 提交失败: " + libgit2_error_text(rc));
    Object commit(raw_commit);
    git_reference* created = nullptr;
    const std::string name(trimmed_name);
    // The peel above asked for a commit, so the object is cast to git_commit. A force value of 0
    // makes the creation fail when a branch of that name already exists.
    rc = git_branch_create(&created, repo->get(), name.c_str(), reinterpret_cast<git_commit*>(commit.get()), 0);
    if (rc != 0) return fail("创建分支失败: " + libgit2_error_text(rc));
    Reference owned(created);
    return {};
}

Unit switch_git_branch(std::string_view project_path, std::string_view name) {
    if (auto ok = check_git_name_argument(name); !ok) return ok;
    auto repo = open_git_repository(project_path);
    if (!repo) return fail(repo.error());
    bool remote = false;
    {
        const std::string n(name);
        git_reference* raw = nullptr;
        // A name found among remote branches is checked out with --track, creating a local branch
        // that tracks it; only whether the lookup succeeded matters.
        if (git_branch_lookup(&raw, repo->get(), n.c_str(), GIT_BRANCH_REMOTE) == 0) {
            Reference owned(raw);
            remote = true;
        }
    }
    std::vector<std::string> args{"checkout"};
    // A name ending in "/HEAD", such as a remote's HEAD, gets no --track.
    if (remote && !name.ends_with("/HEAD")) args.push_back("--track");
    args.emplace_back(name);
    // Without "--" a name that is also a file would check out that file over its edits.
    args.emplace_back("--");
    auto run = run_checked(project_path, std::move(args), "执行 git checkout 失败");
    if (!run) return fail(run.error());
    return judged(*run, "切换分支失败");
}

Unit delete_git_branch(std::string_view project_path, std::string_view name, bool force) {
    if (auto ok = check_git_name_argument(name); !ok) return ok;
    // git's -d refuses to delete a branch that is not merged, while -D deletes it anyway.
    auto run = run_checked(project_path, {"branch", force ? "-D" : "-d", std::string(name)}, "执行 git branch 删除失败");
    if (!run) return fail(run.error());
    return judged(*run, "删除分支失败");
}

// A merge that git rejects is not an error of the Result: success follows git's exit status, and
// the message is git's trimmed stdout and stderr together, or a fixed text when git printed
// nothing.
Result<GitRemoteResult> merge_git_branch(std::string_view project_path, std::string_view branch_name) {
    if (auto ok = check_git_name_argument(branch_name); !ok) return fail(ok.error());
    auto run = run_checked(project_path, {"merge", std::string(branch_name)}, "执行 git merge 失败");
    if (!run) return fail(run.error());
    GitRemoteResult result;
    result.success = run->status.success();
    result.message = trim_copy(run->out + run->err);
    if (result.message.empty()) result.message = result.success ? "合并成功" : "合并失败";
    return result;
}

}  // namespace mivora::git
