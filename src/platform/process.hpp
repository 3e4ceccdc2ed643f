#pragma once
// Child processes on Linux: argument-vector spawning (never through a shell string), one process
// group per child, ending whole process trees, and bounded runs with captured output.
//
// Every child we start leads a session of its own (so also its own process group) and has no
// controlling terminal unless it is a terminal's shell. Standard input is /dev/null unless piped.
// Descriptors of the parent never leak into a child: everything above 2 is closed before exec.
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace mivora::platform {

// The operating system's text for an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int err);

// An owned file descriptor, closed when released.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// How a child ended. A child killed by a signal reports 128 + the signal as its code, as a shell
// does (SIGKILL gives 137).
struct ExitStatus {
    int code = 0;
    int signal = 0;  // the terminating signal, 0 when the child exited by itself

    bool success() const { return signal == 0 && code == 0; }
    std::uint32_t exit_code() const { return static_cast<std::uint32_t>(code); }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// How a process tree is ended: `first_signal` to every member, then SIGKILL to whatever is still
// alive after `grace`.
struct KillOptions {
    int first_signal = SIGTERM;
    std::chrono::milliseconds grace{500};
};

// The whole text of a small /proc file such as "/proc/<pid>/stat", "cmdline" or "environ", read
// with plain system calls. Nothing when the file cannot be opened or read: a process that ends
// between the open and the read makes the read fail (ESRCH), which is an answer here, never an
// exception (a C++ stream would throw from inside its buffer).
std::optional<std::string> read_proc_file(const std::string& path);

// True when `pid` may be signalled at all: above 1, not this process, not one of its ancestors and
// not a member of this process's own process group or session.
bool may_signal_process(pid_t pid);

// Ends `pid` together with every process of the group and session it leads and every /proc
// descendant of any of them (ppid links, so children that moved to a group or session of their own
// are found too). The tree is stopped first so that it cannot fork away while it is collected, then
// sent `first_signal` and continued, and SIGKILLed after the grace period. Refuses (and signals
// nothing) when `may_signal_process(pid)` is false; a pid of 0 never reaches kill().
//
// Use this for a pid that is not our own child. For our own children, ChildProcess::kill_tree is
// safer: it knows whether the pid was already reaped (a reaped pid may belong to someone else).
Unit kill_process_tree(pid_t pid, const KillOptions& options = {});

// One child process that we started. It is reaped exactly once; the exit status is cached, so any
// number of threads may ask for it. Releasing a child that was never reaped ends its whole tree and
// reaps it.
class ChildProcess {
public:
    ChildProcess();
    ~ChildProcess();
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Takes ownership of a child just forked by us. `pidfd` may be invalid (kernels without pidfd).
    ChildProcess(pid_t pid, UniqueFd pidfd);

    bool valid() const;
    pid_t pid() const;  // 0 for an empty handle

    // Without blocking: the exit status once the child has ended, none while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    // Blocks until the child has ended.
    Result<ExitStatus> wait();
    // Blocks at most `timeout`; none when the child still runs then (or cannot be waited for).
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
    // The cached status, without asking the system.
    std::optional<ExitStatus> exit_status() const;

    // A descriptor that becomes readable once the child has ended (its pidfd), for poll(). Without
    // pidfd support (has_pidfd() false) it becomes readable only once the child is reaped. -1 for an
    // empty handle.
    int exit_fd() const;
    bool has_pidfd() const;

    // Ends the child and everything it started (see kill_process_tree), with the handle's default
    // options or the given ones. Once the child is reaped only what is left of its group and session
    // is ended, and nothing at all when its pid number has been taken by another process.
    void kill_tree();
    void kill_tree(const KillOptions& options);
    // The options used by kill_tree() and by the release of a child that still runs.
    void set_default_kill_options(const KillOptions& options);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Standard stream of a child: /dev/null or a pipe to us.
enum class Stdio { Null, Pipe };

struct SpawnOptions {
    // A path, or a bare name looked up on PATH (absolute entries only, see program_lookup.hpp).
    std::string program;
    std::vector<std::string> args;  // the arguments after argv[0]
    std::optional<std::filesystem::path> cwd;
    // The whole environment as "NAME=value" entries; none inherits ours. A bare program name is
    // looked up on this environment's PATH.
    std::optional<std::vector<std::string>> env;
    Stdio stdin_mode = Stdio::Null;
    Stdio stdout_mode = Stdio::Pipe;
    Stdio stderr_mode = Stdio::Pipe;
    // SIGKILL the child when its parent goes away. The kernel ties this to the *thread* that
    // spawned it: spawn from a thread that lives at least as long as the child.
    bool kill_on_parent_death = true;
};

struct SpawnedProcess {
    ChildProcess child;
    UniqueFd stdin_pipe;   // write end, when piped
    UniqueFd stdout_pipe;  // read end, when piped
    UniqueFd stderr_pipe;  // read end, when piped
};

// write(2) to a pipe whose reader may have gone: fails with EPIPE instead of raising SIGPIPE, which
// would end this process.
ssize_t write_without_sigpipe(int fd, const void* data, std::size_t size);

// Starts a child. Failure to start (program not found or not executable, working folder missing,
// exec refused) is reported here with the system's text; the failed child is already reaped.
Result<SpawnedProcess> spawn_process(const SpawnOptions& options);

struct RunLimits {
    std::chrono::milliseconds timeout{std::chrono::seconds(10)};
    // Bytes kept per output stream; output beyond it is read and dropped, so the child never
    // stalls on a full pipe.
    std::size_t max_output_bytes = std::numeric_limits<std::size_t>::max();
    // Written to the child's standard input, which is then closed; none gives /dev/null.
    std::optional<std::string> input;
};

struct CapturedRun {
    ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
};

struct RunError {
    enum class Kind { Start, Wait, Read, TimedOut };
    Kind kind;
    std::string detail;  // the system's text; empty for TimedOut
};

// Runs a child to its end with both output streams drained while it runs. At the time-out the
// whole tree is killed and reaped (RunError::TimedOut). When the child ends, what is left of its
// group and session is ended too (the run's processes end with the run), then the pipes are read
// to their end; descendants that escaped elsewhere and keep a pipe open are not waited for beyond
// the time-out.
std::expected<CapturedRun, RunError> run_captured(const SpawnOptions& options, const RunLimits& limits);

// ----- lower level, shared with the pseudo-terminal -----

// One exec: the program is already resolved; descriptors -1 stand for /dev/null.
struct ExecRequest {
    std::string program;
    std::vector<std::string> argv;  // argv[0] included
    std::vector<std::string> env;
    std::optional<std::filesystem::path> cwd;
    int stdio[3] = {-1, -1, -1};
    int controlling_terminal = -1;  // the new session takes this terminal as its controlling one
    bool kill_on_parent_death = false;
};

// Forks and execs. In the child: a new session, the controlling terminal if any, the standard
// descriptors, default signal dispositions and an empty signal mask, every other descriptor closed,
// the working folder, then execve. An exec failure comes back through a close-on-exec pipe as the
// system's error text.
Result<ChildProcess> exec_child(const ExecRequest& request);

// The value of NAME in an environment of "NAME=value" entries; none when absent.
std::optional<std::string_view> env_lookup(const std::vector<std::string>& env, std::string_view name);

// Our own environment as "NAME=value" entries.
std::vector<std::string> current_environment();

// The program to exec: a text with a "/" is taken as it is; a bare name is looked up on `path_value`
// (absolute entries only). Fails with the system's "No such file or directory" text.
Result<std::string> resolve_program(std::string_view program, std::string_view path_value);

}  // namespace mivora::platform
