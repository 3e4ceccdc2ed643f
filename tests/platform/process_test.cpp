/*
 * Exercises the child-process layer: spawn_process and the ChildProcess handle it returns,
 * run_captured for a whole run under RunLimits, kill_process_tree with may_signal_process deciding
 * which pids may be signalled, and read_proc_file. Most tests start bash -c scripts through bash()
 * and within(). Scripts that leave a background job write its pid to a file passed as $0, and the
 * test reads that file to check the job was ended. Whether a process still exists is polled
 * through process_gone, which counts a zombie as gone.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "support/process_gone.hpp"
#include "support/temp_dir.hpp"

namespace mivora::platform {
namespace {

using namespace std::chrono_literals;

using testing::process_gone;

// Polls every 5 ms; the check comes before the deadline, so a process that is already gone passes
// even after the timeout.
bool wait_until_gone(pid_t pid, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!process_gone(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Waits until a child wrote a pid into `file`.
pid_t wait_for_pid_file(const std::filesystem::path& file, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::ifstream in(file);
        std::string text;
        // good() is false when getline stopped at end of file, so a pid still being written
        // without its newline is not read; the caller gets 0 on timeout and asserts a pid above 1.
        if (std::getline(in, text) && !text.empty() && in.good()) return static_cast<pid_t>(std::stoi(text));
        if (std::chrono::steady_clock::now() > deadline) return 0;
        std::this_thread::sleep_for(5ms);
    }
}

// Reads once without waiting, for runs that have already ended; gives 0 when the file is missing
// or empty.
pid_t read_pid_file(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!std::getline(in, text) || text.empty()) return 0;
    return static_cast<pid_t>(std::stoi(text));
}

// bash -c takes its first extra argument as $0 and the rest as $1 onward.
SpawnOptions bash(std::string script, std::vector<std::string> args = {}) {
    SpawnOptions options;
    options.program = "/bin/bash";
    options.args = {"--norc", "--noprofile", "-c", std::move(script)};
    options.args.insert(options.args.end(), args.begin(), args.end());
    return options;
}

RunLimits within(std::chrono::milliseconds timeout) {
    RunLimits limits;
    limits.timeout = timeout;
    return limits;
}

TEST(ProcessGuardTest, RefusesPidsThatWouldHitUs) {
    // Each of these reaches the caller through kill(): 0 and the negative group signal our own
    // group, -1 every process we may signal, and the others are init, us, our group leader, our
    // parent and our session leader.
    const pid_t refused[] = {0, 1, -1, -::getpgrp(), ::getpid(), ::getpgrp(), ::getppid(), ::getsid(0)};
    for (pid_t pid : refused) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(may_signal_process(pid));
        // Had any of these reached kill(), this test process would not be here to check the result.
        EXPECT_FALSE(kill_process_tree(pid, KillOptions{SIGKILL, 0ms}));
    }
    ChildProcess empty;
    EXPECT_EQ(empty.pid(), 0);
    empty.kill_tree();  // an empty handle has no pid to give: nothing happens
}

// A forked child that stays in our group must be refused like the group itself; WNOHANG returning
// 0 shows it was still running, after which it is killed and reaped by hand.
TEST(ProcessGuardTest, NeverSignalsAMemberOfOurOwnGroup) {
    pid_t sibling = ::fork();
    ASSERT_GE(sibling, 0);
    if (sibling == 0) {
        for (;;) ::pause();  // stays in our process group
    }
    EXPECT_FALSE(may_signal_process(sibling));
    EXPECT_FALSE(kill_process_tree(sibling, KillOptions{SIGKILL, 0ms}));
    int status = 0;
    EXPECT_EQ(::waitpid(sibling, &status, WNOHANG), 0) << "the process in our group was signalled";
    ::kill(sibling, SIGKILL);
    ::waitpid(sibling, &status, 0);
}

TEST(ProcFileTest, ReadsWholeFilesAndAnswersNothingForAProcessThatHasGone) {
    const auto own = read_proc_file("/proc/self/stat");
    ASSERT_TRUE(own);
    // The first field of /proc/<pid>/stat is the pid.
    EXPECT_EQ(own->substr(0, own->find(' ')), std::to_string(::getpid()));
    const auto cmdline = read_proc_file("/proc/self/cmdline");
    ASSERT_TRUE(cmdline);
    EXPECT_FALSE(cmdline->empty());

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    const std::string stat = "/proc/" + std::to_string(child) + "/stat";
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child exited at once and waitpid has reaped it, so its /proc entry is gone and
    // read_proc_file answers nothing.
    EXPECT_FALSE(read_proc_file(stat));

    // Opened while the process lived, read after it was reaped: the read fails with ESRCH.
    const pid_t second = ::fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        for (;;) ::pause();
    }
    const int fd = ::open(("/proc/" + std::to_string(second) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::kill(second, SIGKILL);
    ::waitpid(second, &status, 0);
    char buffer[64];
    EXPECT_LT(::read(fd, buffer, sizeof buffer), 0) << "a reaped process's open /proc file still reads";
    ::close(fd);
    EXPECT_TRUE(process_gone(second));
}

TEST(ProcessSpawnTest, ReportsExitStatus) {
    struct Case {
        const char* script;
        ExitStatus status;
    };
    // A signal death reports code 128 plus the signal, 143 for SIGTERM (15) and 137 for SIGKILL
    // (9), with the signal field set; success() holds only for code 0.
    const Case cases[] = {
        {"exit 0", {0, 0}},
        {"exit 3", {3, 0}},
        {"exit 255", {255, 0}},
        {"kill -TERM $$", {143, SIGTERM}},
        {"kill -9 $$", {137, SIGKILL}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto run = run_captured(bash(c.script), within(5s));
        ASSERT_TRUE(run) << run.error().detail;
        EXPECT_EQ(run->status, c.status);
        EXPECT_EQ(run->status.success(), c.status.code == 0);
    }
}

// Four threads wait on the same child at once: the process is reaped once and its status kept, so
// each gets code 5 and a later try_wait still holds it.
TEST(ProcessSpawnTest, ReapsOnceForEveryWaiter) {
    auto spawned = spawn_process(bash("exit 5"));
    ASSERT_TRUE(spawned) << spawned.error();
    ChildProcess& child = spawned->child;
    std::vector<std::future<Result<ExitStatus>>> waiters;
    for (int i = 0; i < 4; ++i) waiters.push_back(std::async(std::launch::async, [&] { return child.wait(); }));
    for (auto& w : waiters) {
        auto status = w.get();
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(status->code, 5);
    }
    auto again = child.try_wait();
    // try_wait succeeded and found the child finished.
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->code, 5);
}

TEST(ProcessSpawnTest, DrainsBigOutputWhileTheChildRuns) {
    // 10 MiB on standard output and 3 MB on standard error, far beyond a pipe's buffer: the child
    // exits only if both pipes are drained while it runs.
    auto run = run_captured(bash("head -c 10485760 /dev/zero; head -c 3000000 /dev/zero >&2; exit 7"), within(30s));
    ASSERT_TRUE(run) << run.error().detail;
    EXPECT_EQ(run->stdout_bytes.size(), 10485760u);
    EXPECT_EQ(run->stderr_bytes.size(), 3000000u);
    EXPECT_EQ(run->status.code, 7);
    EXPECT_FALSE(run->stdout_truncated);
}

TEST(ProcessSpawnTest, CapsKeptOutputButReadsToTheEnd) {
    RunLimits limits = within(30s);
    limits.max_output_bytes = 1000;
    // Only 1000 of the 5,000,000 bytes are kept, yet the rest is still read, so the child finishes
    // with status 0 and the later stderr line arrives whole.
    auto run = run_captured(bash("head -c 5000000 /dev/zero; echo finished >&2"), limits);
    ASSERT_TRUE(run) << run.error().detail;
    EXPECT_EQ(run->stdout_bytes.size(), 1000u);
    EXPECT_TRUE(run->stdout_truncated);
    EXPECT_EQ(run->stderr_bytes, "finished\n");
    EXPECT_FALSE(run->stderr_truncated);
    EXPECT_EQ(run->status.code, 0);
}

TEST(ProcessSpawnTest, PipesInputWhileReadingOutput) {
    std::string input;
    // 100,000 lines, about 1.7 MB, more than a pipe holds, so the input must be written while the
    // output is read.
    for (int i = 0; i < 100000; ++i) input += "input line " + std::to_string(i) + "\n";
    RunLimits limits = within(30s);
    limits.input = input;
    SpawnOptions options;
    options.program = "cat";  // found on PATH
    auto run = run_captured(options, limits);
    ASSERT_TRUE(run) << run.error().detail;
    // Compared inside EXPECT_TRUE so that a failure does not print the megabyte strings.
    EXPECT_TRUE(run->stdout_bytes == input);
    EXPECT_EQ(run->status.code, 0);

    // A child that stops reading early: the rest of the input is dropped, and no SIGPIPE ends us.
    SpawnOptions reads_little = bash("head -c 10");
    auto partial = run_captured(reads_little, limits);
    ASSERT_TRUE(partial) << partial.error().detail;
    EXPECT_EQ(partial->stdout_bytes, input.substr(0, 10));
    EXPECT_EQ(partial->status.code, 0);

    // Without input, standard input is /dev/null: the child reads its end at once.
    auto no_input = run_captured(options, within(5s));
    ASSERT_TRUE(no_input);
    EXPECT_EQ(no_input->stdout_bytes, "");
}

TEST(ProcessSpawnTest, PassesArgumentsAndEnvironmentVerbatim) {
    // The first extra argument, x, becomes $0, so "$@" prints [a b][$(id)][][;|&] with nothing
    // expanded; env replaces the whole environment and pwd shows cwd.
    SpawnOptions options = bash("printf '[%s]' \"$@\"; printf '{%s}' \"$MIVORA_PROBE\"; pwd", {"x", "a b", "$(id)", "", ";|&"});
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "MIVORA_PROBE=v;$HOME"};
    options.cwd = "/tmp";
    auto run = run_captured(options, within(5s));
    ASSERT_TRUE(run) << run.error().detail;
    EXPECT_EQ(run->stdout_bytes, "[a b][$(id)][][;|&]{v;$HOME}/tmp\n");
}

TEST(ProcessSpawnTest, TimeOutKillsTheTree) {
    testing::TempDir dir;
    auto pid_file = dir.path() / "pid";
    auto started = std::chrono::steady_clock::now();
    // The script waits on a background sleep that would outlast the 1 s timeout; the run ends with
    // TimedOut well under 4 s, and the sleep, whose pid is in the file, is ended too.
    auto run = run_captured(bash("sleep 1000 & echo $! > \"$0\"; wait", {pid_file.string()}), within(1s));
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind, RunError::Kind::TimedOut);
    EXPECT_LT(elapsed, 4s);
    pid_t background = read_pid_file(pid_file);
    ASSERT_GT(background, 1);
    EXPECT_TRUE(wait_until_gone(background));
}

TEST(ProcessSpawnTest, RunEndsWhatTheChildLeftBehind) {
    testing::TempDir dir;
    auto pid_file = dir.path() / "pid";
    auto started = std::chrono::steady_clock::now();
    // The orphaned sleep keeps standard output open; the run must not wait for it.
    auto run = run_captured(bash("(sleep 1000 & echo $! > \"$0\"); echo started", {pid_file.string()}), within(20s));
    ASSERT_TRUE(run) << run.error().detail;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_EQ(run->stdout_bytes, "started\n");
    EXPECT_EQ(run->status.code, 0);
    // The orphan's pid was written before its subshell exited; it must be gone although bash
    // itself ended normally.
    pid_t orphan = read_pid_file(pid_file);
    ASSERT_GT(orphan, 1);
    EXPECT_TRUE(wait_until_gone(orphan));
}

TEST(ProcessTreeTest, KillTreeFindsDescendantsThatLeftTheSession) {
    testing::TempDir dir;
    auto pid_file = dir.path() / "pid";
    // setsid puts the inner sh in a session of its own; it writes its pid ($$, kept by exec sleep)
    // to "$1", which is the pid file given as $0 of the outer script.
    auto options = bash("setsid sh -c 'echo $$ > \"$1\"; exec sleep 1000' sh \"$0\" & wait", {pid_file.string()});
    options.stdout_mode = Stdio::Null;
    options.stderr_mode = Stdio::Null;
    auto spawned = spawn_process(options);
    ASSERT_TRUE(spawned) << spawned.error();
    pid_t escaped = wait_for_pid_file(pid_file);
    ASSERT_GT(escaped, 1);
    // The escaped process is outside any session led by the child, yet kill_tree must still end
    // it.
    EXPECT_NE(::getsid(escaped), spawned->child.pid());

    spawned->child.kill_tree();
    auto status = spawned->child.wait();
    ASSERT_TRUE(status);
    // kill_tree starts with SIGTERM, which ends the bash at the root.
    EXPECT_EQ(status->signal, SIGTERM);
    EXPECT_TRUE(wait_until_gone(escaped));
}

TEST(ProcessTreeTest, KillProcessTreeByPidEndsAnotherTree) {
    testing::TempDir dir;
    auto pid_file = dir.path() / "pid";
    auto options = bash("sleep 1000 & echo $! > \"$0\"; wait", {pid_file.string()});
    options.stdout_mode = Stdio::Null;
    auto spawned = spawn_process(options);
    ASSERT_TRUE(spawned);
    pid_t background = wait_for_pid_file(pid_file);
    ASSERT_GT(background, 1);
    // SIGKILL with no grace: the root reports 137, 128 plus 9, and its background sleep is ended
    // as well.
    ASSERT_TRUE(kill_process_tree(spawned->child.pid(), KillOptions{SIGKILL, 0ms}));
    auto status = spawned->child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 137);
    EXPECT_TRUE(wait_until_gone(background));
}

TEST(ProcessSpawnTest, FailsToStartWhatCannotRun) {
    testing::TempDir dir;
    auto plain_file = dir.path() / "not-executable";
    std::ofstream(plain_file) << "#!/bin/sh\necho hi\n";
    SpawnOptions missing_dir = bash("true");
    missing_dir.cwd = dir.path() / "missing";
    SpawnOptions relative_only;
    relative_only.program = "sh";
    relative_only.env = std::vector<std::string>{"PATH=bin:.:"};  // only the current folder, in disguise
    struct Case {
        SpawnOptions options;
        const char* error;
    };
    // A file without execute permission gives 13; a missing program, a missing cwd and a PATH of
    // only relative entries (bin, . and an empty one) give 2.
    const Case cases[] = {
        {SpawnOptions{"/nonexistent/program"}, "No such file or directory (os error 2)"},
        {SpawnOptions{"mivora-no-such-program"}, "No such file or directory (os error 2)"},
        {SpawnOptions{plain_file.string()}, "Permission denied (os error 13)"},
        {missing_dir, "No such file or directory (os error 2)"},
        {relative_only, "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.program);
        auto run = run_captured(c.options, within(5s));
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().kind, RunError::Kind::Start);
        EXPECT_EQ(run.error().detail, c.error);
    }
}

TEST(ProcessSpawnTest, UnattendedChildEndsWithTheThreadThatStartedIt) {
    // Each sleep is spawned on a thread that is joined at once; with kill_on_parent_death it dies
    // by SIGKILL when that thread ends, and without it it keeps running until kill_tree sends
    // SIGTERM.
    auto start_sleep = [](bool kill_on_parent_death) {
        SpawnOptions options;
        options.program = "sleep";
        options.args = {"1000"};
        options.stdout_mode = Stdio::Null;
        options.stderr_mode = Stdio::Null;
        options.kill_on_parent_death = kill_on_parent_death;
        // Starts as a failure so the thread has something to assign over.
        Result<SpawnedProcess> spawned = fail("not started");
        std::thread([&] { spawned = spawn_process(options); }).join();
        return spawned;
    };
    auto attended = start_sleep(true);
    ASSERT_TRUE(attended) << attended.error();
    auto status = attended->child.wait_for(3s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);

    auto kept = start_sleep(false);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_FALSE(kept->child.wait_for(100ms));
    kept->child.kill_tree();
    status = kept->child.wait_for(3s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGTERM);
}

TEST(ProcessSpawnTest, ReleasingARunningChildEndsItsTree) {
    testing::TempDir dir;
    auto pid_file = dir.path() / "pid";
    pid_t root = 0;
    pid_t background = 0;
    {
        // Leaving the scope drops the handle of a child that is still running, which must end its
        // tree and reap the root.
        auto options = bash("sleep 1000 & echo $! > \"$0\"; wait", {pid_file.string()});
        options.stdout_mode = Stdio::Null;
        auto spawned = spawn_process(options);
        ASSERT_TRUE(spawned);
        root = spawned->child.pid();
        background = wait_for_pid_file(pid_file);
        ASSERT_GT(background, 1);
    }
    EXPECT_TRUE(process_gone(root));  // reaped: no zombie left behind
    EXPECT_TRUE(wait_until_gone(background));
}

}  // namespace
}  // namespace mivora::platform
