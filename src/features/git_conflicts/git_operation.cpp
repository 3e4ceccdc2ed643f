/*
 * Aborts or continues the operation a repository stopped in by running git as a child process.
 * read_state opens the repository through libgit2, can refuse while the index still holds
 * conflicts, and returns the state name. The public functions match that name, exactly or by
 * prefix, to a subcommand. run_operation spawns git under a time limit and reports two things: a
 * start or timeout error through an out parameter, or a failure text. run_git_abort and
 * continue_operation turn those two outputs into a single message.
 */
#include "features/git_conflicts/git_operation.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "core/utf8_text.hpp"
#include "features/git/git_utils.hpp"
#include "platform/process.hpp"

namespace mivora::git {
namespace {

constexpr std::string_view kBisect = "当前处于 bisect 状态，请使用 git bisect reset 结束操作";
constexpr std::string_view kMailbox = "当前处于邮件补丁应用状态，请在终端完成或中止该操作";

// The state, read with the repository closed again before any child starts.
Result<std::string> read_state(std::string_view project_path, bool check_conflicts) {
    // The repository handle is local to this function, so it is closed when the state name is
    // returned, before any caller spawns git on the same repository.
    auto repo = open_git_repository(project_path);
    if (!repo) return fail(repo.error());
    if (check_conflicts) {
        git_index* raw = nullptr;
        int rc = git_repository_index(&raw, repo->get());
        // The force flag 1 makes libgit2 reload the index from disk, so conflicts staged since the
        // repository was opened are seen.
        if (rc == 0) rc = git_index_read(raw, 1);
        // The raw pointer is wrapped before rc is checked, so the owner frees whatever index was
        // obtained on every return path below.
        Index index(raw);
        if (rc != 0) return fail("读取 Git 索引失败: " + libgit2_error_text(rc));
        // Only continue_operation asks for this check; an abort has to work while conflicts
        // remain.
        if (git_index_has_conflicts(index.get())) return fail("仍有未解决冲突，请先逐个解决并暂存冲突文件");
    }
    return repository_state_name(repo->get());
}

// The failure text of a finished run: trimmed standard error, else standard output, else none.
std::optional<std::string> run_operation(std::string_view project_path, std::vector<std::string> args,
                                         std::chrono::milliseconds limit, std::string& start_error) {
    // Setting both editor variables to "true" makes any editor git would start exit at once with
    // success. GIT_TERMINAL_PROMPT=0 makes git fail instead of waiting for credentials on a
    // terminal.
    platform::SpawnOptions command = git_command_in(project_path, args);
    set_command_env(command, "GIT_EDITOR", "true");
    set_command_env(command, "GIT_SEQUENCE_EDITOR", "true");
    set_command_env(command, "GIT_TERMINAL_PROMPT", "0");
    platform::RunLimits limits;
    limits.timeout = limit;
    auto run = platform::run_captured(command, limits);
    // The return contract is as follows. nullopt means the run succeeded. An empty string with
    // start_error set means the process did not run to the end. Any other string is the failure
    // text, which can itself be empty.
    if (!run) {
        // The timeout text names the first two arguments and the limit in whole seconds, e.g. "git
        // commit --no-edit" with 120 for the default 120000 ms.
        if (run.error().kind == platform::RunError::Kind::TimedOut)
            start_error = fmt::format("git {} {} 在 {} 秒内没有结束，已终止该 git 进程", args[0], args[1],
                                      std::chrono::duration_cast<std::chrono::seconds>(limit).count());
        else
            start_error = run.error().detail;
        return std::string();
    }
    if (run->status.success()) return std::nullopt;
    std::string text = trim_copy(decode_utf8_lossy(run->stderr_bytes));
    // Standard error is preferred. Standard output is used only when standard error is empty after
    // trimming.
    if (text.empty()) text = trim_copy(decode_utf8_lossy(run->stdout_bytes));
    return text;
}

Unit run_git_abort(std::string_view project_path, std::string_view word, std::chrono::milliseconds limit) {
    std::string start_error;
    auto failure = run_operation(project_path, {std::string(word), "--abort"}, limit, start_error);
    if (!failure) return {};
    if (!start_error.empty()) {
        // A start error beginning with "git " is the complete timeout message from run_operation
        // and is passed on unchanged. Any other start error gets the command prefixed.
        if (start_error.starts_with("git ")) return fail(start_error);
        return fail(fmt::format("执行 git {} --abort 失败: {}", word, start_error));
    }
    // The child exited with failure but printed nothing, so a generic message naming the operation
    // is returned.
    if (failure->empty()) return fail(fmt::format("中止 {} 操作失败", word));
    return fail(*failure);
}

}  // namespace

Unit abort_merge(std::string_view project_path, std::chrono::milliseconds limit) {
    auto state = read_state(project_path, false);
    if (!state) return fail(state.error());
    // Every state except "merge" is refused here, including "clean", so this never runs git merge
    // --abort outside a merge.
    if (*state != "merge") return fail("当前并非合并状态；请使用通用 Git 操作中止功能");
    return run_git_abort(project_path, "merge", limit);
}

Unit abort_operation(std::string_view project_path, std::chrono::milliseconds limit) {
    auto state = read_state(project_path, false);
    if (!state) return fail(state.error());
    const std::string& s = *state;
    if (s == "clean") return fail("当前没有可中止的 Git 操作");
    if (s == "bisect") return fail(std::string(kBisect));
    // Both mailbox state names are caught before the fallback below, which would otherwise send
    // them to git rebase --abort.
    if (s == "apply-mailbox" || s == "apply-mailbox-or-rebase") return fail(std::string(kMailbox));
    if (s == "merge") return run_git_abort(project_path, "merge", limit);
    // The prefix match sends every state name starting with "revert" or "cherry-pick" to the same
    // subcommand, whatever follows the prefix.
    if (s.starts_with("revert")) return run_git_abort(project_path, "revert", limit);
    if (s.starts_with("cherry-pick")) return run_git_abort(project_path, "cherry-pick", limit);
    // Every state name not matched above is aborted with git rebase --abort.
    return run_git_abort(project_path, "rebase", limit);
}

Unit continue_operation(std::string_view project_path, std::chrono::milliseconds limit) {
    // Passing true makes any conflict still in the index stop the continue before git is started.
    auto state = read_state(project_path, true);
    if (!state) return fail(state.error());
    const std::string& s = *state;
    if (s == "clean") return fail("当前没有可继续的 Git 操作");
    if (s == "bisect") return fail(std::string(kBisect));
    if (s == "apply-mailbox" || s == "apply-mailbox-or-rebase") return fail(std::string(kMailbox));
    std::vector<std::string> args;
    // A merge is continued by committing with the message git prepared, without opening an editor.
    // Revert, cherry-pick and every other state use their own --continue.
    if (s == "merge") args = {"commit", "--no-edit"};
    else if (s.starts_with("revert")) args = {"revert", "--continue"};
    else if (s.starts_with("cherry-pick")) args = {"cherry-pick", "--continue"};
    else args = {"rebase", "--continue"};
    std::string start_error;
    auto failure = run_operation(project_path, args, limit, start_error);
    if (!failure) return {};
    if (!start_error.empty()) {
        if (start_error.starts_with("git ")) return fail(start_error);
        // A start error is wrapped with both arguments, e.g. "git revert --continue", unless it is
        // already the full timeout message.
        return fail(fmt::format("执行 git {} {} 失败: {}", args[0], args[1], start_error));
    }
    if (failure->empty()) return fail(fmt::format("继续 {} 操作失败", args[0]));
    return fail(*failure);
}

}  // namespace mivora::git
