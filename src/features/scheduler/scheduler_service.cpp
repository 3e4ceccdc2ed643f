/*
 * Runs the scheduler. A detached dispatcher thread wakes every five seconds, claims due tasks
 * inside a transaction, writes a queued run row and hands it to the in-memory queue in
 * service.state, which state_mutex guards. pump_scheduled_run_queue moves entries to running when
 * no run of the same project is active and the running count is below kMaxRunning, and
 * start_scheduled_runs then launches threads outside the lock. finish_scheduled_task_run only
 * changes a row still queued or running, and release_scheduled_run frees the task and pumps again.
 * Log files are pruned by age and total size once at startup.
 */
#include "features/scheduler/scheduler_service.hpp"

#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <thread>

#include "core/time.hpp"
#include "core/utf8_text.hpp"
#include "features/scheduler/schedule_time.hpp"
#include "features/scheduler/scheduler_sql.hpp"
#include "platform/process.hpp"

namespace mivora::scheduler {

namespace fs = std::filesystem;

namespace {

void report(std::string_view prefix, std::string_view error) {
    std::fputs(fmt::format("{}{}\n", prefix, error).c_str(), stderr);
}

// CLOCK_BOOTTIME keeps counting during system suspend, so a long suspend shows up as a jump in
// this clock. Example: 3 s and 250,000,000 ns give 3250 ms.
std::int64_t boottime_ms() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Returns a - b, clamped on overflow: when b is negative the true result lies above INT64_MAX,
// otherwise below INT64_MIN. Lateness, the log cutoff and queue age use it, so extreme timestamps
// cannot wrap.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? INT64_MAX : INT64_MIN;
    return out;
}

// Prefix test on canonical paths, one component at a time. Empty folder components, such as the
// one a trailing separator produces, are skipped, and a child equal to the folder also counts as
// inside.
bool path_inside(const fs::path& child, const fs::path& folder) {
    auto c = child.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++c) {
        if (f->empty()) continue;
        if (c == child.end() || *c != *f) return false;
    }
    return true;
}

}  // namespace

// Fills each unset hook with a default: wall-clock and boot-clock time, no-op notifications, codex
// looked up along PATH (empty when PATH is unset), and the current environment for children. Hooks
// the caller supplied are kept. start_thread and before_claim stay empty when unset, and their
// callers check for that.
ServiceHooks complete_hooks(ServiceHooks h, Database* database) {
    if (!h.now_ms) h.now_ms = [] { return now_unix_ms(); };
    if (!h.boot_ms) h.boot_ms = boottime_ms;
    if (!h.emit_changed) h.emit_changed = [] {};
    if (!h.notify) h.notify = [](const std::string&, const std::string&) {};
    if (!h.resolve_codex) h.resolve_codex = [] { return platform::resolve_program("codex", std::getenv("PATH") ? std::getenv("PATH") : ""); };
    if (!h.child_environment) h.child_environment = [] { return Result<std::vector<std::string>>(platform::current_environment()); };
    (void)database;
    return h;
}

SchedulerService::SchedulerService(std::shared_ptr<Database> database, fs::path log_dir, ServiceHooks hooks)
    : database_(std::move(database)), log_dir_(std::move(log_dir)), hooks_(complete_hooks(std::move(hooks), database_.get())) {}

json scheduled_task_config_snapshot(const TaskRecord& task) { return task_to_json(task); }

// Writes the outcome only while the row is queued or running, so the first finisher wins and a
// second call for the same run fails with the already-ended text. Example: once a cancel has
// closed a queued run, a later skip for the same id fails.
Unit finish_scheduled_task_run(Database& database, std::string_view run_id, const RunOutcome& o) {
    auto conn = database.lock();
    Statement s(conn.get(),
                "UPDATE scheduled_task_runs SET status = ?2, completed_at_ms = ?3, exit_code = ?4, "
                "summary = ?5, error = ?6, log_path = ?7 WHERE id = ?1 AND status IN ('queued', 'running')");
    if (!s.ok()) return fail_with("保存定时任务运行结果失败: ", s.error());
    s.bind(1, run_id);
    s.bind(2, text_of(o.status));
    s.bind(3, o.completed_at_ms);
    s.bind(4, o.exit_code ? std::optional<std::int64_t>(*o.exit_code) : std::nullopt);
    s.bind(5, o.summary);
    s.bind(6, o.error);
    s.bind(7, o.log_path);
    if (s.step() != SQLITE_DONE) return fail_with("保存定时任务运行结果失败: ", s.error());
    if (sqlite3_changes(conn.get()) == 0) return fail("定时任务运行记录已结束");
    return {};
}

