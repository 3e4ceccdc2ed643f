/*
 * Registers the git IPC commands on the command table. Nearly every command copies its arguments
 * into a body and hands it to run_git_task with a label, the project path and a lock mode: Read
 * for commands that only look, Write for those that change the repository or its files. Commands
 * that talk to a remote first resolve the stored network proxy from the database and fail before
 * any git work if that fails. Cloning bypasses run_git_task and reports through an event sink.
 * Watcher start and stop go through one serial queue and answer later. The watcher and the clone
 * sink keep their state in the application's state container and reach it only through weak
 * pointers, so work that outlives the application does nothing.
 */
#include "features/git/git_commands.hpp"

#include "features/git/git_branch.hpp"
#include "features/git/git_clone.hpp"
#include "features/git/git_commit.hpp"
#include "features/git/git_diff.hpp"
#include "features/git/git_graph.hpp"
#include "features/git/git_ignore.hpp"
#include "features/git/git_remote.hpp"
#include "features/git/git_remote_config.hpp"
#include "features/git/git_status.hpp"
#include "features/git/git_utils.hpp"
#include "features/git/git_watcher.hpp"
#include "features/git/git_workflow.hpp"
#include "database/database.hpp"
#include "ipc/serial_queue.hpp"
#include "network/network_proxy.hpp"

