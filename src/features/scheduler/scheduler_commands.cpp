/*
 * Turns the scheduler's IPC commands into reads and writes on the scheduled_tasks and
 * scheduled_task_runs tables, plus queue operations on the SchedulerService. Create and update
 * pass input through validate_scheduled_task_input, compute the first run time, build a TaskRecord
 * and write it. A manual run inserts a queued row and hands it to enqueue_scheduled_run, while
 * cancel edits the queue and running maps guarded by the service's state_mutex. Changes are
 * announced with emit_changed only after the write has succeeded. register_scheduler_commands
 * binds each body to a named command and, except for preview, runs it through off_main.
 */
#include "features/scheduler/scheduler_commands.hpp"

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "core/task_runtime.hpp"
#include "core/time.hpp"
#include "core/utf8_text.hpp"
#include "features/scheduler/schedule_time.hpp"
#include "features/scheduler/scheduler_sql.hpp"

namespace mivora::scheduler {

namespace fs = std::filesystem;

namespace {

// Limits are counted in Unicode scalars by scalar_count, not in bytes: a name of 160 CJK
// characters (480 bytes) passes, and 161 fails.
constexpr std::size_t kNameMax = 160;
constexpr std::size_t kTextMax = 65536;
// These not-found texts are also returned for a soft-deleted row, because every task lookup here
// filters on deleted_at_ms IS NULL.
constexpr const char* kTaskMissing = "未找到定时任务";
constexpr const char* kRunMissing = "未找到定时任务运行记录";

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so "任务" is six bytes and
// counts as 2. Malformed input is not rejected; each byte that is not a continuation byte still
// counts one.
std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Strips ASCII whitespace only, and an all-blank string becomes empty. For "  ab " the first kept
// index b is 2 and the last kept index e is 3, so e - b + 1 = 2 gives "ab".
std::string trim_text(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\v\f");
    return std::string(s.substr(b, e - b + 1));
}

// Maps both an absent value and one that is blank after trimming to nullopt, so later checks such
// as !in.command also reject whitespace-only text.
std::optional<std::string> trimmed(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    auto t = trim_text(*s);
    if (t.empty()) return std::nullopt;
    return t;
}

// Binds placeholders 1 to 16, which the INSERT and the UPDATE share. Each caller binds 17 and
// above itself, and for the INSERT the column order of kTaskColumns must match these positions.
void bind_task(Statement& s, const TaskRecord& t, const std::string& schedule_text) {
    s.bind(1, t.id);
    s.bind(2, t.project_path);
    s.bind(3, t.project_name);
    s.bind(4, t.name);
    s.bind(5, text_of(t.execution_kind));
    s.bind(6, t.agent_id);
    s.bind(7, t.prompt);
    s.bind(8, t.command);
    s.bind(9, t.shell);
    s.bind(10, schedule_text);
    s.bind(11, t.timezone);
    // enabled is stored as integer 0 or 1, which the dispatcher's enabled = 1 filters compare
    // against.
    s.bind(12, static_cast<std::int64_t>(t.enabled ? 1 : 0));
    s.bind(13, t.next_run_at_ms);
    s.bind(14, t.timeout_ms);
    s.bind(15, text_of(t.missed_run_policy));
    s.bind(16, text_of(t.notification_policy));
}

// Returns the live task or kTaskMissing. SQLITE_DONE on the first step means no row, and any other
// code that is not a row is a database error. A row that task_from_row cannot map is reported as a
// read failure, not as missing.
Result<TaskRecord> load_scheduled_task(Database& database, const std::string& id) {
    auto conn = database.lock();
    Statement s(conn.get(), fmt::format("SELECT {} FROM scheduled_tasks WHERE id = ?1 AND deleted_at_ms IS NULL", kTaskColumns));
    if (!s.ok()) return fail_with("读取定时任务失败: ", s.error());
    s.bind(1, id);
    const int rc = s.step();
    if (rc == SQLITE_DONE) return fail(kTaskMissing);
    if (rc != SQLITE_ROW) return fail_with("读取定时任务失败: ", s.error());
    auto task = task_from_row(s.get());
    if (!task) return fail_with("读取定时任务失败: ", task.error());
    return task;
}

// Rewrites every editable column of a live task and leaves created_at_ms and deleted_at_ms alone.
// Zero changed rows means the id never existed or was deleted in between, which is reported as
// kTaskMissing.
Unit update_scheduled_task_row(Database& database, const TaskRecord& t) {
    const std::string schedule_text = to_json_text(schedule_to_json(t.schedule));
    auto conn = database.lock();
    Statement s(conn.get(),
                "UPDATE scheduled_tasks SET project_path = ?2, project_name = ?3, name = ?4, execution_kind = ?5, "
                "agent_id = ?6, prompt = ?7, command = ?8, shell = ?9, schedule_json = ?10, timezone = ?11, "
                "enabled = ?12, next_run_at_ms = ?13, timeout_ms = ?14, missed_run_policy = ?15, "
                "notification_policy = ?16, updated_at_ms = ?17 WHERE id = ?1 AND deleted_at_ms IS NULL");
    if (!s.ok()) return fail_with("更新定时任务失败: ", s.error());
    bind_task(s, t, schedule_text);
    s.bind(17, t.updated_at_ms);
    if (s.step() != SQLITE_DONE) return fail_with("更新定时任务失败: ", s.error());
    if (sqlite3_changes(conn.get()) == 0) return fail(kTaskMissing);
    return {};
}

// Asks for times after now - 1, so an occurrence falling exactly on now still counts. The preview
// below feeds each result back as the next lower bound, which shows that compute_next_run_at looks
// strictly after its argument. A nullopt value means the schedule has no further occurrence.
Result<std::optional<std::int64_t>> next_after_now(const Schedule& schedule, const std::string& zone, std::int64_t now) {
    return compute_next_run_at(schedule, zone, now - 1);
}

// A task asked to be enabled is saved disabled when next is empty, and next_run_at_ms is kept only
// while enabled, so a record built here is never enabled without a run time. Both timestamps start
// at now; update overwrites created_at_ms afterwards.
TaskRecord record_from_input(const TaskInput& in, std::string id, std::optional<std::int64_t> next, std::int64_t now) {
    TaskRecord t;
    t.id = std::move(id);
    t.project_path = in.project_path;
    t.project_name = scheduled_task_project_name(in.project_path);
    t.name = in.name;
    t.execution_kind = in.execution_kind;
    t.agent_id = in.agent_id;
    t.prompt = in.prompt;
    t.command = in.command;
    t.shell = in.shell;
    t.schedule = in.schedule;
    t.timezone = in.timezone;
    t.enabled = in.enabled && next.has_value();
    t.next_run_at_ms = t.enabled ? next : std::nullopt;
    t.timeout_ms = in.timeout_ms;
    t.missed_run_policy = in.missed_run_policy;
    t.notification_policy = in.notification_policy;
    t.created_at_ms = now;
    t.updated_at_ms = now;
    return t;
}

// Runs a mapped list; a row that cannot be read is left out with a note on the error stream, so
// one damaged row never hides the others.
template <class Map>
Result<json> query_list(sqlite3* conn, Statement& s, std::string_view run_error, std::string_view what, Map map) {
    json out = json::array();
    for (;;) {
        const int rc = s.step();
        if (rc == SQLITE_DONE) break;
        // Unlike a row that cannot be mapped, a step error ends the whole listing with the
        // connection's message.
        if (rc != SQLITE_ROW) return fail_with(run_error, sqlite3_errmsg(conn));
        auto row = map(s.get());
        if (!row) {
            std::fputs(fmt::format("Skipping unreadable {}: {}\n", what, row.error()).c_str(), stderr);
            continue;
        }
        out.push_back(std::move(*row));
    }
    return out;
}

// Single-run lookup behind get_scheduled_task_run. The id filter is appended to kRunSelect, where
// r is the run alias.
Result<json> read_run(Database& database, const std::string& run_id) {
    auto conn = database.lock();
    Statement s(conn.get(), std::string(kRunSelect) + " WHERE r.id = ?1");
    if (!s.ok()) return fail_with("读取定时任务运行记录失败: ", s.error());
    s.bind(1, run_id);
    const int rc = s.step();
    if (rc == SQLITE_DONE) return fail(kRunMissing);
    if (rc != SQLITE_ROW) return fail_with("读取定时任务运行记录失败: ", s.error());
    auto run = run_from_row(s.get());
    if (!run) return fail_with("读取定时任务运行记录失败: ", run.error());
    return run_to_json(*run);
}

}  // namespace

// Works on a copy. Text fields are trimmed first, then the checks run in a fixed order and the
// first failure's message is returned. On success the copy is also normalised: command tasks lose
// agent_id and prompt and get "powershell" when no shell was given, and agent tasks lose command
// and shell, so the stored row carries only the fields its kind uses.
Result<TaskInput> validate_scheduled_task_input(const TaskInput& input, std::int64_t now,
                                                const std::function<Result<std::string>()>& resolve_codex) {
    TaskInput in = input;
    in.project_path = trim_text(in.project_path);
    in.name = trim_text(in.name);
    in.timezone = trim_text(in.timezone);
    in.agent_id = trimmed(in.agent_id);
    in.prompt = trimmed(in.prompt);
    in.command = trimmed(in.command);
    in.shell = trimmed(in.shell);
    // is_directory reports errors through ec instead of throwing, and any error counts as not a
    // directory.
    std::error_code ec;
    if (in.project_path.empty() || !fs::is_directory(in.project_path, ec)) return fail("定时任务必须绑定一个存在的项目目录");
    if (in.name.empty()) return fail("请输入任务名称");
    if (scalar_count(in.name) > kNameMax) return fail(fmt::format("任务名称不能超过 {} 个字符", kNameMax));
    if (!is_known_time_zone(in.timezone)) return fail("时区必须是有效的 IANA 时区名称，例如 Asia/Shanghai");
    // Bounds are inclusive and in milliseconds: 60,000 is one minute and 14,400,000 is four hours
    // (4 × 3,600,000).
    if (in.timeout_ms < 60'000 || in.timeout_ms > 14'400'000) return fail("超时时间必须介于 1 分钟和 4 小时之间");
    if (const auto* once = std::get_if<OnceSchedule>(&in.schedule)) {
        if (once->run_at_ms <= now) return fail("一次性任务的执行时间必须晚于当前时间");
    } else if (const auto* every = std::get_if<IntervalSchedule>(&in.schedule)) {
        // 10,080 minutes is seven days (7 × 24 × 60). An interval also needs a positive anchor
        // time to count from.
        if (every->interval_minutes < 1 || every->interval_minutes > 10'080) return fail("执行间隔必须介于 1 分钟和 7 天之间");
        if (every->anchor_at_ms <= 0) return fail("执行间隔缺少有效的起始时间");
    } else if (const auto* daily = std::get_if<DailySchedule>(&in.schedule)) {
        if (auto t = parse_schedule_time(daily->time); !t) return fail(t.error());
    } else {
        const auto& weekly = std::get<WeeklySchedule>(in.schedule);
        // Weekday must be in 1..7. The time strings of daily and weekly schedules are checked by
        // parse_schedule_time, and its own error text is passed on.
        if (weekly.weekday < 1 || weekly.weekday > 7) return fail("每周任务的日期必须在周一到周日之间");
        if (auto t = parse_schedule_time(weekly.time); !t) return fail(t.error());
    }
    if (in.execution_kind == ExecutionKind::Command) {
        if (!in.command) return fail("请输入终端命令");
        if (scalar_count(*in.command) > kTextMax) return fail("终端命令内容过长");
        if (!in.shell) in.shell = "powershell";
        if (*in.shell != "powershell" && *in.shell != "cmd") return fail("终端命令只支持 PowerShell 或 CMD");
        in.agent_id.reset();
        in.prompt.reset();
    } else {
        if (!in.agent_id) return fail("请选择执行智能体");
        if (*in.agent_id != "codex") return fail("当前只支持 Codex 的只读定时智能体任务");
        // resolve_codex is called on every validation, so an agent task cannot be saved or updated
        // while the CLI cannot be found. An empty function fails the same way.
        if (!resolve_codex || !resolve_codex()) return fail("未找到 Codex CLI，请在设置中检查安装状态");
        if (!in.prompt) return fail("请输入智能体任务内容");
        if (scalar_count(*in.prompt) > kTextMax) return fail("智能体任务内容过长");
        in.command.reset();
        in.shell.reset();
    }
    return in;
}

// Builds one of two SQL texts. With a project path, ?1 filters by it; without one there is no
// placeholder and nothing is bound. Rows come newest-updated first.
Result<json> list_scheduled_tasks(Database& database, const std::optional<std::string>& project_path) {
    auto conn = database.lock();
    std::string sql = fmt::format("SELECT {} FROM scheduled_tasks WHERE deleted_at_ms IS NULL", kTaskColumns);
    sql += project_path ? " AND project_path = ?1 ORDER BY updated_at_ms DESC" : " ORDER BY updated_at_ms DESC";
    Statement s(conn.get(), sql);
    if (!s.ok()) return fail_with("查询定时任务失败: ", s.error());
    if (project_path) s.bind(1, *project_path);
    return query_list(conn.get(), s, "读取定时任务失败: ", "scheduled task", [](sqlite3_stmt* row) -> Result<json> {
        auto t = task_from_row(row);
        if (!t) return fail(t.error());
        return task_to_json(*t);
    });
}

// now is read once and used for validation, the next run, the id and both timestamps. Disabled
// tasks skip the next-run computation and are stored with none.
Result<json> create_scheduled_task(SchedulerService& service, const TaskInput& input) {
    const std::int64_t now = service.hooks().now_ms();
    auto in = validate_scheduled_task_input(input, now, service.hooks().resolve_codex);
    if (!in) return fail(in.error());
    std::optional<std::int64_t> next;
    if (in->enabled) {
        auto n = next_after_now(in->schedule, in->timezone, now);
        if (!n) return fail(n.error());
        next = *n;
    }
    TaskRecord t = record_from_input(*in, generate_scheduled_id("scheduled-task", now), next, now);
    const std::string schedule_text = to_json_text(schedule_to_json(t.schedule));
    {
        auto conn = service.database().lock();
        // Nineteen placeholders in kTaskColumns order: 1–16 come from bind_task, then the created,
        // updated and deleted times.
        Statement s(conn.get(), fmt::format("INSERT INTO scheduled_tasks ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                                            "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)",
                                            kTaskColumns));
        if (!s.ok()) return fail_with("保存定时任务失败: ", s.error());
        bind_task(s, t, schedule_text);
        s.bind(17, t.created_at_ms);
        s.bind(18, t.updated_at_ms);
        s.bind(19, t.deleted_at_ms);
        if (s.step() != SQLITE_DONE) return fail_with("保存定时任务失败: ", s.error());
    }
    // Reached only after the insert step finished; any earlier failure returns without notifying.
    service.hooks().emit_changed();
    return task_to_json(t);
}

// Loads first so that a missing or deleted id fails before validation, and to keep the original
// created_at_ms, which record_from_input sets to now.
Result<json> update_scheduled_task(SchedulerService& service, const std::string& task_id, const TaskInput& input) {
    auto loaded = load_scheduled_task(service.database(), task_id);
    if (!loaded) return fail(loaded.error());
    const std::int64_t now = service.hooks().now_ms();
    auto in = validate_scheduled_task_input(input, now, service.hooks().resolve_codex);
    if (!in) return fail(in.error());
    std::optional<std::int64_t> next;
    if (in->enabled) {
        auto n = next_after_now(in->schedule, in->timezone, now);
        if (!n) return fail(n.error());
        next = *n;
    }
    TaskRecord t = record_from_input(*in, loaded->id, next, now);
    t.created_at_ms = loaded->created_at_ms;
    if (auto u = update_scheduled_task_row(service.database(), t); !u) return fail(u.error());
    service.hooks().emit_changed();
    return task_to_json(t);
}

// Re-enabling recomputes the next run from now instead of reusing the stored one, so missed
// occurrences are not replayed. If compute_next_run_at gives no time, the task is saved disabled
// and the call still succeeds, with enabled false in the returned JSON.
Result<json> set_scheduled_task_enabled(SchedulerService& service, const std::string& task_id, bool enabled) {
    auto t = load_scheduled_task(service.database(), task_id);
    if (!t) return fail(t.error());
    const std::int64_t now = service.hooks().now_ms();
    t->enabled = enabled;
    // Disabling always clears the next run, so the dispatcher's due query cannot pick the task up.
    t->next_run_at_ms.reset();
    if (enabled) {
        auto n = next_after_now(t->schedule, t->timezone, now);
        if (!n) return fail(n.error());
        t->next_run_at_ms = *n;
        if (!*n) t->enabled = false;
    }
    t->updated_at_ms = now;
    if (auto u = update_scheduled_task_row(service.database(), *t); !u) return fail(u.error());
    service.hooks().emit_changed();
    return task_to_json(*t);
}

// Soft delete: the row stays for the run history but is disabled, loses its next run and gets
// deleted_at_ms. A second delete of the same id finds no live row and returns kTaskMissing.
Unit delete_scheduled_task(SchedulerService& service, const std::string& task_id) {
    const std::int64_t now = service.hooks().now_ms();
    {
        auto conn = service.database().lock();
        Statement s(conn.get(), "UPDATE scheduled_tasks SET enabled = 0, next_run_at_ms = NULL, deleted_at_ms = ?2, "
                                "updated_at_ms = ?2 WHERE id = ?1 AND deleted_at_ms IS NULL");
        if (!s.ok()) return fail_with("删除定时任务失败: ", s.error());
        s.bind(1, task_id);
        s.bind(2, now);
        if (s.step() != SQLITE_DONE) return fail_with("删除定时任务失败: ", s.error());
        if (sqlite3_changes(conn.get()) == 0) return fail(kTaskMissing);
    }
    service.hooks().emit_changed();
    return {};
}

// Refuses a task that already has a queued or running run, inserts a 'queued' row with no
// scheduled time, then hands it to enqueue_scheduled_run, which checks the busy state again under
// state_mutex. If enqueueing fails, the row is closed as Skipped with the reason in its error
// column. The enqueue error is still returned.
Result<json> run_scheduled_task_now(SchedulerService& service, const std::string& task_id) {
    auto task = load_scheduled_task(service.database(), task_id);
    if (!task) return fail(task.error());
    {
        std::lock_guard lock(service.state_mutex);
        if (service.state.active_tasks.contains(task->id)) return fail(kTaskBusyText);
    }
    const std::int64_t now = service.hooks().now_ms();
    // The snapshot freezes the task's configuration at request time; the same JSON goes into the
    // row and into the returned run.
    const json snapshot = scheduled_task_config_snapshot(*task);
    RunRecord run;
    run.id = generate_scheduled_id("scheduled-run", now);
    run.task_id = task->id;
    run.task_name = task->name;
    run.project_path = task->project_path;
    run.trigger = RunTrigger::Manual;
    run.status = RunStatus::Queued;
    run.config_snapshot = snapshot;
    run.created_at_ms = now;
    {
        auto conn = service.database().lock();
        Statement s(conn.get(),
                    "INSERT INTO scheduled_task_runs (id, task_id, trigger, scheduled_at_ms, status, config_snapshot_json, "
                    "started_at_ms, completed_at_ms, exit_code, summary, error, log_path, created_at_ms) VALUES (?1, ?2, "
                    "?3, ?4, 'queued', ?5, NULL, NULL, NULL, NULL, NULL, NULL, ?6)");
        if (!s.ok()) return fail_with("创建定时任务运行记录失败: ", s.error());
        s.bind(1, run.id);
        s.bind(2, run.task_id);
        s.bind(3, "manual");
        s.bind(4, std::optional<std::int64_t>());
        s.bind(5, to_json_text(snapshot));
        s.bind(6, now);
        if (s.step() != SQLITE_DONE) return fail_with("创建定时任务运行记录失败: ", s.error());
    }
    if (auto queued = enqueue_scheduled_run(service, *task, run); !queued) {
        RunOutcome o{RunStatus::Skipped, service.hooks().now_ms(), std::nullopt, "未执行", queued.error(), std::nullopt};
        // A failure to close the row is returned in place of the enqueue error.
        if (auto done = finish_scheduled_task_run(service.database(), run.id, o); !done) return fail(done.error());
        service.hooks().emit_changed();
        return fail(queued.error());
    }
    service.hooks().emit_changed();
    return run_to_json(run);
}

Result<json> list_scheduled_task_runs(Database& database, const std::optional<std::string>& project_path,
                                      std::optional<std::uint64_t> limit_arg) {
    // Defaults to 20 and is capped at 200 before the cast, so a huge unsigned value cannot turn
    // negative; 0 becomes 1. Example: 500 gives 200.
    std::int64_t limit = static_cast<std::int64_t>(std::min<std::uint64_t>(limit_arg.value_or(20), 200));
    if (limit == 0) limit = 1;
    auto conn = database.lock();
    std::string sql = kRunSelect;
    // Placeholder numbers shift with the filter: the limit is ?2 with a project path and ?1
    // without, matching the binds below.
    sql += project_path ? " WHERE t.project_path = ?1 ORDER BY r.created_at_ms DESC LIMIT ?2"
                        : " ORDER BY r.created_at_ms DESC LIMIT ?1";
    Statement s(conn.get(), sql);
    if (!s.ok()) return fail_with("查询定时任务运行记录失败: ", s.error());
    if (project_path) {
        s.bind(1, *project_path);
        s.bind(2, limit);
    } else {
        s.bind(1, limit);
    }
    return query_list(conn.get(), s, "读取定时任务运行记录失败: ", "scheduled task run", [](sqlite3_stmt* row) -> Result<json> {
        auto r = run_from_row(row);
        if (!r) return fail(r.error());
        return run_to_json(*r);
    });
}

Result<json> get_scheduled_task_run(Database& database, const std::string& run_id) { return read_run(database, run_id); }

// Returns an empty string when the run has no log path. Otherwise both the log folder and the
// stored path are resolved with canonical, which follows symlinks and fails for missing files, and
// the file must lie strictly below the folder. The whole file is then read and rejected unless it
// is valid UTF-8.
Result<std::string> get_scheduled_task_run_log(SchedulerService& service, const std::string& run_id) {
    std::optional<std::string> log_path;
    {
        auto conn = service.database().lock();
        Statement s(conn.get(), "SELECT log_path FROM scheduled_task_runs WHERE id = ?1");
        if (!s.ok()) return fail_with("读取定时任务日志路径失败: ", s.error());
        s.bind(1, run_id);
        const int rc = s.step();
        if (rc == SQLITE_DONE) return fail(kRunMissing);
        if (rc != SQLITE_ROW) return fail_with("读取定时任务日志路径失败: ", s.error());
        if (sqlite3_column_type(s.get(), 0) != SQLITE_NULL) log_path = s.text(0);
    }
    if (!log_path) return std::string();
    std::error_code ec;
    const fs::path folder = fs::canonical(service.log_dir(), ec);
    if (ec) return fail_with("无法解析定时任务日志目录: ", ec.message());
    const fs::path file = fs::canonical(*log_path, ec);
    if (ec) return fail_with("读取定时任务日志失败: ", ec.message());
    auto f = folder.begin();
    auto c = file.begin();
    // Component-wise prefix check. With folder /logs, /logs/a.log passes, /logsx/a.log fails on
    // the second component, and /logs itself fails at the check that follows.
    for (; f != folder.end(); ++f, ++c)
        if (c == file.end() || *c != *f) return fail("定时任务日志路径无效");
    if (c == file.end()) return fail("定时任务日志路径无效");
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail_with("读取定时任务日志失败: ", std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    std::string body = text.str();
    // Compares the text with its decode_utf8_lossy result; any difference is reported as invalid
    // UTF-8.
    if (decode_utf8_lossy(body) != body) return fail("读取定时任务日志失败: stream did not contain valid UTF-8");
    return body;
}

// A queued run is taken out of the queue and its task entry erased, then its row is closed as
// Cancelled outside the lock. A running run is only flagged through its shared cancel_requested
// atomic and keeps both its entries. A run found in neither place, including one that has already
// finished, fails with the not-cancellable text.
Unit cancel_scheduled_task_run(SchedulerService& service, const std::string& run_id) {
    std::optional<QueuedRun> removed;
    {
        std::lock_guard lock(service.state_mutex);
        auto& queue = service.state.queue;
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (it->run.id == run_id) {
                removed = std::move(*it);
                queue.erase(it);
                service.state.active_tasks.erase(removed->task.id);
                break;
            }
        }
        if (!removed) {
            auto running = service.state.running.find(run_id);
            if (running == service.state.running.end()) return fail("未找到可取消的定时任务运行记录");
            running->second.cancel_requested->store(true);
        }
    }
    if (removed) {
        RunOutcome o{RunStatus::Cancelled, service.hooks().now_ms(), std::nullopt, "已在执行前取消", std::nullopt, std::nullopt};
        // A failure here returns before emit_changed; the queue removal above is not undone.
        if (auto done = finish_scheduled_task_run(service.database(), run_id, o); !done) return done;
    }
    service.hooks().emit_changed();
    return {};
}

// Count defaults to 3, is capped at 5 and is raised to at least 1. Each result becomes the next
// lower bound, so if the first time found is T, the second is searched after T. The list stops
// early when the schedule has no further time.
Result<json> preview_scheduled_task_runs(const Schedule& schedule, const std::string& timezone,
                                         std::optional<std::uint64_t> count_arg, std::int64_t now) {
    std::uint64_t count = std::min<std::uint64_t>(count_arg.value_or(3), 5);
    if (count == 0) count = 1;
    json out = json::array();
    std::int64_t after = now - 1;
    for (std::uint64_t i = 0; i < count; ++i) {
        auto next = compute_next_run_at(schedule, timezone, after);
        if (!next) return fail(next.error());
        if (!*next) break;
        out.push_back(**next);
        after = **next;
    }
    return out;
}

namespace {

// Database, file and process work of a command runs on the blocking pool, not on a task worker.
template <class R, class Fn>
R off_main(Fn&& fn) {
    using T = typename R::value_type;
    return TaskRuntime::shared().run_blocking<T>("定时任务", std::function<R()>(std::forward<Fn>(fn)));
}

}  // namespace

// The argument names such as "taskId" and the state keys "database" and "scheduler" are what
// callers send and what the state is registered under; renaming one side alone breaks the command.
void register_scheduler_commands(ipc::CommandTable& t) {
    using ipc::arg;
    using ipc::state;
    using OptText = std::optional<std::string>;
    using OptCount = std::optional<std::uint64_t>;
    t.async("list_scheduled_tasks", [](const OptText& path, Database& db) { return off_main<decltype(list_scheduled_tasks(db, path))>([&] { return list_scheduled_tasks(db, path); }); },
            arg<OptText>("projectPath"), state<Database>("database"));
    t.async("create_scheduled_task", [](const TaskInput& task, SchedulerService& s) { return off_main<decltype(create_scheduled_task(s, task))>([&] { return create_scheduled_task(s, task); }); },
            arg<TaskInput>("task"), state<SchedulerService>("scheduler"));
    t.async("update_scheduled_task",
            [](const std::string& id, const TaskInput& task, SchedulerService& s) { return off_main<decltype(update_scheduled_task(s, id, task))>([&] { return update_scheduled_task(s, id, task); }); },
            arg<std::string>("taskId"), arg<TaskInput>("task"), state<SchedulerService>("scheduler"));
    t.async("set_scheduled_task_enabled",
            [](const std::string& id, bool enabled, SchedulerService& s) { return off_main<decltype(set_scheduled_task_enabled(s, id, enabled))>([&] { return set_scheduled_task_enabled(s, id, enabled); }); },
            arg<std::string>("taskId"), arg<bool>("enabled"), state<SchedulerService>("scheduler"));
    t.async("delete_scheduled_task", [](const std::string& id, SchedulerService& s) { return off_main<decltype(delete_scheduled_task(s, id))>([&] { return delete_scheduled_task(s, id); }); },
            arg<std::string>("taskId"), state<SchedulerService>("scheduler"));
    t.async("run_scheduled_task_now", [](const std::string& id, SchedulerService& s) { return off_main<decltype(run_scheduled_task_now(s, id))>([&] { return run_scheduled_task_now(s, id); }); },
            arg<std::string>("taskId"), state<SchedulerService>("scheduler"));
    t.async("list_scheduled_task_runs",
            [](const OptText& path, const OptCount& limit, Database& db) { return off_main<decltype(list_scheduled_task_runs(db, path, limit))>([&] { return list_scheduled_task_runs(db, path, limit); }); },
            arg<OptText>("projectPath"), arg<OptCount>("limit"), state<Database>("database"));
    t.async("get_scheduled_task_run", [](const std::string& id, Database& db) { return off_main<decltype(get_scheduled_task_run(db, id))>([&] { return get_scheduled_task_run(db, id); }); },
            arg<std::string>("runId"), state<Database>("database"));
    t.async("get_scheduled_task_run_log",
            [](const std::string& id, SchedulerService& s) { return off_main<decltype(get_scheduled_task_run_log(s, id))>([&] { return get_scheduled_task_run_log(s, id); }); },
            arg<std::string>("runId"), state<SchedulerService>("scheduler"));
    t.async("cancel_scheduled_task_run", [](const std::string& id, SchedulerService& s) { return off_main<decltype(cancel_scheduled_task_run(s, id))>([&] { return cancel_scheduled_task_run(s, id); }); },
            arg<std::string>("runId"), state<SchedulerService>("scheduler"));
    t.async("preview_scheduled_task_runs",
            [](const Schedule& schedule, const std::string& zone, const OptCount& count) {
                // Preview does no database or file work, so it runs directly, with the wall clock
                // as now.
                return preview_scheduled_task_runs(schedule, zone, count, now_unix_ms());
            },
            arg<Schedule>("schedule"), arg<std::string>("timezone"), arg<OptCount>("count"));
}

}  // namespace mivora::scheduler
