#pragma once
// Repository access shared by every git command: one normal form for project paths, libgit2
// handles and error texts, the per-repository read/write locks, the shape of an asynchronous git
// command and the git command line.
//
// Threads: everything here may be called from any thread. `run_git_task` blocks the calling task
// worker until its body has run on the blocking pool; bodies block on their lock, on libgit2 and on
// git child processes. The lock table's mutex is held only for one lookup or insertion.
//
// Paths compare exactly, byte for byte (no case folding): Linux file systems are case-sensitive.
#include <git2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/task_runtime.hpp"
#include "platform/process.hpp"

namespace mivora::git {

// ---- paths ----------------------------------------------------------------------------------

// "\\?\UNC\server\share" -> "\\server\share"; a leading "\\?\" removed; anything else unchanged.
std::string strip_verbatim_prefix(std::string_view text);
// The path as text (invalid UTF-8 replaced by U+FFFD) through strip_verbatim_prefix.
std::string simplify_path(const std::filesystem::path& path);
// realpath(3) of the path, simplified; the given text unchanged when that fails. Never fails.
std::string canonicalize_simplified(std::string_view path);
// True when `inner` equals `outer` or lies below it, component by component.
bool path_within(const std::filesystem::path& outer, const std::filesystem::path& inner);

// ---- libgit2 --------------------------------------------------------------------------------

// libgit2 initialised once for the process (idempotent).
void ensure_libgit2();

// The last libgit2 error of this thread for the return code `code`: its message, then
// "; class={name} ({n})" unless the class is none, then "; code={name} ({n})" unless the code is
// the generic error.
std::string libgit2_error_text(int code);
// The CamelCase names of libgit2's error classes and codes ("Repository", "NotFound").
std::string_view libgit2_class_name(int klass);
std::string_view libgit2_code_name(int code);

struct RepositoryDeleter {
    void operator()(git_repository* r) const { git_repository_free(r); }
};
using Repository = std::unique_ptr<git_repository, RepositoryDeleter>;

// Owning handles for the libgit2 objects the bodies use.
template <class T, void (*Free)(T*)>
struct GitFree {
    void operator()(T* p) const { Free(p); }
};
using Index = std::unique_ptr<git_index, GitFree<git_index, git_index_free>>;
using Reference = std::unique_ptr<git_reference, GitFree<git_reference, git_reference_free>>;
using Object = std::unique_ptr<git_object, GitFree<git_object, git_object_free>>;
using Commit = std::unique_ptr<git_commit, GitFree<git_commit, git_commit_free>>;
using Tree = std::unique_ptr<git_tree, GitFree<git_tree, git_tree_free>>;
using Diff = std::unique_ptr<git_diff, GitFree<git_diff, git_diff_free>>;
using StatusList = std::unique_ptr<git_status_list, GitFree<git_status_list, git_status_list_free>>;

// Opens the repository whose top folder is canonicalize_simplified(project_path), without
// searching upward. Fails with "打开 Git 仓库失败: {}". A repository owned by another user is
// refused by libgit2 (its ownership check) with that text.
Result<Repository> open_git_repository(std::string_view project_path);

// The name of the repository's current operation state ("clean", "merge", "rebase-interactive", ...).
std::string repository_state_name(git_repository* repo);

// Refuses while an operation is unfinished or the index holds conflicts.
Unit ensure_git_operation_clean(git_repository* repo);

// ---- locks ----------------------------------------------------------------------------------

enum class GitLockMode { Read, Write };

using RepositoryLock = std::shared_ptr<std::shared_mutex>;

// The project's repository lock: keyed by the canonical git folder of the repository found at or
// above the project folder, else by the folder's own canonical path. Never fails; entries live for
// the process.
RepositoryLock get_repository_lock(std::string_view project_path);

// Runs `body` under the project's lock in `mode`, on this thread.
template <class T>
Result<T> with_repository_lock(std::string_view project_path, GitLockMode mode, const std::function<Result<T>()>& body) {
    RepositoryLock lock = get_repository_lock(project_path);
    if (mode == GitLockMode::Write) {
        std::unique_lock guard(*lock);
        return body();
    }
    std::shared_lock guard(*lock);
    return body();
}

// The shape of an asynchronous git command: `body` runs on the blocking pool under the project's
// lock; a body that throws gives "{label}后台任务失败: {cause}" (the lock is released first).
template <class T>
Result<T> run_git_task(std::string_view label, std::string project_path, GitLockMode mode,
                       std::function<Result<T>()> body) {
    return TaskRuntime::shared().run_blocking<T>(
        label, [project_path = std::move(project_path), mode, body = std::move(body)]() -> Result<T> {
            return with_repository_lock<T>(project_path, mode, body);
        });
}

// ---- the git command line -------------------------------------------------------------------

// A process command for "git", looked up on our PATH, in a session of its own with standard input
// from /dev/null and our environment; callers add arguments, variables and the working folder.
platform::SpawnOptions new_git_command();

// Sets NAME=value in the command's environment (replacing an earlier value).
void set_command_env(platform::SpawnOptions& command, std::string_view name, std::string_view value);

struct GitRun {
    platform::ExitStatus status;
    std::string out;  // decoded as UTF-8, invalid sequences replaced
    std::string err;
};

// Runs `command` to its end (no time limit worth the name: a commit hook may take its time),
// feeding `input` to its standard input when given. When it ends, what is left of its process
// group goes too. Fails with the system's text when git cannot be started or waited for.
Result<GitRun> run_git(platform::SpawnOptions command, std::optional<std::string> input = std::nullopt);

// A git command with `args` in canonicalize_simplified(project_path).
platform::SpawnOptions git_command_in(std::string_view project_path, std::vector<std::string> args);

// Trimmed standard error, else trimmed standard output, else `fallback`.
std::string git_failure_text(const GitRun& run, std::string_view fallback);

// Leading and trailing ASCII white space removed.
std::string trim_copy(std::string_view text);

}  // namespace mivora::git
