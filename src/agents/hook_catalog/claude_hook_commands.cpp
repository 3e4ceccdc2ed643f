/*
 * Registers the seven Claude hook commands on the IPC table. Each row is an async handler that
 * takes its decoded arguments and hands a closure to the local `blocking` helper. The helper runs
 * the closure through TaskRuntime::shared().run_blocking under the command's name. Every closure
 * only forwards to the matching function in the catalog or default-hooks files and returns that
 * function's Result.
 */
#include "agents/hook_catalog/claude_hook_commands.hpp"

#include "agents/hook_catalog/claude_default_hooks.hpp"
#include "agents/hook_catalog/claude_hook_catalog.hpp"
#include "core/task_runtime.hpp"

namespace mivora {

namespace {

// `body` on the blocking pool, labelled with its command's name.
template <class T, class Body>
Result<T> blocking(std::string_view command, Body body) {
    // T must be the value type of the Result that `body` returns; delete_claude_hook's row uses
    // void.
    return TaskRuntime::shared().run_blocking<T>(command, std::move(body));
}

}  // namespace

void register_claude_hook_commands(ipc::CommandTable& t) {
    using namespace ipc;
    using Project = std::optional<std::string>;
    // The arg<> descriptors after each handler name the IPC fields for its parameters, in order.
    t.async(
        "list_claude_hooks",
        [](Project project) {
            return blocking<HookCatalog>("list_claude_hooks", [project] { return list_claude_hooks(project); });
        },
        arg<Project>("projectPath"));
    t.async(
        "get_claude_hook_detail",
        [](std::string scope, std::string id, Project project) {
            // The [=] capture gives the closure its own copies of scope, id and project.
            return blocking<HookDetail>("get_claude_hook_detail",
                                        [=] { return get_claude_hook_detail(scope, id, project); });
        },
        arg<std::string>("scope"), arg<std::string>("id"), arg<Project>("projectPath"));
    t.async(
        "delete_claude_hook",
        [](std::string scope, std::string id, Project project) {
            return blocking<void>("delete_claude_hook", [=] { return delete_claude_hook(scope, id, project); });
        },
        arg<std::string>("scope"), arg<std::string>("id"), arg<Project>("projectPath"));
    // These two rows take no arguments, so no arg<> descriptors follow.
    t.async("check_claude_hook_status",
            [] { return blocking<HookStatus>("check_claude_hook_status", [] { return check_claude_hook_status(); }); });
    t.async("configure_claude_hook",
            [] { return blocking<HookStatus>("configure_claude_hook", [] { return configure_claude_hook(); }); });
    t.async(
        "repair_claude_hooks",
        [](std::string scope, Project project) {
            return blocking<HookCatalog>("repair_claude_hooks", [=] { return repair_claude_hooks(scope, project); });
        },
        arg<std::string>("scope"), arg<Project>("projectPath"));
    // Here projectPath is a required string rather than an optional. A blank path is refused
    // inside migrate_workspace_claude_hooks.
    t.async(
        "migrate_workspace_claude_hooks",
        [](std::string project) {
            return blocking<WorkspaceHookMigrationResult>("migrate_workspace_claude_hooks",
                                                          [=] { return migrate_workspace_claude_hooks(project); });
        },
        arg<std::string>("projectPath"));
}

}  // namespace mivora