namespace {

// Clears only the index; the caller decides what happens to the file itself.
Unit clear_scheduled_run_log_path(Database& database, const std::string& run_id) {
    auto conn = database.lock();
    Statement s(conn.get(), "UPDATE scheduled_task_runs SET log_path = NULL WHERE id = ?1");
    if (!s.ok()) return fail_with("清理定时任务日志索引失败: ", s.error());
    s.bind(1, run_id);
    if (s.step() != SQLITE_DONE) return fail_with("清理定时任务日志索引失败: ", s.error());
    return {};
}

}  // namespace

// Works on runs that have both a log path and a completion time, oldest completion first. A
// missing file or a path that resolves outside the log folder only loses its index. A log
// completed at or before now - kLogMaxAgeMs is deleted and unindexed, and the rest are kept with
// their sizes. Then, while the kept logs together exceed kLogMaxTotalBytes, the oldest are
// deleted. Any other file-system or database error stops pruning and is returned.
Unit prune_scheduled_task_logs(SchedulerService& service) {
    const std::int64_t now = service.hooks().now_ms();
    std::error_code ec;
    const fs::path folder = fs::canonical(service.log_dir(), ec);
    if (ec) return fail_with("无法解析定时任务日志目录: ", ec.message());
    struct Row {
        std::string id;
        std::string path;
        std::int64_t completed = 0;
    };
    std::vector<Row> rows;
    {
        auto conn = service.database().lock();
        Statement s(conn.get(),
                    "SELECT id, log_path, completed_at_ms FROM scheduled_task_runs "
                    "WHERE log_path IS NOT NULL AND completed_at_ms IS NOT NULL ORDER BY completed_at_ms ASC");
        if (!s.ok()) return fail_with("查询定时任务日志失败: ", s.error());
        for (;;) {
            const int rc = s.step();
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) return fail_with("读取定时任务日志失败: ", s.error());
            // One row with unexpected column types fails the whole prune instead of being skipped.
            if (sqlite3_column_type(s.get(), 0) != SQLITE_TEXT || sqlite3_column_type(s.get(), 1) != SQLITE_TEXT ||
                sqlite3_column_type(s.get(), 2) != SQLITE_INTEGER)
                return fail("解析定时任务日志失败: Invalid column type");
            rows.push_back({s.text(0), s.text(1), sqlite3_column_int64(s.get(), 2)});
        }
    }
    const std::int64_t cutoff = saturating_sub(now, kLogMaxAgeMs);
    std::vector<std::pair<Row, std::uint64_t>> kept;
    for (auto& row : rows) {
        std::error_code e;
        const fs::path real = fs::canonical(row.path, e);
        if (e) {
            if (e == std::errc::no_such_file_or_directory) {
                if (auto c = clear_scheduled_run_log_path(service.database(), row.id); !c) return c;
                continue;
            }
            return fail_with("读取定时任务日志元数据失败: ", e.message());
        }
        // Files outside the folder are never deleted here; only their database reference is
        // dropped.
        if (!path_inside(real, folder)) {
            if (auto c = clear_scheduled_run_log_path(service.database(), row.id); !c) return c;
            continue;
        }
        const auto size = fs::file_size(real, e);
        if (e) return fail_with("读取定时任务日志元数据失败: ", e.message());
        if (row.completed <= cutoff) {
            // remove returns false without an error when the file is already gone; only a real
            // error fails.
            if (!fs::remove(real, e) && e) return fail_with("清理过期定时任务日志失败: ", e.message());
            if (auto c = clear_scheduled_run_log_path(service.database(), row.id); !c) return c;
            continue;
        }
        kept.emplace_back(std::move(row), size);
    }
    std::uint64_t total = 0;
    for (const auto& [row, size] : kept) total += size;
    // kept is in ascending completion order, so the oldest logs go first. Example: with a cap of
    // 10 MB and kept sizes of 4, 4 and 4 MB, the total is 12; removing the first leaves 8 and the
    // loop stops.
    for (const auto& [row, size] : kept) {
        if (total <= kLogMaxTotalBytes) break;
        std::error_code e;
        if (!fs::remove(row.path, e) && e) return fail_with("清理超出上限的定时任务日志失败: ", e.message());
        if (auto c = clear_scheduled_run_log_path(service.database(), row.id); !c) return c;
        // Guarded subtraction keeps the unsigned total from wrapping below zero.
        total = total > size ? total - size : 0;
    }
    return {};
}

