/*
 * Runs git as a child process for remote operations under a process-wide time limit, and builds
 * the safe pull from those runs. run_git_remote_command refuses an unfinished operation, spawns
 * git with the proxy environment and no prompts, and drains stdout and stderr on two detached
 * reader threads. It polls for exit until git ends or the limit passes, kills the remaining
 * process tree, joins the readers, and masks credentials in the combined output. pull_with_stash
 * records the newest stash, pushes a stash, pulls fast-forward only, and then applies and drops
 * the stash only when the push created a new one.
 */
#include "features/git/git_remote.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <regex>
#include <thread>

#include "core/utf8_text.hpp"
#include "features/git/git_utils.hpp"

namespace mivora::git {
namespace {

// Atomic because every run reads the limit while tests may store a shorter one from another
// thread.
std::atomic<long long> g_limit_ms{300'000};

using PipeResult = Result<std::string>;

// Reads the pipe to its end on a detached thread: a reader that outlives the run (a descendant that
// escaped the kill keeps the pipe open) owns its descriptor and its result slot.
std::future<PipeResult> start_pipe_reader(std::string label, platform::UniqueFd pipe) {
    // The promise is shared with the detached thread, so it stays valid even after the caller has
    // dropped the future.
    auto promise = std::make_shared<std::promise<PipeResult>>();
    std::future<PipeResult> future = promise->get_future();
    std::thread([promise, label = std::move(label), fd = std::move(pipe)]() mutable {
        try {
            std::string bytes;
            char buffer[16384];
            // Reads until end of file (n == 0). EINTR is retried, and any other read error becomes
            // a failed result that carries the label.
            for (;;) {
                const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
                if (n > 0) {
                    bytes.append(buffer, static_cast<std::size_t>(n));
                    continue;
                }
                if (n == 0) break;
                if (errno == EINTR) continue;
                const int err = errno;
                fd.reset();
                promise->set_value(fail(fmt::format("读取 git {} 失败: {}", label, platform::os_error_text(err))));
                return;
            }
            fd.reset();
            promise->set_value(std::move(bytes));
        } catch (...) {
            try {
                promise->set_exception(std::current_exception());
            } catch (...) {
            }
        }
    }).detach();
    return future;
}

// get blocks until the pipe reaches its end; a stored exception is rethrown and turned into a
// failure text.
PipeResult join_pipe_reader(std::future<PipeResult>& future, std::string_view label) {
    try {
        return future.get();
    } catch (...) {
        return fail(fmt::format("读取 git {} 的线程异常退出", label));
    }
}

// Clears "remote.{name}.mivoraNeedsFetch" after a successful fetch: of the named remote, or of
// every remote when the arguments name none.
Unit clear_needs_fetch(std::string_view project_path, const std::vector<std::string>& args) {
    // The remote is the first argument after the subcommand that is not an option. For example,
    // {"fetch", "--prune", "origin"} names "origin", while {"fetch", "--all"} names none and
    // clears every remote.
    std::optional<std::string> named;
    for (std::size_t i = 1; i < args.size(); ++i)
        if (!args[i].starts_with("-")) {
            named = args[i];
            break;
        }
    auto repo = open_git_repository(project_path);
    if (!repo) return fail(repo.error());
    git_strarray names{};
    int rc = git_remote_list(&names, repo->get());
    if (rc != 0) return fail(libgit2_error_text(rc));
    std::unique_ptr<git_strarray, void (*)(git_strarray*)> names_guard(&names, git_strarray_dispose);
    git_config* config = nullptr;
    rc = git_repository_config(&config, repo->get());
    if (rc != 0) return fail(libgit2_error_text(rc));
    std::unique_ptr<git_config, void (*)(git_config*)> config_guard(config, git_config_free);
    // Written to the repository's own file, never to a user's or system's configuration.
    git_config* local = nullptr;
    rc = git_config_open_level(&local, config, GIT_CONFIG_LEVEL_LOCAL);
    if (rc != 0) return fail(libgit2_error_text(rc));
    std::unique_ptr<git_config, void (*)(git_config*)> local_guard(local, git_config_free);
    for (std::size_t i = 0; i < names.count; ++i) {
        const std::string name = names.strings[i];
        // Names that change under lossy UTF-8 decoding are skipped, so they are never built into a
        // config key.
        if (decode_utf8_lossy(name) != name) continue;
        if (named && name != *named) continue;
        const std::string key = "remote." + name + ".mivoraNeedsFetch";
        int value = 0;
        // Only keys present and true are rewritten; absent or false keys cause no configuration
        // write.
        if (git_config_get_bool(&value, local, key.c_str()) != 0 || value == 0) continue;
        rc = git_config_set_bool(local, key.c_str(), 0);
        if (rc != 0) return fail(libgit2_error_text(rc));
    }
    return {};
}

}  // namespace

std::chrono::milliseconds git_remote_time_limit() { return std::chrono::milliseconds(g_limit_ms.load()); }
void set_git_remote_time_limit(std::chrono::milliseconds limit) { g_limit_ms.store(limit.count()); }

platform::SpawnOptions new_git_command_with_proxy(const ResolvedNetworkProxy& proxy) {
    platform::SpawnOptions command = new_git_command();
    if (!command.env) command.env = platform::current_environment();
    apply_proxy_environment(*command.env, proxy);
    return command;
}

std::string mask_url_credentials(std::string_view text) {
    static const std::regex userinfo(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^/@\s]+@)");
    return std::regex_replace(std::string(text), userinfo, "$1***@");
}

Result<GitRemoteResult> run_git_remote_command(std::string_view project_path, const std::vector<std::string>& args,
                                               std::string_view success_text, std::string_view failure_text,
                                               const ResolvedNetworkProxy& proxy) {
    {
        // The repository handle lives only in this scope, so it is closed before git starts.
        auto repo = open_git_repository(project_path);
        if (!repo) return fail(repo.error());
        if (auto clean = ensure_git_operation_clean(repo->get()); !clean) return fail(clean.error());
    }
    platform::SpawnOptions command = new_git_command_with_proxy(proxy);
    command.args = args;
    command.cwd = std::filesystem::path(canonicalize_simplified(project_path));
    set_command_env(command, "GIT_TERMINAL_PROMPT", "0");
    set_command_env(command, "GIT_EDITOR", "true");
    command.stdin_mode = platform::Stdio::Null;
    command.stdout_mode = platform::Stdio::Pipe;
    command.stderr_mode = platform::Stdio::Pipe;
    // The reader threads may outlive this call; the child must not die with them.
    command.kill_on_parent_death = false;

    auto spawned = platform::spawn_process(command);
    if (!spawned) return fail("执行 git 命令失败: " + spawned.error());
    if (!spawned->stdout_pipe) return fail("无法读取 git 标准输出");
    if (!spawned->stderr_pipe) return fail("无法读取 git 错误输出");
    platform::ChildProcess& child = spawned->child;
    child.set_default_kill_options({SIGTERM, std::chrono::milliseconds(500)});

    // Both readers start right after the spawn, so git never blocks on a full pipe while the loop
    // waits.
    auto out_reader = start_pipe_reader("标准输出", std::move(spawned->stdout_pipe));
    auto err_reader = start_pipe_reader("错误输出", std::move(spawned->stderr_pipe));

    const auto start = std::chrono::steady_clock::now();
    const auto limit = git_remote_time_limit();
    platform::ExitStatus status;
    // try_wait does not block. poll on the exit descriptor wakes at exit or after 100 ms, so the
    // deadline is checked at least every 100 ms. With no exit descriptor, poll watches no
    // descriptors and just sleeps.
    for (;;) {
        auto state = child.try_wait();
        // Even when waiting fails, the tree is killed and the child reaped before returning.
        if (!state) {
            child.kill_tree();
            (void)child.wait();
            return fail("等待 git 命令失败: " + state.error());
        }
        if (*state) {
            status = **state;
            break;
        }
        if (std::chrono::steady_clock::now() - start >= limit) {
            // The whole tree: git, its remote helpers and the ssh they started.
            child.kill_tree();
            (void)child.wait();
            return fail(std::string(kGitRemoteTimeoutText));
        }
        ::pollfd pfd{child.exit_fd(), POLLIN, 0};
        (void)::poll(&pfd, pfd.fd >= 0 ? 1 : 0, 100);
    }
    // git is gone; what is left of its group (a helper that outlived it) goes too, so that the
    // pipes reach their end.
    child.kill_tree();

    // stdout is joined before stderr; each join waits for its own pipe's end.
    auto out = join_pipe_reader(out_reader, "标准输出");
    if (!out) return fail(out.error());
    auto err = join_pipe_reader(err_reader, "错误输出");
    if (!err) return fail(err.error());

    GitRemoteResult result;
    result.success = status.success();
    // Needs-fetch flags are cleared only after a successful run whose first argument is "fetch"; a
    // failure to clear turns the whole call into an error.
    if (result.success && !args.empty() && args.front() == "fetch") {
        if (auto cleared = clear_needs_fetch(project_path, args); !cleared) return fail(cleared.error());
    }
    // The message is stdout followed by stderr, trimmed, with the given text used when both are
    // empty; masking is applied to it last.
    std::string message = trim_copy(decode_utf8_lossy(*out) + decode_utf8_lossy(*err));
    if (message.empty()) message = std::string(result.success ? success_text : failure_text);
    result.message = mask_url_credentials(message);
    return result;
}

Result<bool> has_unresolved_conflicts(std::string_view project_path) {
    // --diff-filter=U lists unmerged paths only, so any non-blank output means there are
    // conflicts.
    auto run = run_git(git_command_in(project_path, {"diff", "--name-only", "--diff-filter=U"}));
    if (!run) return fail("检查 Git 冲突失败: " + run.error());
    if (!run->status.success()) {
        std::string err = trim_copy(run->err);
        return fail(err.empty() ? std::string("检查 Git 冲突失败") : err);
    }
    return !trim_copy(run->out).empty();
}

// A failed rev-parse means no stash exists, which yields an empty optional rather than an error.
Result<std::optional<std::string>> read_stash_ref(std::string_view project_path) {
    auto run = run_git(git_command_in(project_path, {"rev-parse", "--verify", "refs/stash"}));
    if (!run) return fail("读取 Git stash 失败: " + run.error());
    if (!run->status.success()) return std::optional<std::string>{};
    std::string oid = trim_copy(run->out);
    if (oid.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(oid));
}

Result<bool> drop_stash_by_oid(std::string_view project_path, std::string_view oid, const ResolvedNetworkProxy& proxy) {
    // The trimmed output holds one full id per line, newest first, so a line's position n is the
    // entry stash@{n}.
    auto list = run_git_remote_command(project_path, {"stash", "list", "--format=%H"}, "", "读取 Git stash 列表失败", proxy);
    if (!list) return fail(list.error());
    if (!list->success) return fail(list->message);
    std::optional<std::size_t> index;
    std::size_t n = 0;
    std::string_view rest = list->message;
    // The `n == 0` test forces at least one pass even for an empty list; a last line without a
    // newline ends the loop.
    while (!rest.empty() || n == 0) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (trim_copy(line) == oid) {
            index = n;
            break;
        }
        ++n;
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    // An id that is not in the list gives false rather than an error.
    if (!index) return false;
    auto drop = run_git_remote_command(project_path, {"stash", "drop", fmt::format("stash@{{{}}}", *index)},
                                       "安全备份已删除", "删除 Git stash 失败", proxy);
    if (!drop) return fail(drop.error());
    return drop->success;
}

Result<GitPullWithStashResult> pull_with_stash(std::string_view project_path, const ResolvedNetworkProxy& proxy) {
    using R = GitPullWithStashResult;
    auto conflicts = has_unresolved_conflicts(project_path);
    if (!conflicts) return fail(conflicts.error());
    if (*conflicts) return R{false, "当前存在未解决的 Git 冲突，请先完成冲突处理后再拉取", "notNeeded", std::nullopt};
    auto before = read_stash_ref(project_path);
    if (!before) return fail(before.error());

    // A new entry is any stash that exists afterwards and differs from the one recorded before. A
    // push with nothing to save creates none.
    const auto is_new = [&](const std::optional<std::string>& after) {
        return after && (!*before || **before != *after);
    };
    // Apply errors are folded into a failed result so the restore branches still run.
    const auto apply = [&](const std::string& oid) -> GitRemoteResult {
        auto r = run_git_remote_command(project_path, {"stash", "apply", "--index", oid}, "本地修改已恢复", "恢复本地修改失败",
                                        proxy);
        if (!r) return {false, r.error()};
        return *r;
    };
    const auto dropped = [&](const std::string& oid) {
        auto d = drop_stash_by_oid(project_path, oid, proxy);
        return d && *d;
    };

    auto stash = run_git_remote_command(project_path,
                                        {"stash", "push", "--include-untracked", "--message", std::string(kSafePullStashMessage)},
                                        "本地修改已安全保存", "保存本地修改失败", proxy);
    // A push that errored, for example on the time limit, may still have created a stash, so it is
    // checked for and restored.
    if (!stash) {
        const std::string e = stash.error();
        auto after = read_stash_ref(project_path);
        if (!after) return fail(after.error());
        if (!is_new(*after)) return R{false, e, "notNeeded", std::nullopt};
        const std::string s = **after;
        if (!apply(s).success) return R{false, e + "；安全 stash 已保留", "failed", s};
        if (dropped(s)) return R{false, e + "；本地修改已恢复", "restored", std::nullopt};
        return R{false, e + "；本地修改已恢复，安全 stash 已保留", "restored", s};
    }
    // git refused the push, so nothing was stashed and no pull runs.
    if (!stash->success) return R{false, stash->message, "notNeeded", std::nullopt};

    auto after = read_stash_ref(project_path);
    if (!after) return fail(after.error());
    // No new stash means there was nothing to save: a plain pull, with nothing to restore.
    if (!is_new(*after)) {
        auto pull = run_git_remote_command(project_path, {"pull", "--ff-only"}, "拉取成功", "拉取失败", proxy);
        if (!pull) return fail(pull.error());
        return R{pull->success, pull->message, "notNeeded", std::nullopt};
    }
    const std::string s = **after;
    GitRemoteResult pull;
    // A pull error is folded into a failed result so the stashed changes are always reapplied
    // afterwards.
    if (auto p = run_git_remote_command(project_path, {"pull", "--ff-only"}, "拉取成功", "拉取失败", proxy))
        pull = *p;
    else
        pull = {false, p.error()};
    const GitRemoteResult applied = apply(s);
    // After a successful apply, the stash id is returned only when the drop failed and the entry
    // is still kept.
    if (applied.success) {
        const bool gone = dropped(s);
        if (pull.success && gone) return R{true, "拉取成功，本地修改已恢复", "restored", std::nullopt};
        if (!pull.success && gone) return R{false, pull.message + "；本地修改已恢复", "restored", std::nullopt};
        if (pull.success) return R{true, "拉取成功，本地修改已恢复，但安全 stash 未能自动删除", "restored", s};
        return R{false, pull.message + "；本地修改已恢复，安全 stash 已保留", "restored", s};
    }
    // When apply fails, the status is "conflicts" if unmerged paths remain and "failed" otherwise;
    // the stash is always kept and its id returned.
    auto still = has_unresolved_conflicts(project_path);
    if (!still) return fail(still.error());
    const std::string status = *still ? "conflicts" : "failed";
    if (pull.success) return R{true, applied.message + "；安全 stash 已保留", status, s};
    return R{false, pull.message + "；恢复本地修改时出错：" + applied.message + "；安全 stash 已保留", status, s};
}

}  // namespace mivora::git
