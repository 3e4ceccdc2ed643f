// A run's thread: marks it running, starts its child in the project folder, supervises it against
// the timeout and cancellation, captures its output (1 MiB per stream), writes the log and the
// result, notifies, and releases its slot in the queue.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <thread>

#include "core/utf8_text.hpp"
#include "features/scheduler/run_leftovers.hpp"
#include "features/scheduler/scheduler_service.hpp"
#include "features/scheduler/scheduler_sql.hpp"
#include "platform/process.hpp"

namespace mivora::scheduler {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// collect appends this after the decoded text whenever a stream's reader had to drop bytes, so a
// cut output says so at its end.
constexpr std::string_view kTruncationMarker = "\n[输出超过 1 MiB，后续内容已截断]\n";
// How long a child that has exited may leave a descendant holding its pipes.
constexpr auto kPipeLingerAfterExit = std::chrono::milliseconds(1000);

// One reader thread appends under the mutex and sets done when its pipe closes. execute polls done
// and later copies the bytes through collect. Shared ownership keeps the buffer alive for a
// detached reader that outlives the run.
struct OutputBuffer {
    std::mutex mutex;
    std::string bytes;
    bool truncated = false;
    std::atomic<bool> done{false};
};

// Reads until end of file or a non-EINTR error. Bytes past the cap are discarded, but reading goes
// on so the child never blocks on a full pipe. Example: with 10 bytes of room and an 8192-byte
// chunk, 10 bytes are kept and truncated is set.
void read_stream(platform::UniqueFd fd, std::shared_ptr<OutputBuffer> buffer) {
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(buffer->mutex);
        // The inner min keeps room at zero once the buffer is at or past the cap, instead of
        // letting the unsigned subtraction wrap.
        const std::size_t room = kOutputCap - std::min(kOutputCap, buffer->bytes.size());
        const std::size_t take = std::min(room, static_cast<std::size_t>(n));
        buffer->bytes.append(chunk, take);
        if (take < static_cast<std::size_t>(n)) buffer->truncated = true;
    }
    // Set after the loop whatever ended it, so a read error counts as end of stream for the
    // supervisor.
    buffer->done.store(true);
}

// A null buffer yields empty text. The lock is held so a reader that is still running cannot
// append while the bytes are decoded.
std::string collect(const std::shared_ptr<OutputBuffer>& buffer) {
    if (!buffer) return {};
    std::lock_guard lock(buffer->mutex);
    std::string text = decode_utf8_lossy(buffer->bytes);
    if (buffer->truncated) text += kTruncationMarker;
    return text;
}

// Returns an empty view for empty or all-whitespace input. e is the index of the last kept
// character, hence the length e - b + 1.
std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(b, e - b + 1);
}

// Joins trimmed stdout and stderr and adds the stderr separator only when stderr has content.
// Example: out "ok\n" with empty err gives "ok"; empty out with err "x" gives the separator
// followed by "x".
std::string combine(const std::string& out, const std::string& err) {
    const auto o = trim(out);
    const auto e = trim(err);
    if (o.empty() && e.empty()) return {};
    if (e.empty()) return std::string(o);
    if (o.empty()) return "\n--- stderr ---\n" + std::string(e);
    return std::string(o) + "\n\n--- stderr ---\n" + std::string(e);
}