// Gives the status line, then exitCode and error lines only when present, then a blank line, "---
// output ---" and the output, only when the output is not empty. With exit code 2, no error and
// output "x", the text ends "exitCode: 2\n\n--- output ---\nx".
std::string scheduled_run_log_text(RunStatus status, const std::optional<std::int32_t>& exit_code,
                                   const std::optional<std::string>& error, const std::string& output) {
    std::string out = fmt::format("status: {}\n", text_of(status));
    if (exit_code) out += fmt::format("exitCode: {}\n", *exit_code);
    if (error) out += fmt::format("error: {}\n", *error);
    if (!output.empty()) out += "\n--- output ---\n" + output;
    return out;
}

// The caller must hold state_mutex. Entries are walked in queue order. One that has waited more
// than kQueueWaitMs since its run was created is dropped, its task released, and returned in
// expired. Entries that start are added to state.running at once, so two queued runs of one
// project never start in the same pump. Others stay queued in their original order. Each started
// run gets a fresh cancel flag before its thread exists, so a cancel can already find it.
RunBatch pump_scheduled_run_queue(QueueState& state, std::int64_t now) {
    RunBatch batch;
    std::deque<QueuedRun> kept;
    for (auto& entry : state.queue) {
        if (saturating_sub(now, entry.run.created_at_ms) > kQueueWaitMs) {
            state.active_tasks.erase(entry.task.id);
            batch.expired.push_back(std::move(entry.run));
            continue;
        }
        bool same_project = false;
        for (const auto& [id, running] : state.running)
            if (running.project_path == entry.task.project_path) same_project = true;
        if (!same_project && state.running.size() < kMaxRunning) {
            auto flag = std::make_shared<std::atomic<bool>>(false);
            state.running[entry.run.id] = RunningRun{entry.task.project_path, flag};
            batch.to_start.emplace_back(std::move(entry), flag);
            continue;
        }
        kept.push_back(std::move(entry));
    }
    state.queue = std::move(kept);
    return batch;
}

// Refuses a task that already has a queued or running run; otherwise it records the task-to-run
// mapping, appends and pumps under the lock. Threads are started after the lock is released,
// because start_scheduled_runs can take the lock again through release_scheduled_run.
Unit enqueue_scheduled_run(SchedulerService& service, const TaskRecord& task, const RunRecord& run) {
    RunBatch batch;
    {
        std::lock_guard lock(service.state_mutex);
        if (service.state.active_tasks.contains(task.id)) return fail(kTaskBusyText);
        service.state.active_tasks[task.id] = run.id;
        service.state.queue.push_back({task, run});
        batch = pump_scheduled_run_queue(service.state, service.hooks().now_ms());
    }
    start_scheduled_runs(service, std::move(batch));
    return {};
}

// Expired runs are closed as Skipped. Each started run gets a thread, through the start_thread
// hook when set, otherwise a detached std::thread. The thread body copies the task, run and flag
// but refers to service by reference, so the service must outlive every run thread.
void start_scheduled_runs(SchedulerService& service, RunBatch batch) {
    for (const auto& run : batch.expired) {
        RunOutcome o;
        o.status = RunStatus::Skipped;
        o.completed_at_ms = service.hooks().now_ms();
        o.summary = "队列等待超时，已跳过";
        o.error = fmt::format("定时任务在队列中等待超过 {} 分钟", kQueueWaitMs / 60000);
        if (auto done = finish_scheduled_task_run(service.database(), run.id, o); !done)
            report("Failed to mark expired scheduled task queue entry: ", done.error());
    }
    for (auto& [entry, flag] : batch.to_start) {
        auto body = [&service, task = entry.task, run = entry.run, flag = flag] {
            // Linux limits thread names to 15 bytes plus the terminator, so the name is cut to 15,
            // and "mivora-sched-" leaves two characters of the run id.
            const std::string name = ("mivora-sched-" + run.id).substr(0, 15);
            pthread_setname_np(pthread_self(), name.c_str());
            run_scheduled_task(service, task, run, flag);
        };
        Unit started;
        if (service.hooks().start_thread) {
            started = service.hooks().start_thread(body);
        } else {
            try {
                std::thread(body).detach();
            } catch (const std::exception& e) {
                started = fail(e.what());
            }
        }
        // A start that failed closes the run as Failed and releases it, which frees the task and
        // pumps the queue again, possibly starting the next entry.
        if (!started) {
            RunOutcome o;
            o.status = RunStatus::Failed;
            o.completed_at_ms = service.hooks().now_ms();
            o.summary = "无法启动任务";
            o.error = "无法启动定时任务线程: " + started.error();
            if (auto done = finish_scheduled_task_run(service.database(), entry.run.id, o); !done)
                report("Failed to record scheduled task start error: ", done.error());
            release_scheduled_run(service, entry.run.id, entry.task.id);
            service.hooks().emit_changed();
        }
    }
    if (!batch.expired.empty()) service.hooks().emit_changed();
}

