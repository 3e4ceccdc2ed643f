/*
 * Exposes three agent-hook operations (list, show one, repair) as async IPC commands. Each wrapper
 * in the unnamed namespace takes its arguments by value and moves them into a closure.
 * TaskRuntime::shared().run_blocking then runs that closure on the blocking pool under the
 * command's name and returns the catalog function's Result unchanged.
 */
#include "agents/hook_catalog/agent_hook_commands.hpp"

#include "agents/hook_catalog/agent_hook_catalog.hpp"
#include "core/task_runtime.hpp"

namespace mivora {

namespace {

using OptionalPath = std::optional<std::string>;

// Moving into the init-captures gives the closure its own strings. run_blocking's template
// argument must match the Result type the catalog function returns.
Result<HookCatalog> list_agent_hooks_command(std::string agent, OptionalPath project) {
    return TaskRuntime::shared().run_blocking<HookCatalog>(
        "list_agent_hooks", [agent = std::move(agent), project = std::move(project)] {
            return list_agent_hooks(agent, project);
        });
}

Result<HookDetail> get_agent_hook_detail_command(std::string agent, std::string scope, std::string id,
                                                 OptionalPath project) {
    return TaskRuntime::shared().run_blocking<HookDetail>(
        "get_agent_hook_detail",
        [agent = std::move(agent), scope = std::move(scope), id = std::move(id), project = std::move(project)] {
            return get_agent_hook_detail(agent, scope, id, project);
        });
}

Result<HookCatalog> repair_agent_hooks_command(std::string agent, std::string scope, OptionalPath project) {
    return TaskRuntime::shared().run_blocking<HookCatalog>(
        "repair_agent_hooks", [agent = std::move(agent), scope = std::move(scope), project = std::move(project)] {
            return repair_agent_hooks(agent, scope, project);
        });
}

}  // namespace

// Each row names the handler's parameters in order with their IPC field names. projectPath is read
// as an optional string, and the handler passes it through unchanged.
void register_agent_hook_commands(ipc::CommandTable& t) {
    using namespace ipc;
    t.async("list_agent_hooks", list_agent_hooks_command, arg<std::string>("agent"), arg<OptionalPath>("projectPath"));
    t.async("get_agent_hook_detail", get_agent_hook_detail_command, arg<std::string>("agent"),
            arg<std::string>("scope"), arg<std::string>("id"), arg<OptionalPath>("projectPath"));
    t.async("repair_agent_hooks", repair_agent_hooks_command, arg<std::string>("agent"), arg<std::string>("scope"),
            arg<OptionalPath>("projectPath"));
}

}  // namespace mivora