namespace mivora {
namespace {

using git::GitLockMode;
using git::run_git_task;

// Start and stop walk folders and run git rev-parse, so they leave the main thread; one queue keeps
// a start and a later stop of one view in their order.
ipc::SerialQueue& watch_queue() {
    // A function-local static, built on the first watch command (C++ makes that first construction
    // thread-safe) and shared by start and stop, so posts from both land on the same queue in call
    // order.
    static ipc::SerialQueue queue;
    return queue;
}

// One watcher per application, kept in its state so that it ends (its thread joined) with the
// application rather than at process exit, when the application it emits through is gone.
std::weak_ptr<git::GitWatcherState> watcher_state(host::App& app) {
    // An already managed state is returned as is, so repeated watch commands reuse one watcher
    // rather than creating one per call.
    if (auto existing = app.try_state<git::GitWatcherState>()) return existing;
    // The emit callback captures a raw pointer to the application; it is used only from the
    // watcher, whose state the application owns.
    host::App* owner = &app;
    // The emit result is discarded, so a failed emit never reaches the watcher. The state is read
    // back through try_state rather than returned from here, so the caller always gets what the
    // container holds.
    app.state().manage(std::make_shared<git::GitWatcherState>(
        [owner](const std::string& event, const json& payload) { (void)owner->emit(event, payload); }));
    return app.try_state<git::GitWatcherState>();
}

// The clone events go to every window of the application while it lives; a clone that outlives it
// emits into nothing.
struct GitCloneEvents {
    // Dereferenced only inside the sink, and only after the weak pointer to this record has
    // locked.
    host::App* app;
};

// Builds an event sink for clone tasks. The GitCloneEvents record is registered on first use;
// later calls find it and do not add another. Every returned sink points at that same record, so
// the sink given to start_clone and a later one built for cancellation reach the same windows.
git::CloneEventSink clone_sink(host::App& app) {
    std::shared_ptr<GitCloneEvents> state = app.try_state<GitCloneEvents>();
    if (!state) {
        app.state().manage(std::make_shared<GitCloneEvents>(GitCloneEvents{&app}));
        state = app.try_state<GitCloneEvents>();
    }
    // The sink keeps only a weak pointer, so a clone running in the background does not keep the
    // application's state alive.
    std::weak_ptr<GitCloneEvents> weak = state;
    return [weak](const git::GitCloneEventPayload& payload) {
        // Once the record is gone, lock fails and the payload is dropped without being serialized.
        // Otherwise the payload is written to JSON and emitted under kGitCloneTaskEvent, and the
        // emit result is ignored.
        if (auto alive = weak.lock()) (void)alive->app->emit(std::string(git::kGitCloneTaskEvent), write_json_of(payload));
    };
}

// Error text for a watch start whose watcher state can no longer be locked when its queued task
// runs.
constexpr const char* kWatcherGone = "Git 文件监听器未初始化";

}  // namespace

// Handlers take their arguments by value and copy them into the body lambda, so the body owns its
// inputs and never points back into the handler's frame. Some labels are readable phrases and
// others are simply the command name.
void register_git_commands(ipc::CommandTable& t) {
    using namespace ipc;
    using Files = std::vector<std::string>;
    t.async("git_repo_info",
            [](std::string project) {
                return run_git_task<git::GitRepoInfo>("读取 Git 仓库信息", project, GitLockMode::Read,
                                                      [project] { return git::read_repo_info(project); });
            },
            arg<std::string>("projectPath"));
    t.async("git_init_repository",
            [](std::string project) {
                return run_git_task<void>("初始化 Git 仓库", project, GitLockMode::Write,
                                          [project] { return git::init_git_repository(project); });
            },
            arg<std::string>("projectPath"));
    t.async("git_status",
            [](std::string project) {
                return run_git_task<std::vector<git::GitFileStatus>>(
                    "读取 Git 状态", project, GitLockMode::Read, [project] { return git::collect_git_status(project); });
            },
            arg<std::string>("projectPath"));
    // Uses the write lock although it edits a file in the working tree rather than running a git
    // change.
    t.async("git_add_to_gitignore",
            [](std::string project, std::string file) {
                return run_git_task<bool>("更新 .gitignore", project, GitLockMode::Write,
                                          [project, file] { return git::add_gitignore_entry(project, file); });
            },
            arg<std::string>("projectPath"), arg<std::string>("filePath"));
    t.async("git_branch_info",
            [](std::string project) {
                return run_git_task<git::GitBranchInfo>("读取 Git 分支信息", project, GitLockMode::Read,
                                                        [project] { return git::read_git_branch_info(project); });
            },
            arg<std::string>("projectPath"));
    t.async("git_diff",
            [](std::string project, std::string file) {
                return run_git_task<git::GitDiffResult>("git_diff", project, GitLockMode::Read,
                                                        [project, file] { return git::read_git_diff(project, file); });
            },
            arg<std::string>("projectPath"), arg<std::string>("filePath"));
    t.async("git_diff_content",
            [](std::string project, std::string file, std::optional<std::string> old_file, bool staged) {
                return run_git_task<git::GitDiffContentResult>(
                    "git_diff_content", project, GitLockMode::Read,
                    [project, file, old_file, staged] { return git::read_git_diff_content(project, file, old_file, staged); });
            },
            arg<std::string>("projectPath"), arg<std::string>("filePath"), arg<std::optional<std::string>>("oldFilePath"),
            arg<bool>("staged"));
    t.async("git_diff_hunks",
            [](std::string project, std::string file, bool staged) {
                return run_git_task<git::GitDiffHunkResult>(
                    "git_diff_hunks", project, GitLockMode::Read,
                    [project, file, staged] { return git::read_git_diff_hunks(project, file, staged); });
            },
            arg<std::string>("projectPath"), arg<std::string>("filePath"), arg<bool>("staged"));
    // Staging and unstaging share apply_hunk; the last argument is false here and true in
    // git_unstage_hunk.
    t.async("git_stage_hunk",
            [](std::string project, std::string file, std::string header) {
                return run_git_task<void>("git_stage_hunk", project, GitLockMode::Write, [project, file, header] {
                    return git::apply_hunk(project, file, header, false);
                });
            },
            arg<std::string>("projectPath"), arg<std::string>("filePath"), arg<std::string>("hunkHeader"));
    t.async("git_unstage_hunk",
            [](std::string project, std::string file, std::string header) {
                return run_git_task<void>("git_unstage_hunk", project, GitLockMode::Write, [project, file, header] {
                    return git::apply_hunk(project, file, header, true);
                });
            },
            arg<std::string>("projectPath"), arg<std::string>("filePath"), arg<std::string>("hunkHeader"));
    t.async("git_commit",
            [](std::string project, std::string message, Files files) {
                return run_git_task<git::GitCommitResult>("创建 Git 提交", project, GitLockMode::Write,
                                                          [project, message, files] {
                                                              return git::create_commit(project, message, files);
                                                          });
            },
            arg<std::string>("projectPath"), arg<std::string>("message"), arg<Files>("files"));
    t.async("git_discard_changes",
            [](std::string project, Files files) {
                return run_git_task<void>("丢弃 Git 更改", project, GitLockMode::Write,
                                          [project, files] { return git::discard_changes(project, files); });
            },
            arg<std::string>("projectPath"), arg<Files>("files"));
    t.async("git_stage_files",
            [](std::string project, Files files) {
                return run_git_task<void>("暂存 Git 文件", project, GitLockMode::Write,
                                          [project, files] { return git::stage_files(project, files); });
            },
            arg<std::string>("projectPath"), arg<Files>("files"));
    t.async("git_unstage_files",
            [](std::string project, Files files) {
                return run_git_task<void>("取消暂存 Git 文件", project, GitLockMode::Write,
                                          [project, files] { return git::unstage_files(project, files); });
            },
            arg<std::string>("projectPath"), arg<Files>("files"));
    t.async("git_commit_amend",
            [](std::string project, std::string message, Files files) {
                return run_git_task<git::GitCommitResult>("修改 Git 提交", project, GitLockMode::Write,
                                                          [project, message, files] {
                                                              return git::amend_commit(project, message, files);
                                                          });
            },
            arg<std::string>("projectPath"), arg<std::string>("message"), arg<Files>("files"));
    t.async("git_graph_history",
            [](std::string project, std::optional<std::int64_t> limit, std::optional<std::string> cursor,
               std::optional<std::string> file) {
                return run_git_task<std::vector<git::GitGraphCommit>>(
                    "读取 Git 提交历史", project, GitLockMode::Read,
                    [project, limit, cursor, file] { return git::read_graph_history(project, limit, cursor, file); });
            },
            arg<std::string>("projectPath"), arg<std::optional<std::int64_t>>("limit"),
            arg<std::optional<std::string>>("cursor"), arg<std::optional<std::string>>("filePath"));
    t.async("git_graph_commit_detail",
            [](std::string project, std::string oid) {
                return run_git_task<git::GitGraphCommitDetail>("读取 Git 提交详情", project, GitLockMode::Read,
                                                               [project, oid] { return git::read_commit_detail(project, oid); });
            },
            arg<std::string>("projectPath"), arg<std::string>("oid"));
    t.async("git_graph_file_diff",
            [](std::string project, std::string oid, std::string file, std::optional<std::string> old_file) {
                return run_git_task<git::GitDiffContentResult>(
                    "Read Git history file diff", project, GitLockMode::Read,
                    [project, oid, file, old_file] { return git::read_commit_file_diff(project, oid, file, old_file); });
            },
            arg<std::string>("projectPath"), arg<std::string>("oid"), arg<std::string>("filePath"),
            arg<std::optional<std::string>>("oldFilePath"));
    t.async("git_list_branches",
            [](std::string project) {
                return run_git_task<std::vector<git::GitBranchListItem>>(
                    "git_list_branches", project, GitLockMode::Read, [project] { return git::list_git_branches(project); });
            },
            arg<std::string>("projectPath"));
    // The name is trimmed and checked before run_git_task, so a blank name fails without taking
    // the lock. For example, "  feature " reaches create_git_branch as "feature", and "   " fails
    // at once. The switch, delete and merge commands pass their names through untrimmed.
    t.async("git_create_branch",
            [](std::string project, std::string name) -> Result<void> {
                std::string trimmed = git::trim_copy(name);
                if (trimmed.empty()) return fail("分支名称不能为空");
                return run_git_task<void>("git_create_branch", project, GitLockMode::Write,
                                          [project, trimmed] { return git::create_git_branch(project, trimmed); });
            },
            arg<std::string>("projectPath"), arg<std::string>("name"));
    t.async("git_switch_branch",
            [](std::string project, std::string name) {
                return run_git_task<void>("git_switch_branch", project, GitLockMode::Write,
                                          [project, name] { return git::switch_git_branch(project, name); });
            },
            arg<std::string>("projectPath"), arg<std::string>("name"));
    t.async("git_delete_branch",
            [](std::string project, std::string name, bool force) {
                // The force flag is passed straight through to delete_git_branch.
                return run_git_task<void>("git_delete_branch", project, GitLockMode::Write,
                                          [project, name, force] { return git::delete_git_branch(project, name, force); });
            },
            arg<std::string>("projectPath"), arg<std::string>("name"), arg<bool>("force"));
    t.async("git_merge_branch",
            [](std::string project, std::string branch) {
                return run_git_task<git::GitRemoteResult>("git_merge_branch", project, GitLockMode::Write,
                                                          [project, branch] { return git::merge_git_branch(project, branch); });
            },
            arg<std::string>("projectPath"), arg<std::string>("branchName"));
    // The remote rows: the proxy is resolved before the body starts; the body holds the write lock
    // for its whole run.
    struct RemoteRow {
        // The command name each row registers on the table.
        const char* name;
        // The label run_git_task receives for this command.
        const char* label;
        // The git arguments given to run_git_remote_command, for example fetch --all --prune for
        // git_fetch.
        std::vector<std::string> args;
        // The success and failure texts are handed to run_git_remote_command together with the
        // arguments.
        const char* success;
        const char* failure;
    };
    // The vector is a temporary that lasts only for the loop. Each handler copies its row, and the
    // row's pointers refer to string literals with static storage, so they stay valid after the
    // loop ends.
    for (const RemoteRow& row : std::vector<RemoteRow>{
             {"git_fetch", "获取 Git 远程更新", {"fetch", "--all", "--prune"}, "获取远程更新成功", "获取远程更新失败"},
             {"git_pull", "拉取 Git 更新", {"pull", "--ff-only"}, "拉取成功", "拉取失败"},
             {"git_pull_rebase", "变基拉取 Git 更新", {"pull", "--rebase"}, "变基拉取成功", "变基拉取失败"},
             {"git_push", "推送 Git 提交", {"push"}, "推送成功", "推送失败"},
         }) {
        t.async(row.name,
                [row](std::string project, std::reference_wrapper<Database> database) -> Result<git::GitRemoteResult> {
                    // The proxy is resolved on each call, so a remote command uses the stored
                    // settings as they are at that moment.
                    auto proxy = resolve_stored_network_proxy(database.get());
                    if (!proxy) return fail(proxy.error());
                    return run_git_task<git::GitRemoteResult>(
                        row.label, project, GitLockMode::Write, [project, row, proxy = *proxy] {
                            return git::run_git_remote_command(project, row.args, row.success, row.failure, proxy);
                        });
                },
                arg<std::string>("projectPath"), state<Database>("database"));
    }
    t.async("git_remote_state",
            [](std::string project) {
                return run_git_task<git::RemoteState>("读取 Git 远程状态", project, GitLockMode::Read,
                                                      [project] { return git::read_remote_state(project); });
            },
            arg<std::string>("projectPath"));
    // The remote name and URL are validated before the lock is taken. The body receives the
    // validated values, not the raw arguments.
    t.async("git_save_remote",
            [](std::string project, std::string name, std::string url, bool update) -> Result<void> {
                auto n = git::validate_remote_name(name);
                if (!n) return fail(n.error());
                auto u = git::validate_remote_url(url);
                if (!u) return fail(u.error());
                return run_git_task<void>("保存 Git 远程仓库", project, GitLockMode::Write,
                                          [project, n = *n, u = *u, update] { return git::save_remote(project, n, u, update); });
            },
            arg<std::string>("projectPath"), arg<std::string>("remoteName"), arg<std::string>("remoteUrl"), arg<bool>("update"));
    t.async("git_set_upstream",
            [](std::string project, std::string branch, std::string upstream) {
                return run_git_task<void>("设置 Git 上游", project, GitLockMode::Write,
                                          [project, branch, upstream] { return git::set_upstream(project, branch, upstream); });
            },
            arg<std::string>("projectPath"), arg<std::string>("branchName"), arg<std::string>("upstream"));
    // Here the proxy is resolved first, so a proxy failure is reported before any name, URL or
    // branch error.
    t.async("git_add_remote_and_push",
            [](std::string project, std::string name, std::string url, std::string branch,
               std::reference_wrapper<Database> database) -> Result<git::GitRemoteResult> {
                auto proxy = resolve_stored_network_proxy(database.get());
                if (!proxy) return fail(proxy.error());
                auto n = git::validate_remote_name(name);
                if (!n) return fail(n.error());
                auto u = git::validate_remote_url(url);
                if (!u) return fail(u.error());
                auto b = git::validate_push_branch(branch);
                if (!b) return fail(b.error());
                // The validated name, URL and branch and the resolved proxy are all copied into
                // the body before add_remote_and_push runs.
                return run_git_task<git::GitRemoteResult>(
                    "连接 Git 远程仓库", project, GitLockMode::Write, [project, n = *n, u = *u, b = *b, proxy = *proxy] {
                        return git::add_remote_and_push(project, n, u, b, proxy);
                    });
            },
            arg<std::string>("projectPath"), arg<std::string>("remoteName"), arg<std::string>("remoteUrl"),
            arg<std::string>("branchName"), state<Database>("database"));
    // Here validation comes before proxy resolution, so a bad name or branch is reported even when
    // the stored proxy cannot be resolved.
    t.async("git_publish_branch",
            [](std::string project, std::string name, std::string branch,
               std::reference_wrapper<Database> database) -> Result<git::GitRemoteResult> {
                auto n = git::validate_remote_name(name);
                if (!n) return fail(n.error());
                auto b = git::validate_push_branch(branch);
                if (!b) return fail(b.error());
                auto proxy = resolve_stored_network_proxy(database.get());
                if (!proxy) return fail(proxy.error());
                return run_git_task<git::GitRemoteResult>(
                    "发布 Git 分支", project, GitLockMode::Write,
                    [project, n = *n, b = *b, proxy = *proxy] { return git::publish_branch(project, n, b, proxy); });
            },
            arg<std::string>("projectPath"), arg<std::string>("remoteName"), arg<std::string>("branchName"),
            state<Database>("database"));
    // The only argument is the project; the stored proxy is resolved first and copied into the
    // body.
    t.async("git_pull_with_stash",
            [](std::string project, std::reference_wrapper<Database> database) -> Result<git::GitPullWithStashResult> {
                auto proxy = resolve_stored_network_proxy(database.get());
                if (!proxy) return fail(proxy.error());
                return run_git_task<git::GitPullWithStashResult>(
                    "安全拉取 Git 更新", project, GitLockMode::Write,
                    [project, proxy = *proxy] { return git::pull_with_stash(project, proxy); });
            },
            arg<std::string>("projectPath"), state<Database>("database"));
    // The expected branch, action, optional message and file list go to run_git_workflow
    // unchanged.
    t.async("git_run_workflow",
            [](std::string project, std::string expected, git::WorkflowAction action, std::optional<std::string> message,
               Files files, std::reference_wrapper<Database> database) -> Result<git::WorkflowResult> {
                auto proxy = resolve_stored_network_proxy(database.get());
                if (!proxy) return fail(proxy.error());
                return run_git_task<git::WorkflowResult>(
                    "执行 Git 工作流", project, GitLockMode::Write,
                    [project, expected, action, message, files, proxy = *proxy]() -> Result<git::WorkflowResult> {
                        return git::run_git_workflow(project, expected, action, message, files, proxy);
                    });
            },
            arg<std::string>("projectPath"), arg<std::string>("expectedBranch"), arg<git::WorkflowAction>("action"),
            arg<std::optional<std::string>>("message"), arg<Files>("files"), state<Database>("database"));
    // Not wrapped in run_git_task. start_clone checks the request, creates the folder and starts
    // the background work itself, and this handler returns the start result once that work has
    // begun.
    t.async("git_clone_repository",
            [](std::string url, std::string parent, std::string name, std::optional<std::string> branch, bool shallow,
               std::reference_wrapper<Database> database,
               std::reference_wrapper<host::App> app) -> Result<git::GitCloneStartResult> {
                auto proxy = resolve_stored_network_proxy(database.get());
                if (!proxy) return fail(proxy.error());
                // The braces fill CloneRequest in member order: remote_url, parent_directory,
                // directory_name, branch, shallow. Reordering the fields of that struct would
                // silently swap these arguments.
                return git::start_clone({url, parent, name, branch, shallow}, *proxy, clone_sink(app.get()));
            },
            arg<std::string>("remoteUrl"), arg<std::string>("parentDirectory"), arg<std::string>("directoryName"),
            arg<std::optional<std::string>>("branch"), arg<bool>("shallow"), state<Database>("database"), app_handle());
    // A sync command. The fresh sink built here shares the GitCloneEvents record with the clone's
    // own sink, so the cancelled events reach the same windows.
    t.sync("git_cancel_clone_task",
           [](std::string task, std::reference_wrapper<host::App> app) -> Result<void> {
               return git::cancel_clone_task(task, clone_sink(app.get()));
           },
           arg<std::string>("taskId"), app_handle());
    // Queued off the main thread: a start runs git rev-parse and walks the project's folders.
    t.sync("git_watch_start",
           [](Answer<void> answer, std::string project, std::reference_wrapper<host::App> app) -> Result<Pending> {
               // The queued task keeps only a weak pointer, so a start or stop still waiting on
               // the queue does not keep the watcher alive.
               std::weak_ptr<git::GitWatcherState> weak = watcher_state(app.get());
               // The lambda is mutable, so its captured answer and project are non-const copies
               // owned by the queued task.
               watch_queue().post([answer, project, weak]() mutable {
                   auto state = weak.lock();
                   // If the watcher state is gone by the time the task runs, the answer settles
                   // with the kWatcherGone error instead of a start result.
                   answer.settle(state ? state->start(project) : Unit(fail(kWatcherGone)));
               });
               // Returning Pending leaves the reply to the settle call made in the queued task.
               return Pending{};
           },
           answer_later<void>(), arg<std::string>("projectPath"), app_handle());
    t.sync("git_watch_stop",
           [](Answer<void> answer, std::string project, std::reference_wrapper<host::App> app) -> Result<Pending> {
               std::weak_ptr<git::GitWatcherState> weak = watcher_state(app.get());
               watch_queue().post([answer, project, weak]() mutable {
                   // Stop settles with success even when the watcher state is gone, since there is
                   // then nothing left to stop.
                   if (auto state = weak.lock()) state->stop(project);
                   answer.settle(Unit{});
               });
               return Pending{};
           },
           answer_later<void>(), arg<std::string>("projectPath"), app_handle());
}

}  // namespace mivora