// Erases the task entry only while it still points to this run, so a stale release cannot free a
// newer run of the same task. It then pumps and starts whatever the freed slot allows.
void release_scheduled_run(SchedulerService& service, const std::string& run_id, const std::string& task_id) {
    RunBatch batch;
    {
        std::lock_guard lock(service.state_mutex);
        service.state.running.erase(run_id);
        auto it = service.state.active_tasks.find(task_id);
        if (it != service.state.active_tasks.end() && it->second == run_id) service.state.active_tasks.erase(it);
        batch = pump_scheduled_run_queue(service.state, service.hooks().now_ms());
    }
    start_scheduled_runs(service, std::move(batch));
}

// ----- the dispatcher -----

namespace {

// Disables a due task that cannot be scheduled any more and records why as a failed run.
Unit fail_unschedulable_task(SchedulerService& service, const TaskRecord& task, std::int64_t now,
                             const std::string& why) {
    const std::string run_id = generate_scheduled_id("scheduled-run", now);
    auto conn = service.database().lock();
    Transaction tx(conn.get());
    if (!tx.ok()) return fail_with("开始领取定时任务事务失败: ", tx.error());
    {
        // The update claims the task only if it is still enabled with the same next run. If
        // another change came first, zero rows change, nothing is committed and the call counts as
        // success.
        Statement s(conn.get(),
                    "UPDATE scheduled_tasks SET enabled = 0, next_run_at_ms = NULL, updated_at_ms = ?3 "
                    "WHERE id = ?1 AND enabled = 1 AND next_run_at_ms = ?2 AND deleted_at_ms IS NULL");
        s.bind(1, task.id);
        s.bind(2, *task.next_run_at_ms);
        s.bind(3, now);
        if (s.step() != SQLITE_DONE) return fail_with("领取定时任务失败: ", s.error());
        if (sqlite3_changes(conn.get()) == 0) return {};
    }
    // Inserts the run already failed: completed and created times are both now, and
    // scheduled_at_ms is the due time that could not be followed.
    Statement ins(conn.get(),
                  "INSERT INTO scheduled_task_runs (id, task_id, trigger, scheduled_at_ms, status, "
                  "config_snapshot_json, started_at_ms, completed_at_ms, exit_code, summary, error, log_path, "
                  "created_at_ms) VALUES (?1, ?2, 'schedule', ?3, 'failed', ?4, NULL, ?5, NULL, '执行失败', ?6, NULL, ?5)");
    ins.bind(1, run_id);
    ins.bind(2, task.id);
    ins.bind(3, *task.next_run_at_ms);
    ins.bind(4, to_json_text(scheduled_task_config_snapshot(task)));
    ins.bind(5, now);
    ins.bind(6, "无法计算下一次执行时间: " + why);
    if (ins.step() != SQLITE_DONE) return fail_with("创建定时任务运行记录失败: ", ins.error());
    if (auto c = tx.commit(); !c) return fail_with("提交定时任务领取失败: ", c.error());
    return {};
}

// Clears the next run of a row that does not map, so that it stops coming back as due.
void park_unreadable_task(SchedulerService& service, const std::string& id, std::int64_t now) {
    auto conn = service.database().lock();
    // The step result is ignored; if the update fails, the row stays due and is reported again on
    // the next pass.
    Statement s(conn.get(), "UPDATE scheduled_tasks SET next_run_at_ms = NULL, updated_at_ms = ?2 WHERE id = ?1");
    s.bind(1, id);
    s.bind(2, now);
    (void)s.step();
}

}  // namespace

