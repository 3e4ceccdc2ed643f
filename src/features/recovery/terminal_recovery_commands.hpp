#pragma once
// Terminal snapshots kept for the interface: the runner output cache of this run
// (save/read/remove_runner_output, per calling window) and the terminal recovery snapshots that
// outlive it (save/read_terminal_recovery, per project).
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "ipc/command_table.hpp"
#include "features/recovery/runner_output_snapshots.hpp"
#include "features/recovery/terminal_snapshot.hpp"

namespace mivora {

Unit save_runner_output(RunnerOutputSnapshots& state, std::shared_ptr<host::Window> window, std::string session_id,
                        RunnerOutputSnapshot snapshot);
Result<RunnerOutputSnapshot> read_runner_output(RunnerOutputSnapshots& state, std::shared_ptr<host::Window> window,
                                                std::string session_id);
Unit remove_runner_output(RunnerOutputSnapshots& state, std::shared_ptr<host::Window> window, std::string session_id);

// The snapshot is taken untyped: checking it is the store's work, with the store's own texts.
Unit save_terminal_recovery(std::string project_path, std::string session_id, json snapshot);
Result<std::optional<RunnerOutputSnapshot>> read_terminal_recovery(std::string project_path, std::string session_id);

void register_runner_output_commands(ipc::CommandTable& table);
void register_terminal_recovery_commands(ipc::CommandTable& table);

}  // namespace mivora
