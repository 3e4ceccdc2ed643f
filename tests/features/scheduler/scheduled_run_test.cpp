// Runs with real `sh` children and a fake `codex`: statuses, captured output, the cap, time-out,
// cancellation, a child that leaves a descendant holding its pipes, the log file, notifications.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "features/scheduler/run_leftovers.hpp"
#include "platform/process.hpp"
#include "scheduler_fixture.hpp"

namespace mivora::scheduler::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Alive and not a zombie waiting for a parent that may never reap it.
bool alive(pid_t pid) {
    // Returns true only while a /proc stat entry exists whose state letter is not 'Z'; a reaped or
    // unknown pid has no stat file, so the text stays empty and counts as dead.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state letter sits two characters after the last ')', because the command name in
    // parentheses may itself hold ')' or spaces.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Adds helpers that start a run by hand, finish it on the test thread and read back its stored row
// and log text.
class ScheduledRun : public SchedulerFixture {
protected:
    // Creates the task, runs it now and runs its thread to the end on this thread.
    json run_now(const TaskInput& in, std::function<void(TaskRecord&)> adjust = {}) {
        const std::string id = create(in);
        // On failure the test is marked failed and an empty json is returned, so later checks on
        // the result fail instead of reading a run.
        auto run = run_scheduled_task_now(*service, id);
        EXPECT_TRUE(run) << (run ? "" : run.error());
        if (!run) return json();
        if (adjust) {
            std::lock_guard lock(service->state_mutex);
            // Adjusting the queued copies under state_mutex keeps them in line with the direct
            // call made below.
            for (auto& entry : service->state.queue) adjust(entry.task);
        }
        // The recorded body runs the queue's copy; adjustments go into a direct call instead.
        if (adjust) {
            std::vector<std::function<void()>> dropped;
            {
                std::lock_guard lock(mutex);
                // Swapping the recorded thread bodies out under the fixture mutex means they never
                // run, so only the adjusted copy below executes.
                dropped.swap(started);
            }
            auto task = list_scheduled_tasks(*database, std::nullopt);
            TaskRecord copy;
            {
                auto conn = database->lock();
                Statement s(conn.get(), std::string("SELECT ") + kTaskColumns + " FROM scheduled_tasks WHERE id = ?1");
                s.bind(1, id);
                s.step();
                // Reads the task back through the same column list and row mapping the service
                // uses; the dereference expects the row to exist and to map.
                copy = *task_from_row(s.get());
            }
            adjust(copy);
            RunRecord record;
            record.id = (*run)["id"];
            record.task_id = id;
            std::shared_ptr<std::atomic<bool>> flag;
            {
                std::lock_guard lock(service->state_mutex);
                // Uses the cancel flag of the running entry the claim created, so the direct call
                // sees the flag a cancel would set; at() throws if the run is not running.
                flag = service->state.running.at(record.id).cancel_requested;
            }
            run_scheduled_task(*service, copy, record, flag);
        } else {
            // Without adjustments the recorded bodies run here, on this thread, before the row is
            // read back.
            run_started();
        }
        auto done = get_scheduled_task_run(*database, (*run)["id"]);
        EXPECT_TRUE(done);
        return done ? *done : json();
    }

    std::string log_of(const json& run) {
        auto text = get_scheduled_task_run_log(*service, run["id"]);
        EXPECT_TRUE(text) << (text ? "" : text.error());
        return text ? *text : std::string();
    }
};

TEST_F(ScheduledRun, ExitCodesOutputAndLogFormat) {
    auto ok = run_now(command_task("alpha", "echo ok"));
    EXPECT_EQ(ok["status"], "succeeded");
    EXPECT_EQ(ok["exitCode"], 0);
    EXPECT_EQ(ok["summary"], "执行完成");
    EXPECT_EQ(ok["error"], nullptr);
    EXPECT_EQ(log_of(ok), "status: succeeded\nexitCode: 0\n\n--- output ---\nok");

    auto three = run_now(command_task("alpha", "exit 3"));
    EXPECT_EQ(three["status"], "failed");
    EXPECT_EQ(three["exitCode"], 3);
    EXPECT_EQ(three["error"], "定时任务执行失败");
    EXPECT_EQ(three["summary"], "定时任务执行失败");
    // With neither stdout nor stderr the log has no output section; with stderr only, an empty
    // output section comes before the stderr one.
    EXPECT_EQ(log_of(three), "status: failed\nexitCode: 3\nerror: 定时任务执行失败\n");

    auto err = run_now(command_task("alpha", "echo line1 >&2; echo line2 >&2; exit 1"));
    // The stored error is the last stderr line, not the first.
    EXPECT_EQ(err["error"], "line2");
    EXPECT_EQ(log_of(err), "status: failed\nexitCode: 1\nerror: line2\n\n--- output ---\n\n--- stderr ---\nline1\nline2");

    // Killed by a signal: 128 + its number, as shells report it.
    auto killed = run_now(command_task("alpha", "kill -9 $$"));
    // SIGKILL is signal 9, so 128 + 9 gives 137.
    EXPECT_EQ(killed["exitCode"], 137);

    // The "powershell" kind runs the login shell.
    auto in = command_task("beta", "echo \"$0\"");
    in.shell = "powershell";
    ::setenv("SHELL", "/bin/sh", 1);
    EXPECT_EQ(log_of(run_now(in)), "status: succeeded\nexitCode: 0\n\n--- output ---\n/bin/sh");
    // Failures were notified under "failures", success was not.
    EXPECT_EQ(notifications.size(), 3u);
    EXPECT_EQ(notifications[0], "Mivora · task in alpha|定时任务执行失败");
}

TEST_F(ScheduledRun, OutputIsCappedWithoutBlockingTheChild) {
    // 3145728 bytes is 3 MiB of 'x', three times the cap, followed by one stderr line that must
    // still be captured.
    auto big = run_now(command_task("alpha", "head -c 3145728 /dev/zero | tr '\\0' x; echo done >&2"));
    EXPECT_EQ(big["status"], "succeeded");
    const std::string log = log_of(big);
    const std::string marker = "\n[输出超过 1 MiB，后续内容已截断]";
    const auto head = std::string("status: succeeded\nexitCode: 0\n\n--- output ---\n");
    ASSERT_EQ(log.substr(0, head.size()), head);
    // Exactly 1048576 bytes of stdout are kept; the marker follows them directly, then the stderr
    // section.
    EXPECT_EQ(log.substr(head.size(), 1'048'576), std::string(1'048'576, 'x'));
    EXPECT_EQ(log.substr(head.size() + 1'048'576), marker + "\n\n--- stderr ---\ndone");
}

TEST_F(ScheduledRun, TimeOutAndCancelEndTheWholeGroup) {
    const auto started = Clock::now();
    // 300 ms floors to 0 whole minutes, which is why the error text reads 0.
    auto slow = run_now(command_task("alpha", "sleep 600"), [](TaskRecord& t) { t.timeout_ms = 300; });
    EXPECT_EQ(slow["status"], "timedOut");
    EXPECT_EQ(slow["error"], "定时任务在 0 分钟后超时");
    // The 600 s sleep ending this fast shows the time-out killed the child.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));

    // Cancelling a running run: the flag is set, the thread ends the tree and records it.
    const std::string id = create(command_task("beta", "sleep 600"));
    // The run body now runs on its own thread, so the test can cancel it while it is still
    // running.
    real_threads = true;
    auto run = run_scheduled_task_now(*service, id);
    ASSERT_TRUE(run);
    const std::string run_id = (*run)["id"];
    auto deadline = Clock::now() + std::chrono::seconds(30);
    // Polls until the row reaches "running", bounded by one deadline shared by all waits below.
    while (scalar("SELECT status FROM scheduled_task_runs WHERE id = '" + run_id + "'") != "running" && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(cancel_scheduled_task_run(*service, run_id));
    while (scalar("SELECT status FROM scheduled_task_runs WHERE id = '" + run_id + "'") == "running" && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto done = get_scheduled_task_run(*database, run_id);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["status"], "cancelled");
    EXPECT_EQ((*done)["summary"], "已取消");
    EXPECT_EQ((*done)["error"], nullptr);
    // Wait until the thread released its slot before the fixture goes.
    while (Clock::now() < deadline) {
        std::lock_guard lock(service->state_mutex);
        // Waits for the run thread to leave the running map so it no longer touches the service
        // once the fixture is torn down.
        if (service->state.running.empty()) break;
    }
    // Cancelling a finished run returns false.
    EXPECT_FALSE(cancel_scheduled_task_run(*service, run_id));
}

TEST_F(ScheduledRun, ChildLeavingADescendantOnItsPipesEndsByItsExitCode) {
    const std::string pidfile = (dir.path() / "bg.pid").string();
    const auto started = Clock::now();
    // The background sleep inherits the run's pipes, so they never reach end of file; the run must
    // still end on the shell's exit code 4 within 20 s.
    auto run = run_now(command_task("alpha", "sleep 600 & echo $! > " + pidfile + "; echo started; exit 4"));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(run["status"], "failed");
    EXPECT_EQ(run["exitCode"], 4);
    // With no stderr, the last stdout line becomes the error.
    EXPECT_EQ(run["error"], "started");
    std::ifstream in(pidfile);
    pid_t bg = 0;
    in >> bg;
    ASSERT_GT(bg, 0);
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (alive(bg) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The descendant left holding the pipes must be ended once the run finishes.
    EXPECT_FALSE(alive(bg)) << "the background child outlived its run";
}

TEST_F(ScheduledRun, FailuresBeforeLaunchStillLeaveALog) {
    auto in = command_task("alpha", "echo hi");
    const std::string id = create(in);
    // Writing the shell straight into the table makes the run fail before any process starts, so
    // there is no exit code but a log is still written.
    exec("UPDATE scheduled_tasks SET shell = 'bash' WHERE id = '" + id + "'");
    auto run = run_scheduled_task_now(*service, id);
    ASSERT_TRUE(run);
    run_started();
    auto done = get_scheduled_task_run(*database, (*run)["id"]);
    EXPECT_EQ((*done)["status"], "failed");
    EXPECT_EQ((*done)["error"], "终端命令只支持 PowerShell 或 CMD");
    EXPECT_EQ((*done)["exitCode"], nullptr);
    EXPECT_EQ(log_of(*done), "status: failed\nerror: 终端命令只支持 PowerShell 或 CMD\n");
}

TEST_F(ScheduledRun, FakeCodexGetsReadOnlyArgumentsAndThePrompt) {
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    codex_path = (bin / "codex").string();
    {
        std::ofstream script(codex_path);
        // The fake checks the exact argument string and GIT_OPTIONAL_LOCKS, exiting 9 or 8
        // otherwise, and answers with the prompt it read from stdin.
        script << "#!/bin/sh\n"
                  "want='exec --disable apps --disable plugins --disable hooks --sandbox read-only -c "
                  "approval_policy=\"never\" --ephemeral --color never -'\n"
                  "[ \"$*\" = \"$want\" ] || { echo \"bad arguments: $*\" >&2; exit 9; }\n"
                  "[ \"$GIT_OPTIONAL_LOCKS\" = 0 ] || { echo 'locks' >&2; exit 8; }\n"
                  "prompt=$(cat)\n"
                  "echo \"answer to: $prompt\"\n";
    }
    ::chmod(codex_path.c_str(), 0755);
    TaskInput in = command_task("alpha", "");
    in.execution_kind = ExecutionKind::Agent;
    in.command.reset();
    // The padded agent id is stored trimmed in the config snapshot.
    in.agent_id = " codex ";
    in.prompt = "summarise the repository";
    auto run = run_now(in);
    EXPECT_EQ(run["status"], "succeeded") << run.dump();
    EXPECT_EQ(log_of(run), "status: succeeded\nexitCode: 0\n\n--- output ---\nanswer to: summarise the repository");
    EXPECT_EQ(run["configSnapshot"]["agentId"], "codex");
    EXPECT_EQ(run["configSnapshot"]["command"], nullptr);
}

TEST_F(ScheduledRun, LeftoversOfACrashedRunAreEndedAtStartUp) {
    // A run's session whose leader died with the application, leaving a grandchild behind.
    platform::SpawnOptions options;
    options.program = "/bin/sh";
    // The shell backgrounds a sleep, prints its pid, then execs into a second sleep so the
    // recorded leader pid stays the same.
    options.args = {"-c", "sleep 600 & echo $!; exec sleep 600"};
    // Turning off kill-on-parent-death lets the session outlive its parent, as a crashed
    // application would leave it.
    options.kill_on_parent_death = false;
    auto spawned = platform::spawn_process(options);
    ASSERT_TRUE(spawned) << spawned.error();
    // Records the leader under the log directory's running folder, which is what the start-up
    // cleanup scans.
    mark_running_session(log_dir(), "scheduled-run-1-00", spawned->child.pid());
    char buffer[32] = {};
    ASSERT_GT(::read(spawned->stdout_pipe.get(), buffer, sizeof buffer - 1), 0);
    const pid_t grandchild = static_cast<pid_t>(std::atoi(buffer));
    ASSERT_GT(grandchild, 0);
    ::kill(spawned->child.pid(), SIGKILL);
    (void)spawned->child.wait();
    ASSERT_TRUE(alive(grandchild));
    // The cleanup reports how many processes it ended and must also remove the session marker
    // checked below.
    EXPECT_GE(end_leftover_run_processes(log_dir()), 1);
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (alive(grandchild) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(alive(grandchild));
    EXPECT_FALSE(std::filesystem::exists(log_dir() / "running" / "scheduled-run-1-00"));
}

}  // namespace
}  // namespace mivora::scheduler::testing
