/*
 * Registers five asynchronous IPC commands for conflicted repositories. Each command reads its
 * named arguments, builds a closure over them and hands it to run_git_task together with the
 * command's own name and the project path. Only the detail read takes the repository lock in Read
 * mode. Resolution, abort, continue and merge abort take it in Write mode, so for one repository
 * they never overlap each other or a detail read.
 */
#include "features/git_conflicts/git_conflict_commands.hpp"

#include "features/git/git_utils.hpp"
#include "features/git_conflicts/git_conflict.hpp"
#include "features/git_conflicts/git_operation.hpp"

namespace mivora {

void register_git_conflict_commands(ipc::CommandTable& t) {
    using namespace ipc;
    using git::GitLockMode;
    using git::run_git_task;
    using Text = std::optional<std::string>;
    t.async("git_conflict_detail",
            [](std::string project, std::string file) {
                // The closure captures the arguments by value, so it owns copies that stay valid
                // after this handler returns and the task runs later.
                return run_git_task<git::GitConflictDetail>("git_conflict_detail", project, GitLockMode::Read,
                                                            [project, file] { return git::read_conflict_detail(project, file); });
            },
            arg<std::string>("projectPath"), arg<std::string>("filePath"));
    t.async("git_resolve_conflict",
            [](std::string project, std::string file, std::string resolution, Text content, Text expected) {
                return run_git_task<void>("git_resolve_conflict", project, GitLockMode::Write,
                                          [project, file, resolution, content, expected] {
                                              // content and expectedRevision arrive as
                                              // std::optional and are forwarded unchanged, so
                                              // deciding what an empty one means is left to
                                              // resolve_conflict.
                                              return git::resolve_conflict(project, file, resolution, content, expected);
                                          });
            },
            arg<std::string>("projectPath"), arg<std::string>("filePath"), arg<std::string>("resolution"),
            arg<Text>("content"), arg<Text>("expectedRevision"));
    t.async("git_abort_operation",
            [](std::string project) {
                // abort_operation chooses the git subcommand from the repository state.
                // git_abort_merge below refuses every state other than a merge.
                return run_git_task<void>("git_abort_operation", project, GitLockMode::Write,
                                          [project] { return git::abort_operation(project); });
            },
            arg<std::string>("projectPath"));
    t.async("git_continue_operation",
            [](std::string project) {
                // No time limit is passed, so continue_operation runs with its default limit.
                return run_git_task<void>("git_continue_operation", project, GitLockMode::Write,
                                          [project] { return git::continue_operation(project); });
            },
            arg<std::string>("projectPath"));
    t.async("git_abort_merge",
            [](std::string project) {
                // This is the merge-only abort; it fails with a message when the repository is in
                // any other state.
                return run_git_task<void>("git_abort_merge", project, GitLockMode::Write,
                                          [project] { return git::abort_merge(project); });
            },
            arg<std::string>("projectPath"));
}

}  // namespace mivora