// Walks every line and keeps the last one that is non-empty after trimming, or nullopt if all are
// blank. Example: "a\n b \n\n" gives "b". A nonzero exit uses this as its error text.
std::optional<std::string> last_line(const std::string& text) {
    std::string_view rest = text;
    std::optional<std::string> found;
    while (!rest.empty()) {
        const auto cut = rest.find('\n');
        const auto line = trim(rest.substr(0, cut));
        if (!line.empty()) found = std::string(line);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return found;
}

// prompt is set only for agent runs, and execute writes it to the child's stdin.
struct Plan {
    platform::SpawnOptions spawn;
    std::optional<std::string> prompt;
};

// Fills in program, arguments, environment and working directory. It fails before anything is
// spawned on a missing command, an unknown shell, a missing or non-codex agent, or when codex or
// the environment cannot be resolved.
Result<Plan> plan_child(SchedulerService& service, const TaskRecord& task) {
    Plan plan;
    if (task.execution_kind == ExecutionKind::Command) {
        if (!task.command) return fail("缺少终端命令");
        // An absent shell takes the powershell branch.
        const std::string shell = task.shell.value_or("powershell");
        if (shell == "powershell") {
            // The user's login shell stands in for PowerShell.
            const char* login = std::getenv("SHELL");
            // An unset or empty SHELL falls back to bash.
            plan.spawn.program = login && *login ? login : "bash";
        } else if (shell == "cmd") {
            plan.spawn.program = "/bin/sh";
        } else {
            return fail("终端命令只支持 PowerShell 或 CMD");
        }
        // The whole command is one -c argument, so the chosen shell does all the parsing.
        plan.spawn.args = {"-c", *task.command};
    } else {
        if (!task.agent_id) return fail("缺少智能体配置");
        if (*task.agent_id != "codex") return fail("当前只支持 Codex 的只读定时智能体任务");
        auto codex = service.hooks().resolve_codex();
        if (!codex) return fail(codex.error());
        plan.spawn.program = *codex;
        // The trailing "-", together with the stdin pipe set below, gives codex its prompt on
        // standard input.
        plan.spawn.args = {"exec",   "--disable", "apps",    "--disable", "plugins",
                           "--disable", "hooks",  "--sandbox", "read-only", "-c",
                           "approval_policy=\"never\"", "--ephemeral", "--color", "never", "-"};
        // An absent prompt becomes empty. The writer then writes nothing and closes stdin at once,
        // so the child sees end of input.
        plan.prompt = task.prompt.value_or("");
        plan.spawn.stdin_mode = platform::Stdio::Pipe;
    }
    auto env = service.hooks().child_environment();
    if (!env) return fail(env.error());
    // Only agent runs get this variable added to the hook-supplied environment.
    if (task.execution_kind == ExecutionKind::Agent) env->push_back("GIT_OPTIONAL_LOCKS=0");
    plan.spawn.env = std::move(*env);
    plan.spawn.cwd = fs::path(task.project_path);
    plan.spawn.kill_on_parent_death = true;  // this thread lives as long as the child
    return plan;
}

// status starts as Failed, so any path that only sets error reports a failure.
struct Result_ {
    RunStatus status = RunStatus::Failed;
    std::string output;
    std::optional<std::string> error;
    std::optional<std::int32_t> exit_code;
};

// Returns only after the child's tree has been killed and briefly waited for. The status follows a
// fixed precedence: cancel, then timeout, then a recorded writer or wait error, then an unreadable
// exit status, then exit code 0, else failure.
Result_ execute(SchedulerService& service, const TaskRecord& task, const std::string& run_id,
                const std::atomic<bool>& cancel) {
    Result_ r;
    auto plan = plan_child(service, task);
    if (!plan) {
        r.error = plan.error();
        return r;
    }
    // The timeout is measured from before the spawn, so spawn time counts against it.
    const auto started = Clock::now();
    auto spawned = platform::spawn_process(plan->spawn);
    if (!spawned) {
        r.error = "启动定时任务失败: " + spawned.error();
        return r;
    }
    auto& child = spawned->child;
    // Records the child's pid for this run under the log directory. unmark_running_session removes
    // it once the tree has been killed.
    mark_running_session(service.log_dir(), run_id, child.pid());
    // Default signal SIGKILL with a zero wait for later kills of this child.
    child.set_default_kill_options({SIGKILL, std::chrono::milliseconds(0)});

    // Stays null when no prompt is written, which the loop reads as having no writer to wait for.
    std::shared_ptr<std::atomic<int>> writer_state;  // 0 running, 1 ok, 2 failed
    std::shared_ptr<std::string> writer_error = std::make_shared<std::string>();
    if (plan->prompt && spawned->stdin_pipe) {
        writer_state = std::make_shared<std::atomic<int>>(0);
        // The detached writer owns the stdin fd and its own copy of the prompt. writer_error is
        // filled before state 2 is stored, so the loop reads it only after seeing 2.
        std::thread([fd = std::move(spawned->stdin_pipe), text = *plan->prompt, writer_state, writer_error]() mutable {
            std::size_t off = 0;
            while (off < text.size()) {
                // A partial write only advances off, and the loop writes the remainder.
                const ssize_t n = platform::write_without_sigpipe(fd.get(), text.data() + off, text.size() - off);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    *writer_error = "写入定时任务输入失败: " + platform::os_error_text(errno);
                    writer_state->store(2);
                    return;
                }
                off += static_cast<std::size_t>(n);
            }
            fd.reset();
            writer_state->store(1);
        }).detach();
    }
    auto out_buf = std::make_shared<OutputBuffer>();
    auto err_buf = std::make_shared<OutputBuffer>();
    // The detached readers own the pipe fds. Each one ends by setting its buffer's done flag.
    std::thread(read_stream, std::move(spawned->stdout_pipe), out_buf).detach();
    std::thread(read_stream, std::move(spawned->stderr_pipe), err_buf).detach();

    // A negative timeout clamps to zero, which ends the run as timed out on the first pass.
    const auto timeout = std::chrono::milliseconds(std::max<std::int64_t>(0, task.timeout_ms));
    bool cancelled = false, timed_out = false, exited = false;
    std::optional<std::string> recorded;
    Clock::time_point exited_at{};
    // Polls every 20 ms. Cancel is checked before timeout, so a cancel seen together with an
    // expired timeout is reported as cancelled.
    for (;;) {
        if (cancel.load()) { cancelled = true; break; }
        if (Clock::now() - started >= timeout) { timed_out = true; break; }
        if (writer_state && writer_state->load() == 2) { recorded = *writer_error; break; }
        if (!exited) {
            auto polled = child.try_wait();
            if (!polled) { recorded = "等待定时任务进程失败: " + polled.error(); break; }
            if (*polled) {
                exited = true;
                exited_at = Clock::now();
                r.exit_code = (*polled)->code;
            }
        }
        if (exited) {
            // After exit, the loop waits for both readers to reach end of file and for any writer
            // to finish, either way. If that does not happen within kPipeLingerAfterExit of the
            // exit, it stops anyway.
            const bool streams_done = out_buf->done.load() && err_buf->done.load() &&
                                      (!writer_state || writer_state->load() != 0);
            // A descendant that keeps the pipes open does not hold the run: its group is ended below.
            if (streams_done || Clock::now() - exited_at >= kPipeLingerAfterExit) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Whatever is left of the run's group and session ends with the run.
    child.kill_tree();
    // Allows up to 500 ms for the child to be reaped and both readers to finish. If a reader is
    // still going when time is up, the output collected below is whatever it has read so far.
    const auto wait_until = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < wait_until) {
        if (!exited) {
            // A wait error here is ignored, so the exit code may stay empty.
            if (auto polled = child.try_wait(); polled && *polled) {
                exited = true;
                r.exit_code = (*polled)->code;
            }
        }
        if (exited && out_buf->done.load() && err_buf->done.load()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    unmark_running_session(service.log_dir(), run_id);
    r.output = combine(collect(out_buf), collect(err_buf));
    if (cancelled) {
        r.status = RunStatus::Cancelled;
    } else if (timed_out) {
        r.status = RunStatus::TimedOut;
        // The minutes are integer-divided: 90000 ms reports 1 minute, and anything under 60000 ms
        // reports 0.
        r.error = fmt::format("定时任务在 {} 分钟后超时", std::max<std::int64_t>(0, task.timeout_ms) / 60000);
    } else if (recorded) {
        r.error = recorded;
    } else if (!r.exit_code) {
        r.error = "无法读取定时任务退出状态";
    } else if (*r.exit_code == 0) {
        r.status = RunStatus::Succeeded;
    } else {
        // Uses the last non-blank line of the combined output, which is stderr's last line when
        // stderr has text, or the generic text if none.
        r.error = last_line(r.output).value_or("定时任务执行失败");
    }
    return r;
}

// Succeeded always gets the fixed text. Any other status reports its error text first and falls
// back to a text for that status.
std::string summary_for(const Result_& r) {
    if (r.status == RunStatus::Succeeded) return "执行完成";
    if (r.error) return *r.error;
    switch (r.status) {
        case RunStatus::TimedOut: return "执行超时";
        case RunStatus::Cancelled: return "已取消";
        case RunStatus::Skipped: return "已跳过";
        default: return "执行失败";
    }
}

}  // namespace

// Claims the run with a single conditional UPDATE from queued to running. If the run is not
// queued, nothing is executed and the slot is released at once. Otherwise it executes, writes the
// log, records the outcome, notifies and releases the slot.
void run_scheduled_task(SchedulerService& service, const TaskRecord& task, const RunRecord& run,
                        std::shared_ptr<std::atomic<bool>> cancel_requested) {
    {
        std::optional<std::string> problem;
        {
            // The connection stays locked only within this block, so execute and the hooks run
            // without it.
            auto conn = service.database().lock();
            Statement s(conn.get(),
                        "UPDATE scheduled_task_runs SET status = ?2, started_at_ms = ?3 WHERE id = ?1 AND status = 'queued'");
            s.bind(1, run.id);
            s.bind(2, "running");
            s.bind(3, service.hooks().now_ms());
            // Zero changed rows means no row with this id was still queued.
            if (s.step() != SQLITE_DONE) problem = "更新定时任务运行状态失败: " + s.error();
            else if (sqlite3_changes(conn.get()) == 0) problem = "定时任务运行记录已不处于等待状态";
        }
        if (problem) {
            std::fputs(fmt::format("Failed to mark scheduled task run as started: {}\n", *problem).c_str(), stderr);
            release_scheduled_run(service, run.id, run.task_id);
            return;
        }
    }
    // Listeners are told after the row shows running and before the child starts.
    service.hooks().emit_changed();

    const Result_ result = execute(service, task, run.id, *cancel_requested);

    RunOutcome outcome;
    outcome.status = result.status;
    outcome.completed_at_ms = service.hooks().now_ms();
    outcome.exit_code = result.exit_code;
    outcome.summary = summary_for(result);
    outcome.error = result.error;
    {
        // The log is written for every outcome. log_path is set only if the stream is still good
        // after close, so a failed write leaves the run without a log.
        const fs::path file = service.log_dir() / (run.id + ".log");
        std::ofstream log(file, std::ios::binary | std::ios::trunc);
        log << scheduled_run_log_text(result.status, result.exit_code, result.error, result.output);
        log.close();
        if (log) outcome.log_path = file.string();
    }
    // Old logs are pruned only after the outcome has been recorded.
    if (auto done = finish_scheduled_task_run(service.database(), run.id, outcome); !done) {
        std::fputs(fmt::format("Failed to complete scheduled task run: {}\n", done.error()).c_str(), stderr);
    } else if (auto pruned = prune_scheduled_task_logs(service); !pruned) {
        std::fputs(fmt::format("Failed to prune scheduled task logs: {}\n", pruned.error()).c_str(), stderr);
    }

    // All notifies on every status. Failures notifies on Failed, TimedOut and Interrupted but not
    // on Cancelled. None never notifies.
    const bool notify = task.notification_policy == NotificationPolicy::All ||
                        (task.notification_policy == NotificationPolicy::Failures &&
                         (result.status == RunStatus::Failed || result.status == RunStatus::TimedOut ||
                          result.status == RunStatus::Interrupted));
    if (notify) {
        // The error text, when present, takes precedence over the per-status text.
        std::string body = result.error ? *result.error
                           : result.status == RunStatus::Succeeded ? "定时任务已完成"
                           : result.status == RunStatus::Cancelled ? "定时任务已取消"
                                                                   : "定时任务未能完成";
        service.hooks().notify("Mivora · " + task.name, body);
    }
    // Released last, after the record and the notification, then listeners are told so they see
    // the final state.
    release_scheduled_run(service, run.id, run.task_id);
    service.hooks().emit_changed();
}

}  // namespace mivora::scheduler