// Reads up to kTasksPerPass due tasks, earliest first, releases the connection, then claims each
// one in its own transaction. With catch_up, the next run is computed from now, so several missed
// occurrences collapse into one claimed run. That run is closed as Skipped when the policy is Skip
// or it is more than kGraceMs late. Without catch_up, the next run follows the due time. A
// database error while claiming stops the pass.
PassReport run_dispatcher_pass(SchedulerService& service, bool catch_up) {
    PassReport out;
    const std::int64_t now = service.hooks().now_ms();
    std::vector<TaskRecord> due;
    std::vector<std::pair<std::string, std::string>> unreadable;
    {
        auto conn = service.database().lock();
        Statement s(conn.get(), fmt::format("SELECT {} FROM scheduled_tasks WHERE deleted_at_ms IS NULL AND enabled = 1 "
                                            "AND next_run_at_ms IS NOT NULL AND next_run_at_ms <= ?1 "
                                            "ORDER BY next_run_at_ms ASC LIMIT ?2",
                                            kTaskColumns));
        if (!s.ok()) {
            out.problems.push_back("查询到期定时任务失败: " + s.error());
            return out;
        }
        s.bind(1, now);
        s.bind(2, static_cast<std::int64_t>(kTasksPerPass));
        for (;;) {
            const int rc = s.step();
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) {
                out.problems.push_back("读取到期定时任务失败: " + s.error());
                break;
            }
            auto task = task_from_row(s.get());
            if (task) {
                due.push_back(std::move(*task));
            } else {
                // Column 0 is read as the id only when it holds text; an unreadable row without
                // one is reported but cannot be parked.
                const std::string id = sqlite3_column_type(s.get(), 0) == SQLITE_TEXT ? s.text(0) : std::string();
                unreadable.emplace_back(id, "解析到期定时任务失败: " + task.error());
            }
        }
    }
    // before_claim runs after the read lock is released and before any claim, so rows can change
    // in between; the conditional claim below copes with that.
    if (service.hooks().before_claim) service.hooks().before_claim();
    for (const auto& [id, why] : unreadable) {
        out.problems.push_back(why);
        if (!id.empty()) {
            park_unreadable_task(service, id, now);
            out.changed = true;
        }
    }

    for (const auto& task : due) {
        const std::int64_t due_at = *task.next_run_at_ms;
        bool skip = false;
        // Example: an hourly task whose stored next run is 07:00 is read at 09:30 after a suspend.
        // The claimed run records 07:00 as its scheduled time, and the next run is searched after
        // 09:30 instead of after 07:00.
        std::int64_t after = due_at;
        if (catch_up) {
            const std::int64_t lateness = saturating_sub(now, due_at);
            skip = task.missed_run_policy == MissedRunPolicy::Skip || lateness > kGraceMs;
            after = now;
        }
        // A schedule error disables the task and records a failed run, so the task does not come
        // back as due on every pass.
        auto next = compute_next_run_at(task.schedule, task.timezone, after);
        if (!next) {
            out.problems.push_back(fmt::format("定时任务 {}: {}", task.id, next.error()));
            if (auto failed = fail_unschedulable_task(service, task, now, next.error()); !failed)
                out.problems.push_back(failed.error());
            else
                out.changed = true;
            continue;
        }
        const json snapshot = scheduled_task_config_snapshot(task);
        const std::string snapshot_text = to_json_text(snapshot);
        const std::string run_id = generate_scheduled_id("scheduled-run", now);
        {
            auto conn = service.database().lock();
            Transaction tx(conn.get());
            if (!tx.ok()) {
                out.problems.push_back("开始领取定时任务事务失败: " + tx.error());
                break;
            }
            // The claim only succeeds on a row unchanged since the read. A null next run disables
            // the task in the same update, so enabled rows keep a run time.
            Statement claim(conn.get(),
                            "UPDATE scheduled_tasks SET next_run_at_ms = ?3, "
                            "enabled = CASE WHEN ?3 IS NULL THEN 0 ELSE enabled END, updated_at_ms = ?4 "
                            "WHERE id = ?1 AND enabled = 1 AND next_run_at_ms = ?2 AND deleted_at_ms IS NULL");
            claim.bind(1, task.id);
            claim.bind(2, due_at);
            claim.bind(3, *next);
            claim.bind(4, now);
            if (claim.step() != SQLITE_DONE) {
                out.problems.push_back("领取定时任务失败: " + claim.error());
                break;
            }
            if (sqlite3_changes(conn.get()) == 0) continue;  // changed since it was read: rolled back
            Statement ins(conn.get(),
                          "INSERT INTO scheduled_task_runs (id, task_id, trigger, scheduled_at_ms, status, "
                          "config_snapshot_json, started_at_ms, completed_at_ms, exit_code, summary, error, "
                          "log_path, created_at_ms) VALUES (?1, ?2, ?3, ?4, 'queued', ?5, NULL, NULL, NULL, NULL, "
                          "NULL, NULL, ?6)");
            ins.bind(1, run_id);
            ins.bind(2, task.id);
            ins.bind(3, "schedule");
            ins.bind(4, due_at);
            ins.bind(5, snapshot_text);
            ins.bind(6, now);
            if (ins.step() != SQLITE_DONE) {
                out.problems.push_back("创建定时任务运行记录失败: " + ins.error());
                break;
            }
            if (auto c = tx.commit(); !c) {
                out.problems.push_back("提交定时任务领取失败: " + c.error());
                break;
            }
        }
        out.changed = true;
        RunRecord run;
        run.id = run_id;
        run.task_id = task.id;
        run.task_name = task.name;
        run.project_path = task.project_path;
        run.trigger = RunTrigger::Schedule;
        run.scheduled_at_ms = due_at;
        run.status = RunStatus::Queued;
        run.config_snapshot = snapshot;
        run.created_at_ms = now;
        Unit finished;
        // A skipped run and an enqueue refusal, such as a task that is still busy, both end as
        // Skipped rows; the task's next run has already advanced either way.
        if (skip) {
            finished = finish_scheduled_task_run(service.database(), run_id,
                                                 {RunStatus::Skipped, now, std::nullopt, "错过的计划已跳过", std::nullopt, std::nullopt});
        } else if (auto queued = enqueue_scheduled_run(service, task, run); !queued) {
            finished = finish_scheduled_task_run(service.database(), run_id,
                                                 {RunStatus::Skipped, now, std::nullopt, "任务未执行", queued.error(), std::nullopt});
        }
        // A default Unit is success, so finished fails only when one of the finish calls above
        // failed.
        if (!finished) {
            out.problems.push_back(finished.error());
            break;
        }
    }
    for (const auto& p : out.problems) report("Scheduled task dispatch failed: ", p);
    if (out.changed) service.hooks().emit_changed();
    return out;
}

