/*
 * Exercises Pty: spawning a command on a pseudo-terminal of kStartSize, reading and writing
 * through it, resizing, cancelling, waiting on and killing the child, and ensure_utf8_locale.
 * Commands get an environment stripped of locale variables, so each test decides the locale.
 * Collector reads the terminal on its own thread until it ends, and tests wait on it for a text, a
 * regular expression or the end. Leftover processes are checked through process_gone and, for
 * processes that outlive the shell, through the members of the shell's session.
 */
#include "platform/pty.hpp"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "support/process_gone.hpp"
#include "support/temp_dir.hpp"

namespace mivora::platform {
namespace {

using namespace std::chrono_literals;

// Rows then columns, the order in which stty size prints them: 40 120.
constexpr PtySize kStartSize{40, 120};

// Our environment without any locale variable, plus `extra`.
std::vector<std::string> plain_env(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = current_environment();
    // Drops LANG and every LC_ variable, LC_ALL included.
    std::erase_if(env, [](const std::string& e) { return e.starts_with("LANG=") || e.starts_with("LC_"); });
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

PtyCommand bash(std::string script, std::vector<std::string> args = {}) {
    // The fields are program, arguments, working folder (none) and environment; extra arguments
    // become $0 and onward.
    PtyCommand command{"/bin/bash", {"--norc", "--noprofile", "-c", std::move(script)}, std::nullopt, plain_env()};
    command.args.insert(command.args.end(), args.begin(), args.end());
    return command;
}

std::shared_ptr<Pty> spawn_ok(const PtyCommand& command) {
    auto pty = Pty::spawn(command, kStartSize);
    // ADD_FAILURE, as ASSERT cannot return from a function that returns a value; callers assert
    // the pointer.
    if (!pty) {
        ADD_FAILURE() << "spawn failed: " << pty.error();
        return nullptr;
    }
    return *pty;
}

// A process is gone once /proc no longer lists it or lists it as a zombie (an orphan whose new
// parent has not reaped it yet).
using testing::process_gone;

bool wait_until_gone(pid_t pid, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!process_gone(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Processes whose session is `sid`.
std::vector<pid_t> session_members(pid_t sid) {
    std::vector<pid_t> members;
    DIR* dir = ::opendir("/proc");
    while (dirent* ent = ::readdir(dir)) {
        // Names that are not numbers give 0 and are skipped; getsid answers -1 for a process that
        // vanished meanwhile, which never equals a session id.
        pid_t pid = static_cast<pid_t>(std::atoi(ent->d_name));
        if (pid <= 0) continue;
        if (::getsid(pid) == sid && !process_gone(pid)) members.push_back(pid);
    }
    ::closedir(dir);
    return members;
}

// Reads a pty on a thread of its own and keeps everything it read.
class Collector {
public:
    // thread_ is declared last, so the reader starts only after the mutex, condition variable and
    // strings exist.
    explicit Collector(std::shared_ptr<Pty> pty) : pty_(std::move(pty)), thread_([this] { run(); }) {}
    ~Collector() {
        // cancel() makes a blocked read return, so the join can finish.
        pty_->cancel();
        thread_.join();
    }

    bool wait_for_text(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        // The wait also stops at the end of output, and the second search then tells a found
        // needle apart from an ended stream.
        return changed_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos || ended_; }) &&
               text_.find(needle) != std::string::npos;
    }
    bool wait_for_match(const std::regex& pattern, std::smatch& match, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        bool found = false;
        changed_.wait_for(lock, timeout, [&] {
            found = std::regex_search(text_, match, pattern);
            if (found) copy_ = text_;  // keep the matched text alive for the match's iterators
            return found || ended_;
        });
        // match was taken against text_, which the reader keeps appending to; searching copy_
        // again under the lock gives iterators into a string that only the next match replaces.
        if (found) std::regex_search(copy_, match, pattern);
        return found;
    }
    bool wait_for_end(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return ended_; });
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    std::string error() {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    void run() {
        char buf[8192];
        for (;;) {
            // The read happens without the lock, so the test is never kept waiting on it.
            auto n = pty_->read(buf);
            std::lock_guard lock(mutex_);
            // An error or a read of 0 ends the stream; an error keeps its text.
            if (!n || *n == 0) {
                if (!n) error_ = n.error();
                ended_ = true;
                changed_.notify_all();
                return;
            }
            text_.append(buf, *n);
            changed_.notify_all();
        }
    }

    std::shared_ptr<Pty> pty_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    std::string copy_;
    std::string error_;
    bool ended_ = false;
    std::thread thread_;
};

TEST(PtyTest, ReportsOutputAndExitStatus) {
    struct Case {
        const char* script;
        const char* output;
        ExitStatus status;
    };
    // The terminal turns \n into \r\n and passes UTF-8 bytes unchanged, and a signal death reports
    // 128 plus the signal: 137 for 9, 143 for 15.
    const Case cases[] = {
        {"printf 'hello\\n'; exit 3", "hello\r\n", {3, 0}},
        {"exit 0", "", {0, 0}},
        {"kill -9 $$", "", {137, 9}},
        {"kill -TERM $$", "", {143, 15}},
        {"printf 'caf\\xc3\\xa9 \\xe2\\x9c\\x93'", "café ✓", {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto pty = spawn_ok(bash(c.script));
        ASSERT_TRUE(pty);
        Collector out(pty);
        ASSERT_TRUE(out.wait_for_end()) << out.text();
        EXPECT_EQ(out.error(), "");
        EXPECT_NE(out.text().find(c.output), std::string::npos) << out.text();
        auto status = pty->child()->wait();
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(*status, c.status);
        // The status is cached: asking again gives the same answer, not "no child".
        auto again = pty->child()->try_wait();
        ASSERT_TRUE(again && *again);
        EXPECT_EQ(**again, c.status);
    }
}

TEST(PtyTest, StartsWithItsSizeAndFollowsResize) {
    // The script prints the size, waits for a line, prints it again and waits again, so each \r
    // written lets it move on.
    auto pty = spawn_ok(bash("stty size; read _; stty size; read _"));
    ASSERT_TRUE(pty);
    Collector out(pty);
    ASSERT_TRUE(out.wait_for_text("40 120\r\n")) << out.text();
    auto size = pty->size();
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, kStartSize);

    // Resizes to 50 rows and 100 columns; size() and stty must agree before the script goes on.
    ASSERT_TRUE(pty->resize({50, 100}));
    size = pty->size();
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (PtySize{50, 100}));
    ASSERT_TRUE(pty->write("\r"));
    EXPECT_TRUE(out.wait_for_text("50 100\r\n")) << out.text();
    ASSERT_TRUE(pty->write("\r"));
    EXPECT_TRUE(out.wait_for_end());
}

TEST(PtyTest, EchoesInputInAUtf8Terminal) {
    auto command = bash(
        "stty -a | tr ' ' '\\n' | grep -x -e iutf8 -e -iutf8; printf 'ctype:%s lang:%s\\n' \"$LC_CTYPE\" \"$LANG\"; "
        "read line; printf 'got:%s\\n' \"$line\"");
    // With LANG=C the spawn adds LC_CTYPE=C.UTF-8 and keeps LANG; grep prints the iutf8 word
    // whether it is set or not, and the regex accepts only the set form.
    command.env = plain_env({"LANG=C"});
    auto pty = spawn_ok(command);
    ASSERT_TRUE(pty);
    Collector out(pty);
    ASSERT_TRUE(out.wait_for_text("ctype:C.UTF-8 lang:C\r\n")) << out.text();
    EXPECT_TRUE(std::regex_search(out.text(), std::regex("(^|\n)iutf8\r\n"))) << out.text();
    ASSERT_TRUE(pty->write("héllo wörld\r"));
    ASSERT_TRUE(out.wait_for_text("got:héllo wörld\r\n")) << out.text();
    // The line discipline echoed the typed line before the program answered.
    auto text = out.text();
    EXPECT_LT(text.find("héllo wörld\r\n"), text.find("got:"));
    EXPECT_TRUE(out.wait_for_end());
}

TEST(PtyTest, ChildStartsWithoutOurDescriptorsAndSignalSettings) {
    // A descriptor without close-on-exec, an ignored and a blocked signal: none may reach the child.
    int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    // F_DUPFD gives the lowest free descriptor at or above 50.
    int leaked = ::fcntl(opened, F_DUPFD, 50);  // well above what the child's own listing uses
    ::close(opened);
    ASSERT_GE(leaked, 50);
    struct sigaction ignore {}, old_usr1 {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ignore, &old_usr1);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

    // Both children are spawned while SIGUSR1 is ignored, SIGUSR2 is blocked and the descriptor is
    // open; the settings are put back before the results are checked.
    auto status_pty = Pty::spawn(PtyCommand{"cat", {"/proc/self/status"}, std::nullopt, plain_env()}, kStartSize);
    auto fd_pty = Pty::spawn(
        PtyCommand{"/bin/sh", {"-c", "for fd in /proc/self/fd/*; do echo \"fd:${fd##*/}\"; done; tty"}, std::nullopt,
                   plain_env()},
        kStartSize);

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGUSR1, &old_usr1, nullptr);
    ::close(leaked);
    ASSERT_TRUE(status_pty) << status_pty.error();
    ASSERT_TRUE(fd_pty) << fd_pty.error();

    {
        Collector out(*status_pty);
        ASSERT_TRUE(out.wait_for_end());
        // cat reports its own masks: no signal blocked and none ignored.
        EXPECT_NE(out.text().find("SigBlk:\t0000000000000000"), std::string::npos) << out.text();
        EXPECT_NE(out.text().find("SigIgn:\t0000000000000000"), std::string::npos) << out.text();
    }
    {
        Collector out(*fd_pty);
        ASSERT_TRUE(out.wait_for_end());
        auto text = out.text();
        // The shell's listing has no entry for the leaked descriptor, but has descriptor 0.
        EXPECT_EQ(text.find("fd:" + std::to_string(leaked) + "\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("fd:0\r\n"), std::string::npos) << text;
        // Its standard streams are the terminal, which is its controlling terminal.
        EXPECT_NE(text.find("/dev/pts/"), std::string::npos) << text;
        EXPECT_EQ(text.find("not a tty"), std::string::npos) << text;
    }
}

TEST(PtyTest, KillTreeEndsShellAndItsBackgroundJob) {
    // An interactive bash with a short prompt, reading its commands from the terminal.
    PtyCommand command{"/bin/bash", {"--norc", "--noprofile", "-i"}, std::nullopt, plain_env({"PS1=$ "})};
    auto pty = spawn_ok(command);
    ASSERT_TRUE(pty);
    Collector out(pty);
    ASSERT_TRUE(pty->write("sleep 1000 & echo \"bg=$!\"\r"));
    std::smatch match;
    ASSERT_TRUE(out.wait_for_match(std::regex("bg=([0-9]+)"), match)) << out.text();
    // The background sleep's pid, as echoed by the shell.
    pid_t background = std::stoi(match[1].str());
    ASSERT_FALSE(process_gone(background));

    auto started = std::chrono::steady_clock::now();
    pty->child()->kill_tree();
    auto status = pty->child()->wait();
    ASSERT_TRUE(status);
    // A hang-up ends an interactive shell at once; a shell that the machine did not schedule within
    // the half-second grace is ended by the SIGKILL that follows. Either way it ends by a signal of
    // the tree kill, and the background job with it.
    EXPECT_TRUE(status->code == 128 + SIGHUP || status->code == 128 + SIGKILL) << status->code;
    EXPECT_TRUE(wait_until_gone(background));
    EXPECT_TRUE(out.wait_for_end());
    // The tree kill, the wait and the end of output all happen within 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(PtyTest, ProcessLeftHoldingTheTerminalDoesNotKeepReaderWaiting) {
    // The sleep is left in a finished job's process group, so the hang-up of the shell's exit does
    // not reach it and it keeps the terminal open: the master never reports the hang-up.
    PtyCommand command{"/bin/bash", {"--norc", "--noprofile", "-i"}, std::nullopt, plain_env({"PS1=$ "})};
    auto pty = spawn_ok(command);
    ASSERT_TRUE(pty);
    Collector out(pty);
    // The subshell starts the sleep and exits, so the sleep is left in that job's group; the shell
    // prints done and exits with 4.
    ASSERT_TRUE(pty->write("(sleep 30 &) ; echo done; exit 4\r"));
    ASSERT_TRUE(out.wait_for_end(5s)) << out.text();
    EXPECT_NE(out.text().find("done\r\n"), std::string::npos) << out.text();
    auto status = pty->child()->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 4);

    // Ending the tree after the shell was reaped still finds the sleep through its session.
    auto left = session_members(pty->pid());
    ASSERT_FALSE(left.empty()) << "nothing kept the terminal open: the case was not exercised";
    pty->child()->kill_tree();
    // Each process left in the session is ended by kill_tree.
    for (pid_t pid : left) EXPECT_TRUE(wait_until_gone(pid)) << pid;
}

TEST(PtyTest, CancelWakesBlockedReaderAndWriter) {
    auto pty = spawn_ok(PtyCommand{"sleep", {"30"}, std::nullopt, plain_env()});
    ASSERT_TRUE(pty);
    // sleep writes nothing, so this read blocks until something ends the stream.
    auto reader = std::async(std::launch::async, [&] {
        char buf[4096];
        for (;;) {
            auto n = pty->read(buf);
            if (!n || *n == 0) return n;
        }
    });
    // Complete lines that nobody reads: the terminal's input fills up and the write blocks.
    std::string lines;
    // 400,000 lines of 17 bytes, 6.8 MB in all.
    for (int i = 0; i < 400000; ++i) lines += "0123456789abcdef\n";
    auto writer = std::async(std::launch::async, [&] { return pty->write(lines); });

    // Neither has finished before cancel.
    EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(writer.wait_for(0ms), std::future_status::timeout);
    pty->cancel();
    ASSERT_EQ(reader.wait_for(3s), std::future_status::ready);
    ASSERT_EQ(writer.wait_for(3s), std::future_status::ready);
    auto read_result = reader.get();
    ASSERT_TRUE(read_result);
    // After cancel the blocked read reports end of output and the blocked write an error; later
    // writes are refused too.
    EXPECT_EQ(*read_result, 0u);
    auto write_result = writer.get();
    ASSERT_FALSE(write_result);
    EXPECT_NE(write_result.error().find("(os error 125)"), std::string::npos) << write_result.error();
    EXPECT_TRUE(pty->is_cancelled());
    EXPECT_FALSE(pty->write("more"));
}

TEST(PtyTest, BlockedWriterWakesWhenChildEnds) {
    // The sleep ends after 0.3 s; the write blocked behind unread input then fails instead of
    // waiting on.
    auto pty = spawn_ok(PtyCommand{"sleep", {"0.3"}, std::nullopt, plain_env()});
    ASSERT_TRUE(pty);
    std::string lines;
    for (int i = 0; i < 400000; ++i) lines += "0123456789abcdef\n";
    auto writer = std::async(std::launch::async, [&] { return pty->write(lines); });
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    auto result = writer.get();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("(os error 5)"), std::string::npos) << result.error();
}

TEST(PtyTest, KeepsInputOrderUnderLoad) {
    testing::TempDir dir;
    auto file = (dir.path() / "input.txt").string();
    // The shell floods the terminal with output while cat copies our input into the file.
    auto pty = spawn_ok(bash("stty -echo; (head -c 2000000 /dev/zero | tr '\\0' y >&2) & cat > \"$0\"; wait", {file}));
    ASSERT_TRUE(pty);
    Collector out(pty);
    std::string expected;
    for (int i = 0; i < 20000; ++i) {
        char line[32];
        // Each line is 11 bytes, line-00000 to line-19999, so 220,000 bytes in all.
        std::snprintf(line, sizeof line, "line-%05d\n", i);
        expected += line;
        ASSERT_TRUE(pty->write(line));
    }
    ASSERT_TRUE(pty->write("\x04"));  // end of input at the start of a line
    ASSERT_TRUE(out.wait_for_end(20s));
    auto status = pty->child()->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    std::ifstream in(file);
    std::string copied((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(copied.size(), expected.size());
    // The file holds every line in the order written, despite the flood going the other way.
    EXPECT_TRUE(copied == expected);
    auto output = out.text();
    // At least, as anything else the terminal prints may add more.
    EXPECT_GE(std::count(output.begin(), output.end(), 'y'), 2000000);
}

TEST(PtyTest, FailsToSpawnWhatCannotRun) {
    testing::TempDir dir;
    auto plain_file = dir.path() / "not-executable";
    std::ofstream(plain_file) << "#!/bin/sh\necho hi\n";
    struct Case {
        PtyCommand command;
        const char* error;
    };
    // A missing program or working folder gives 2, and a file without execute permission gives 13.
    const Case cases[] = {
        {{"/nonexistent/program", {}, std::nullopt, plain_env()}, "No such file or directory (os error 2)"},
        {{"mivora-no-such-program", {}, std::nullopt, plain_env()}, "No such file or directory (os error 2)"},
        {{plain_file.string(), {}, std::nullopt, plain_env()}, "Permission denied (os error 13)"},
        {{"/bin/sh", {"-c", "true"}, dir.path() / "missing", plain_env()}, "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.program);
        auto pty = Pty::spawn(c.command, kStartSize);
        ASSERT_FALSE(pty);
        EXPECT_EQ(pty.error(), c.error);
    }
}

TEST(PtyLocaleTest, SetsUtf8OnlyWhenTheInheritedLocaleIsNot) {
    using Env = std::vector<std::string>;
    struct Case {
        Env given;
        Env expected;
    };
    // Worked cases: no LANG or an empty one gets both set to C.UTF-8; LANG=C gains
    // LC_CTYPE=C.UTF-8; a UTF-8 LANG, written as UTF-8 or utf8, is left alone; a UTF-8 LC_CTYPE
    // wins over LANG=C, while a plain one under a UTF-8 LANG is replaced; a UTF-8 LC_ALL stays,
    // while a non-UTF-8 one is removed, its value moves to LANG and LC_CTYPE=C.UTF-8 is added.
    const Case cases[] = {
        {{}, {"LANG=C.UTF-8", "LC_CTYPE=C.UTF-8"}},
        {{"LANG="}, {"LANG=C.UTF-8", "LC_CTYPE=C.UTF-8"}},
        {{"LANG=C"}, {"LANG=C", "LC_CTYPE=C.UTF-8"}},
        {{"LANG=en_US.UTF-8"}, {"LANG=en_US.UTF-8"}},
        {{"LANG=de_DE.utf8"}, {"LANG=de_DE.utf8"}},
        {{"LANG=C", "LC_CTYPE=zh_CN.UTF-8"}, {"LANG=C", "LC_CTYPE=zh_CN.UTF-8"}},
        {{"LANG=en_US.UTF-8", "LC_CTYPE=C"}, {"LANG=en_US.UTF-8", "LC_CTYPE=C.UTF-8"}},
        {{"LC_ALL=C.UTF-8", "LANG=C"}, {"LC_ALL=C.UTF-8", "LANG=C"}},
        {{"LC_ALL=POSIX", "LANG=en_US.UTF-8"}, {"LANG=POSIX", "LC_CTYPE=C.UTF-8"}},
        {{"PATH=/bin", "LC_ALL=C"}, {"PATH=/bin", "LANG=C", "LC_CTYPE=C.UTF-8"}},
    };
    for (const auto& c : cases) {
        Env env = c.given;
        ensure_utf8_locale(env);
        Env got = env, want = c.expected;
        // Sorting both sides makes the order of the entries irrelevant.
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        std::ostringstream trace;
        for (const auto& e : c.given) trace << e << ' ';
        EXPECT_EQ(got, want) << trace.str();
    }
}

}  // namespace
}  // namespace mivora::platform
