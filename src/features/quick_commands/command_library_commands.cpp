/*
 * Registers the command library's IPC handlers. The six file operations (list, detail, create,
 * update, delete, ensure store) are sync entries, each wrapped by queued on one shared queue, with
 * answer_later naming the reply type. The test run is an async entry handed to TaskRuntime's
 * blocking runner and kept off that queue. The quoted arg names are the IPC keys.
 */
#include "features/quick_commands/command_library_commands.hpp"

#include "core/task_runtime.hpp"
#include "features/quick_commands/command_library.hpp"
#include "ipc/serial_queue.hpp"

namespace mivora {

namespace {

// A function-local static, made on first call, so every registration shares this one queue.
ipc::SerialQueue& command_library_queue() {
    static ipc::SerialQueue queue;
    return queue;
}

// The lambda captures moved copies of id and project, so the blocking task owns its arguments.
Result<CommandTestResult> run_command_test(std::string id, OptionalProjectPath project) {
    return TaskRuntime::shared().run_blocking<CommandTestResult>(
        "run_command_test", [id = std::move(id), project = std::move(project)] {
            return execute_command_test(project, id);
        });
}

}  // namespace

void register_command_library_commands(ipc::CommandTable& t) {
    using namespace ipc;
    using Project = OptionalProjectPath;
    auto& q = command_library_queue();
    // The arg entries are listed in the same order as the lambda's parameters.
    t.sync("list_commands", queued(q, [](Project project) { return list_commands(project); }),
           answer_later<CommandCatalog>(), arg<Project>("projectPath"));
    t.sync("get_command_detail",
           queued(q, [](std::string id, Project project) { return get_command_detail(id, project); }),
           answer_later<CommandDetail>(), arg<std::string>("id"), arg<Project>("projectPath"));
    t.sync("create_command",
           queued(q, [](CommandDraft draft, Project project) { return create_command(draft, project); }),
           answer_later<CommandInfo>(), arg<CommandDraft>("draft"), arg<Project>("projectPath"));
    t.sync("update_command",
           queued(q,
                  [](std::string id, CommandDraft draft, Project project) {
                      return update_command(id, draft, project);
                  }),
           answer_later<CommandInfo>(), arg<std::string>("id"), arg<CommandDraft>("draft"),
           arg<Project>("projectPath"));
    t.sync("delete_command", queued(q, [](std::string id, Project project) { return delete_command(id, project); }),
           answer_later<void>(), arg<std::string>("id"), arg<Project>("projectPath"));
    t.sync("ensure_command_store", queued(q, [](Project project) { return ensure_command_store(project); }),
           answer_later<std::string>(), arg<Project>("projectPath"));
    t.async("run_command_test", run_command_test, arg<std::string>("id"), arg<Project>("projectPath"));
}

}  // namespace mivora
