/*
 * Binds the snapshot commands to the command table. Runner output commands take the calling window
 * and a session id. The key is derived before any work, and the matching cache function runs on
 * TaskRuntime::shared().run_blocking. Terminal recovery commands resolve the application data
 * folder first and then pass the project path, id and untyped JSON to the recovery store, which
 * performs every check.
 */
#include "features/recovery/terminal_recovery_commands.hpp"

#include "core/paths.hpp"
#include "core/task_runtime.hpp"
#include "features/recovery/terminal_recovery_store.hpp"

namespace mivora {

// Invalid ids fail here without scheduling anything. The lambda captures the cache by reference
// and the key and snapshot by value.
Unit save_runner_output(RunnerOutputSnapshots& state, std::shared_ptr<host::Window> window, std::string session_id,
                        RunnerOutputSnapshot snapshot) {
    // The key depends on the window label, so the same session id from two windows gives two
    // separate snapshots.
    auto key = validate_runner_output_session_id(window->label(), session_id);
    if (!key) return fail(std::move(key.error()));
    return TaskRuntime::shared().run_blocking<void>(
        "save_runner_output", [&state, key = std::move(*key), snapshot = std::move(snapshot)] {
            return store_runner_output_snapshot(state, key, snapshot);
        });
}

Result<RunnerOutputSnapshot> read_runner_output(RunnerOutputSnapshots& state, std::shared_ptr<host::Window> window,
                                                std::string session_id) {
    auto key = validate_runner_output_session_id(window->label(), session_id);
    if (!key) return fail(std::move(key.error()));
    return TaskRuntime::shared().run_blocking<RunnerOutputSnapshot>(
        "read_runner_output", [&state, key = std::move(*key)] { return load_runner_output_snapshot(state, key); });
}

Unit remove_runner_output(RunnerOutputSnapshots& state, std::shared_ptr<host::Window> window, std::string session_id) {
    auto key = validate_runner_output_session_id(window->label(), session_id);
    if (!key) return fail(std::move(key.error()));
    return TaskRuntime::shared().run_blocking<void>(
        "remove_runner_output", [&state, key = std::move(*key)] { return delete_runner_output_snapshot(state, key); });
}

// Only a failure to find the data folder is reported here; path, id and snapshot checks happen in
// the store.
Unit save_terminal_recovery(std::string project_path, std::string session_id, json snapshot) {
    auto data = app_data_dir();
    if (!data) return fail(std::move(data.error()));
    return TaskRuntime::shared().run_blocking<void>(
        "save_terminal_recovery",
        [data = std::move(*data), path = std::move(project_path), id = std::move(session_id), value = std::move(snapshot)] {
            return store_terminal_recovery_snapshot(data, path, id, value);
        });
}

// An empty optional means no usable snapshot; errors come only from the data folder or the store's
// folder checks.
Result<std::optional<RunnerOutputSnapshot>> read_terminal_recovery(std::string project_path, std::string session_id) {
    auto data = app_data_dir();
    if (!data) return fail(std::move(data.error()));
    return TaskRuntime::shared().run_blocking<std::optional<RunnerOutputSnapshot>>(
        "read_terminal_recovery", [data = std::move(*data), path = std::move(project_path), id = std::move(session_id)] {
            return load_terminal_recovery_snapshot(data, path, id);
        });
}

// The window comes from calling_window() rather than a named argument, so the session id is the
// only key input taken from the payload.
void register_runner_output_commands(ipc::CommandTable& t) {
    using namespace ipc;
    t.async("save_runner_output", save_runner_output, state<RunnerOutputSnapshots>("state"), calling_window(),
            arg<std::string>("sessionId"), arg<RunnerOutputSnapshot>("snapshot"));
    t.async("read_runner_output", read_runner_output, state<RunnerOutputSnapshots>("state"), calling_window(),
            arg<std::string>("sessionId"));
    t.async("remove_runner_output", remove_runner_output, state<RunnerOutputSnapshots>("state"), calling_window(),
            arg<std::string>("sessionId"));
}

void register_terminal_recovery_commands(ipc::CommandTable& t) {
    using namespace ipc;
    t.async("save_terminal_recovery", save_terminal_recovery, arg<std::string>("projectPath"), arg<std::string>("sessionId"),
            arg<json>("snapshot"));
    t.async("read_terminal_recovery", read_terminal_recovery, arg<std::string>("projectPath"), arg<std::string>("sessionId"));
}

}  // namespace mivora
