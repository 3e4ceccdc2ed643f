/*
 * Registers the IPC rows for quick commands and launchers. Each handler is wrapped with queued on
 * the single queue from quick_command_queue and answers through answer_later. It gets its
 * arguments from named IPC fields, and where needed from the Database state. The two rows that
 * change commands also take the app handle, so they can announce a change once it is saved.
 */
#include "features/quick_commands/quick_command_commands.hpp"

#include "database/database.hpp"
#include "features/quick_commands/project_launchers.hpp"
#include "features/quick_commands/quick_commands.hpp"
#include "ipc/serial_queue.hpp"

namespace mivora {

namespace {

// Function-local static, created on first use. Every row below shares this one queue, which is
// what keeps a save ahead of a later load.
ipc::SerialQueue& quick_command_queue() {
    static ipc::SerialQueue queue;
    return queue;
}

using DatabaseRef = std::reference_wrapper<Database>;
using AppRef = std::reference_wrapper<host::App>;

// Builds the callback that save and remove run after a successful write. It holds the App by
// reference, so the App must outlive it. It emits kQuickCommandsUpdatedEvent with a null payload
// and ignores the result of emit.
QuickCommandsChanged notify(AppRef app) {
    return [&app = app.get()] { (void)app.emit(std::string(kQuickCommandsUpdatedEvent), json(nullptr)); };
}

}  // namespace

void register_quick_command_commands(ipc::CommandTable& t) {
    using namespace ipc;
    auto& q = quick_command_queue();
    // projectPath is optional; load_quick_commands returns an empty list when it is absent or
    // blank.
    t.sync("load_quick_commands",
           queued(q, [](std::optional<std::string> project, DatabaseRef db) { return load_quick_commands(db, project); }),
           answer_later<std::vector<QuickCommand>>(), arg<std::optional<std::string>>("projectPath"),
           state<Database>("database"));
    t.sync("load_quick_command_catalog",
           queued(q, [](std::vector<std::string> projects,
                        DatabaseRef db) { return load_quick_command_catalog(db, projects); }),
           answer_later<QuickCommandCatalog>(), arg<std::vector<std::string>>("projectPaths"),
           state<Database>("database"));
    // When previousScope is given and names another folder, save_quick_command moves the command
    // from that project to command.scope.
    t.sync("save_quick_command",
           queued(q,
                  [](QuickCommand command, std::optional<QuickCommandScope> previous, DatabaseRef db, AppRef app) {
                      return save_quick_command(db, command, previous, notify(app));
                  }),
           answer_later<void>(), arg<QuickCommand>("command"), arg<std::optional<QuickCommandScope>>("previousScope"),
           state<Database>("database"), app_handle());
    t.sync("remove_quick_command",
           queued(q,
                  [](std::string id, QuickCommandScope scope, DatabaseRef db, AppRef app) {
                      return remove_quick_command(db, id, scope, notify(app));
                  }),
           answer_later<void>(), arg<std::string>("id"), arg<QuickCommandScope>("scope"), state<Database>("database"),
           app_handle());
    t.sync("load_quick_command_usage",
           queued(q, [](std::string project, DatabaseRef db) { return load_quick_command_usage(db, project); }),
           answer_later<QuickCommandUsage>(), arg<std::string>("projectPath"), state<Database>("database"));
    // The reply is the stored time, which can be later than usedAt if a later use was recorded
    // before.
    t.sync("record_quick_command_use",
           queued(q,
                  [](std::string project, std::string id, std::uint64_t used_at, DatabaseRef db) {
                      return record_quick_command_use(db, project, id, used_at);
                  }),
           answer_later<std::uint64_t>(), arg<std::string>("projectPath"), arg<std::string>("commandId"),
           arg<std::uint64_t>("usedAt"), state<Database>("database"));
    // The launcher rows need no database, but they share the queue, so a load after a save sees
    // the saved file.
    t.sync("load_project_launchers", queued(q, [](std::string project) { return load_project_launchers(project); }),
           answer_later<LauncherFile>(), arg<std::string>("projectPath"));
    t.sync("save_project_launchers",
           queued(q, [](std::string project,
                        LauncherFile document) { return save_project_launchers(project, document); }),
           answer_later<void>(), arg<std::string>("projectPath"), arg<LauncherFile>("document"));
    t.sync("prepare_project_launcher",
           queued(q, [](std::string project,
                        ProjectLauncher launcher) { return prepare_project_launcher(project, launcher); }),
           answer_later<std::vector<PreparedTerminal>>(), arg<std::string>("projectPath"),
           arg<ProjectLauncher>("launcher"));
}

}  // namespace mivora
