#pragma once
// The eleven scheduled-task commands and the input validation that decides what may be saved.
// Every command is async (SQLite, the file system, child look-ups); a command that changes a task
// or a run tells every window with "mivora:scheduled-tasks-changed" after writing.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json_codec.hpp"
#include "database/database.hpp"
#include "features/scheduler/scheduled_task_records.hpp"
#include "features/scheduler/scheduler_service.hpp"
#include "ipc/command_table.hpp"

namespace mivora::scheduler {

// The cleaned input, or the first failing check's text.
Result<TaskInput> validate_scheduled_task_input(const TaskInput& input, std::int64_t now_ms,
                                                const std::function<Result<std::string>()>& resolve_codex);

// Bodies, callable without the IPC surface. Results are the records' JSON.
Result<json> list_scheduled_tasks(Database& database, const std::optional<std::string>& project_path);
Result<json> create_scheduled_task(SchedulerService& service, const TaskInput& input);
Result<json> update_scheduled_task(SchedulerService& service, const std::string& task_id, const TaskInput& input);
Result<json> set_scheduled_task_enabled(SchedulerService& service, const std::string& task_id, bool enabled);
Unit delete_scheduled_task(SchedulerService& service, const std::string& task_id);
Result<json> run_scheduled_task_now(SchedulerService& service, const std::string& task_id);
Result<json> list_scheduled_task_runs(Database& database, const std::optional<std::string>& project_path,
                                      std::optional<std::uint64_t> limit);
Result<json> get_scheduled_task_run(Database& database, const std::string& run_id);
Result<std::string> get_scheduled_task_run_log(SchedulerService& service, const std::string& run_id);
Unit cancel_scheduled_task_run(SchedulerService& service, const std::string& run_id);
Result<json> preview_scheduled_task_runs(const Schedule& schedule, const std::string& timezone,
                                         std::optional<std::uint64_t> count, std::int64_t now_ms);

void register_scheduler_commands(ipc::CommandTable& table);

}  // namespace mivora::scheduler

template <>
struct mivora::JsonCodec<mivora::scheduler::TaskInput> {
    static Result<mivora::scheduler::TaskInput> read(const json& v) { return mivora::scheduler::task_input_from_json(v); }
};
template <>
struct mivora::JsonCodec<mivora::scheduler::Schedule> {
    static Result<mivora::scheduler::Schedule> read(const json& v) { return mivora::scheduler::schedule_from_json(v); }
};