// The first pass always catches up. Later passes do so only when the boot clock advanced more than
// kCatchUpGapMs since the previous pass, as after a suspend. The boot clock, unlike the wall
// clock, is not moved when the system time is set.
void run_scheduled_dispatcher(SchedulerService& service, const std::atomic<bool>& stop,
                              std::function<void(std::chrono::milliseconds)> sleep) {
    if (!sleep) sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    bool catch_up = true;
    std::int64_t previous = service.hooks().boot_ms();
    while (!stop.load()) {
        const std::int64_t now_i = service.hooks().boot_ms();
        if (now_i - previous > kCatchUpGapMs) catch_up = true;
        (void)run_dispatcher_pass(service, catch_up);
        previous = now_i;
        catch_up = false;
        // The sleep is a fixed 5 seconds and stop is checked only between passes, so stopping can
        // take one sleep plus one pass.
        sleep(std::chrono::milliseconds(5000));
    }
}

// Builds the service and starts one detached dispatcher thread that holds a shared_ptr to it,
// keeping the service alive as long as that thread runs. The static stop flag is never set, so the
// dispatcher runs until the process ends. Only a failure to create the thread reaches the caller.
Result<std::shared_ptr<SchedulerService>> start_scheduler_service(std::shared_ptr<Database> database,
                                                                  fs::path log_dir, ServiceHooks hooks) {
    auto service = std::make_shared<SchedulerService>(std::move(database), std::move(log_dir), std::move(hooks));
    static std::atomic<bool> never{false};
    try {
        std::thread([service] {
            pthread_setname_np(pthread_self(), "mivora-sched-dp");
            // The logs are pruned once before the first pass, on this thread: a large log folder
            // never holds up the start of the application.
            if (auto pruned = prune_scheduled_task_logs(*service); !pruned)
                report("Failed to prune scheduled task logs during startup: ", pruned.error());
            run_scheduled_dispatcher(*service, never);
        }).detach();
    } catch (const std::exception& e) {
        return fail_with("无法启动定时任务调度服务: ", e.what());
    }
    return service;
}

}  // namespace mivora::scheduler
