/*
 * Exposes workspace recovery to the interface through IPC commands. The read and save commands run
 * the store functions as blocking jobs on the shared task runtime, with the project path and
 * payload moved into the job's captures. The restore switch is a boolean setting read and written
 * under the database lock; a successful write is followed by an app event announcing the new
 * value.
 */
#include "features/recovery/workspace_recovery_commands.hpp"

#include <mutex>

#include "core/task_runtime.hpp"
#include "database/settings_access.hpp"
#include "features/recovery/workspace_recovery_store.hpp"

namespace mivora {

namespace {
// Held from the write until its event is out, so events follow the order of the writes.
std::mutex workspace_restore_lock;
}  // namespace

// The job owns the moved path, but `database` is captured by reference and must stay alive for as
// long as the job runs.
Result<std::optional<json>> read_workspace_recovery(Database& database, std::string project_path) {
    return TaskRuntime::shared().run_blocking<std::optional<json>>(
        "read_workspace_recovery", [&database, path = std::move(project_path)] {
            return load_workspace_recovery_payload(database, path);
        });
}

Unit save_workspace_recovery(Database& database, std::string project_path, json payload) {
    return TaskRuntime::shared().run_blocking<void>(
        "save_workspace_recovery", [&database, path = std::move(project_path), record = std::move(payload)] {
            return store_workspace_recovery_payload(database, path, record);
        });
}

Result<bool> load_workspace_restore_enabled(Database& database) {
    // The connection lock lives only inside this lambda, so it is released before the result is
    // examined.
    Result<std::optional<bool>> stored = [&] {
        auto conn = database.lock();
        return read_bool_setting(conn.get(), kWorkspaceRestoreEnabledKey);
    }();
    if (!stored) return fail(stored.error());
    // An empty optional (no row) reads as true; a read error is passed on unchanged.
    return stored->value_or(true);
}

Unit store_workspace_restore_enabled(host::App& app, Database& database, bool enabled) {
    // If the write fails, the function returns before emitting, so no event is sent for a value
    // that was not stored. The inner scope releases the connection before the emit while this lock
    // stays held.
    std::lock_guard order(workspace_restore_lock);
    {
        auto conn = database.lock();
        auto written = write_bool_setting(conn.get(), kWorkspaceRestoreEnabledKey, enabled);
        if (!written) return written;
    }
    return app.emit("workspace-restore-settings-changed", json(enabled));
}

// The strings here are the command names and argument keys the interface must use, for example
// "projectPath" and "enabled".
void register_workspace_recovery_commands(ipc::CommandTable& t) {
    using namespace ipc;
    t.async("read_workspace_recovery", read_workspace_recovery, state<Database>("database"), arg<std::string>("projectPath"));
    t.async("save_workspace_recovery", save_workspace_recovery, state<Database>("database"), arg<std::string>("projectPath"),
            arg<json>("payload"));
    t.async("get_workspace_restore_enabled", load_workspace_restore_enabled, state<Database>("database"));
    t.async("set_workspace_restore_enabled", store_workspace_restore_enabled, app_handle(), state<Database>("database"),
            arg<bool>("enabled"));
}

}  // namespace mivora
