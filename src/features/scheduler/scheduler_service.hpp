#pragma once
// The scheduled-task engine: the service shared by the commands, the dispatcher and the run
// threads; the dispatcher pass that claims due tasks; the in-memory queue (2 runs at once, never
// two of one project, one active run per task); run execution; run logs and their retention.
//
// Threads and locks: the dispatcher thread, one thread per running run (named
// "mivora-scheduled-task-" + run id) and the command threads. Two locks, never held together: the
// Database mutex around each statement (or the claim's transaction) and the service's `state`
// mutex around queue changes. A running run is cancelled only through its atomic flag.
//
// Clocks are the service's hooks, so tests drive whole passes and expiries without sleeping:
// `now_ms` is the wall clock, `boot_ms` a monotonic clock that keeps counting while the machine
// sleeps (CLOCK_BOOTTIME), used for the catch-up gap between passes.
//
// Processes of a run: the child leads its own session and process group and gets SIGKILL when its
// run thread goes away (so when the application dies); at the end of the run whatever is left of
// the group and session is ended. A child that exits but leaves a descendant holding its pipes ends
// the run about one second later by its exit code.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "database/database.hpp"
#include "features/scheduler/scheduled_task_records.hpp"

namespace mivora::scheduler {

inline constexpr std::int64_t kGraceMs = 3'600'000;
inline constexpr std::int64_t kQueueWaitMs = 900'000;
inline constexpr std::int64_t kCatchUpGapMs = 30'000;
inline constexpr int kTasksPerPass = 16;
inline constexpr std::size_t kMaxRunning = 2;
inline constexpr std::size_t kOutputCap = 1'048'576;
inline constexpr std::int64_t kLogMaxAgeMs = 2'592'000'000;
inline constexpr std::uint64_t kLogMaxTotalBytes = 104'857'600;
inline constexpr const char* kTaskBusyText = "该任务已有运行中的实例";
inline constexpr const char* kChangedEvent = "mivora:scheduled-tasks-changed";

struct ServiceHooks {
    std::function<std::int64_t()> now_ms;   // wall clock, ms since the epoch
    std::function<std::int64_t()> boot_ms;  // monotonic, counting through suspend
    std::function<void()> emit_changed;     // "mivora:scheduled-tasks-changed" to every window
    // Shows a desktop notification when the user's settings allow it.
    std::function<void(const std::string& title, const std::string& body)> notify;
    // The Codex executable, or the lookup's error text.
    std::function<Result<std::string>()> resolve_codex;
    // The environment of a run's child (the proxy applied), or the settings' error text.
    std::function<Result<std::vector<std::string>>()> child_environment;
    // Called by a pass between reading the due tasks and claiming them (tests change rows here).
    std::function<void()> before_claim;
    // Starts a run's thread; empty: a detached std::thread.
    std::function<Unit(std::function<void()>)> start_thread;
};

// Defaults for every hook left empty.
ServiceHooks complete_hooks(ServiceHooks hooks, Database* database);

struct QueuedRun {
    TaskRecord task;
    RunRecord run;
};

struct RunningRun {
    std::string project_path;
    std::shared_ptr<std::atomic<bool>> cancel_requested;
};

struct QueueState {
    std::deque<QueuedRun> queue;
    std::map<std::string, RunningRun> running;
    std::map<std::string, std::string> active_tasks;  // task id -> run id
};

struct RunBatch {
    std::vector<std::pair<QueuedRun, std::shared_ptr<std::atomic<bool>>>> to_start;
    std::vector<RunRecord> expired;
};

struct RunOutcome {
    RunStatus status = RunStatus::Failed;
    std::int64_t completed_at_ms = 0;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> summary;
    std::optional<std::string> error;
    std::optional<std::string> log_path;
};

class SchedulerService {
public:
    SchedulerService(std::shared_ptr<Database> database, std::filesystem::path log_dir, ServiceHooks hooks);

    Database& database() { return *database_; }
    const std::shared_ptr<Database>& shared_database() const { return database_; }
    const std::filesystem::path& log_dir() const { return log_dir_; }
    const ServiceHooks& hooks() const { return hooks_; }

    std::mutex state_mutex;
    QueueState state;  // guarded by state_mutex

private:
    std::shared_ptr<Database> database_;
    std::filesystem::path log_dir_;
    ServiceHooks hooks_;
};

// JSON of the task as it is now: the run's configuration snapshot.
json scheduled_task_config_snapshot(const TaskRecord& task);

// Records the end of a run still queued or running; "定时任务运行记录已结束" when it had ended.
Unit finish_scheduled_task_run(Database& database, std::string_view run_id, const RunOutcome& outcome);

// Logs older than 30 days go, then the oldest until the referenced logs take at most 100 MiB.
Unit prune_scheduled_task_logs(SchedulerService& service);

// The log text of a run.
std::string scheduled_run_log_text(RunStatus status, const std::optional<std::int32_t>& exit_code,
                                   const std::optional<std::string>& error, const std::string& output);

// Queue operations (the pump needs `state_mutex` held).
Unit enqueue_scheduled_run(SchedulerService& service, const TaskRecord& task, const RunRecord& run);
RunBatch pump_scheduled_run_queue(QueueState& state, std::int64_t now_ms);
void start_scheduled_runs(SchedulerService& service, RunBatch batch);
void release_scheduled_run(SchedulerService& service, const std::string& run_id, const std::string& task_id);

// One dispatcher pass. Returns whether it changed anything (a claim, a skipped or failed run); the
// event is emitted only then. Problems of single rows are reported and passed over.
struct PassReport {
    bool changed = false;
    std::vector<std::string> problems;
};
PassReport run_dispatcher_pass(SchedulerService& service, bool catch_up);

// The dispatcher: catch-up on the first pass and after a gap of more than 30 s; 5 s between
// passes. Runs until `stop` turns true (never, in the application).
void run_scheduled_dispatcher(SchedulerService& service, const std::atomic<bool>& stop,
                              std::function<void(std::chrono::milliseconds)> sleep = {});

// The run thread's body.
void run_scheduled_task(SchedulerService& service, const TaskRecord& task, const RunRecord& run,
                        std::shared_ptr<std::atomic<bool>> cancel_requested);

// A started service: recovery must have run already. Starts the dispatcher thread, which prunes the
// logs once before its first pass.
Result<std::shared_ptr<SchedulerService>> start_scheduler_service(std::shared_ptr<Database> database,
                                                                  std::filesystem::path log_dir, ServiceHooks hooks);

}  // namespace mivora::scheduler
