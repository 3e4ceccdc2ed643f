#pragma once
// Scheduled tasks and their runs as stored (tables scheduled_tasks and scheduled_task_runs) and as
// they cross the IPC boundary: the enumerations with their exact texts, the tagged schedule, the
// two records, row mapping, identifiers and the start-up recovery of unfinished runs.
//
// Rows map column by column; the first column that cannot be read ends the mapping with a text that
// names it. Callers that list rows decide whether one bad row spoils the list (see the commands).
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"
#include "core/result.hpp"

namespace mivora::scheduler {

enum class ExecutionKind { Agent, Command };
enum class MissedRunPolicy { Skip, RunOnceWithinGrace };
enum class NotificationPolicy { Failures, All, None };
enum class RunTrigger { Schedule, Manual };
enum class RunStatus { Queued, Running, Succeeded, Failed, TimedOut, Cancelled, Skipped, Interrupted };

std::string_view text_of(ExecutionKind v);
std::string_view text_of(MissedRunPolicy v);
std::string_view text_of(NotificationPolicy v);
std::string_view text_of(RunTrigger v);
std::string_view text_of(RunStatus v);
std::optional<ExecutionKind> execution_kind_from(std::string_view text);
std::optional<MissedRunPolicy> missed_run_policy_from(std::string_view text);
std::optional<NotificationPolicy> notification_policy_from(std::string_view text);
std::optional<RunTrigger> run_trigger_from(std::string_view text);
std::optional<RunStatus> run_status_from(std::string_view text);

struct OnceSchedule {
    std::int64_t run_at_ms = 0;
};
struct IntervalSchedule {
    std::uint32_t interval_minutes = 0;
    std::int64_t anchor_at_ms = 0;
};
struct DailySchedule {
    std::string time;
};
struct WeeklySchedule {
    std::uint8_t weekday = 1;  // 1 = Monday ... 7 = Sunday
    std::string time;
};
using Schedule = std::variant<OnceSchedule, IntervalSchedule, DailySchedule, WeeklySchedule>;

// {"kind": ..., fields...}: "kind" first on writing, anywhere on reading; a missing field, a field
// given twice or a value that does not fit is an error; unknown keys are ignored.
json schedule_to_json(const Schedule& schedule);
Result<Schedule> schedule_from_json(const json& value);

struct TaskRecord {
    std::string id;
    std::string project_path;
    std::string project_name;
    std::string name;
    ExecutionKind execution_kind = ExecutionKind::Command;
    std::optional<std::string> agent_id;
    std::optional<std::string> prompt;
    std::optional<std::string> command;
    std::optional<std::string> shell;
    Schedule schedule;
    std::string timezone;
    bool enabled = false;
    std::optional<std::int64_t> next_run_at_ms;
    std::int64_t timeout_ms = 0;
    MissedRunPolicy missed_run_policy = MissedRunPolicy::Skip;
    NotificationPolicy notification_policy = NotificationPolicy::Failures;
    std::int64_t created_at_ms = 0;
    std::int64_t updated_at_ms = 0;
    std::optional<std::int64_t> deleted_at_ms;
};

struct RunRecord {
    std::string id;
    std::string task_id;
    std::string task_name;
    std::string project_path;
    RunTrigger trigger = RunTrigger::Manual;
    std::optional<std::int64_t> scheduled_at_ms;
    RunStatus status = RunStatus::Queued;
    json config_snapshot;
    std::optional<std::int64_t> started_at_ms;
    std::optional<std::int64_t> completed_at_ms;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> summary;
    std::optional<std::string> error;
    bool log_available = false;
    std::int64_t created_at_ms = 0;
};

// The argument "task" of create and update.
struct TaskInput {
    std::string project_path;
    std::string name;
    ExecutionKind execution_kind = ExecutionKind::Command;
    std::optional<std::string> agent_id;
    std::optional<std::string> prompt;
    std::optional<std::string> command;
    std::optional<std::string> shell;
    Schedule schedule;
    std::string timezone;
    bool enabled = false;
    std::int64_t timeout_ms = 0;
    MissedRunPolicy missed_run_policy = MissedRunPolicy::Skip;
    NotificationPolicy notification_policy = NotificationPolicy::Failures;
};

json task_to_json(const TaskRecord& task);
json run_to_json(const RunRecord& run);
Result<TaskInput> task_input_from_json(const json& value);

// The nineteen task columns in table order, and the fifteen run columns of the joined select.
inline constexpr const char* kTaskColumns =
    "id, project_path, project_name, name, execution_kind, agent_id, prompt, command, shell, schedule_json, "
    "timezone, enabled, next_run_at_ms, timeout_ms, missed_run_policy, notification_policy, created_at_ms, "
    "updated_at_ms, deleted_at_ms";
inline constexpr const char* kRunSelect =
    "SELECT r.id, r.task_id, t.name, t.project_path, r.trigger, r.scheduled_at_ms, r.status, "
    "r.config_snapshot_json, r.started_at_ms, r.completed_at_ms, r.exit_code, r.summary, r.error, r.log_path, "
    "r.created_at_ms FROM scheduled_task_runs r JOIN scheduled_tasks t ON t.id = r.task_id";

Result<TaskRecord> task_from_row(sqlite3_stmt* row);
Result<RunRecord> run_from_row(sqlite3_stmt* row);

// prefix "-" decimal ms "-" 16 lower-case hex digits of a fresh random number.
std::string generate_scheduled_id(std::string_view prefix, std::int64_t now_ms);

// The last normal component of the path, else the whole path.
std::string scheduled_task_project_name(std::string_view path);

}  // namespace mivora::scheduler
