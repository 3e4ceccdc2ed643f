/*
 * Starts, watches and ends child processes on Linux through /proc and pidfds. exec_child forks,
 * and run_child then resets signals, session, descriptors, limits and directory before execve; an
 * exec failure comes back as an errno over a close-on-exec pipe. spawn_process adds PATH lookup
 * and pipes on top of it, and run_captured drives one run with a deadline, output caps and fed
 * input. ChildProcess keeps the pid, a pidfd or eventfd and the cached exit status under a mutex.
 * TreeKill ends whole trees from /proc snapshots, and may_signal keeps this process, its group,
 * session and ancestors out of reach.
 */
#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/descriptor_limit.hpp"
#include "platform/program_lookup.hpp"

extern char** environ;

namespace mivora::platform {

using Clock = std::chrono::steady_clock;

namespace {

// Through syscall(): this C library's <sys/pidfd.h> lacks C linkage for C++.
int pidfd_open(pid_t pid, unsigned int flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }

// With null info and no flags this acts like kill() on the exact process the pidfd was opened for,
// so a pid number reused since then is never hit.
int pidfd_send_signal(int pidfd, int sig, siginfo_t* info, unsigned int flags) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
}

}  // namespace

// strerrordesc_np gives the untranslated description, or null for numbers it does not know; for
// example 2 becomes "No such file or directory (os error 2)".
std::string os_error_text(int err) {
    const char* text = ::strerrordesc_np(err);
    if (text == nullptr) return fmt::format("Unknown error {} (os error {})", err, err);
    return fmt::format("{} (os error {})", text, err);
}

// Reads in 4096-byte chunks until end of file rather than by size, since /proc files report a size
// of 0; any read error other than EINTR discards what was read so far.
std::optional<std::string> read_proc_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

// Closes the descriptor held now, if any, before taking ownership of the new one.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

// ----- /proc -----

struct ProcEntry {
    // Fields from /proc/<pid>/stat: state 'Z' marks a zombie, and start_time (clock ticks since
    // boot) together with pid tells one process apart from a later one that reuses the number.
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgid = 0;
    pid_t sid = 0;
    char state = '?';
    unsigned long long start_time = 0;
};

// One read of at most 4095 bytes, which leaves room for the terminating NUL; the result is null
// when the process is gone or the line ends before the start-time field.
std::optional<ProcEntry> read_proc_entry(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char buf[4096];
    ssize_t n;
    do {
        n = ::read(fd.get(), buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime
    //  stime cutime cstime priority nice num_threads itrealvalue starttime ..." (comm may hold
    //  spaces and parentheses, so parse from the last ')')
    char* close = std::strrchr(buf, ')');
    if (close == nullptr) return std::nullopt;
    ProcEntry entry;
    entry.pid = pid;
    char* cursor = close + 1;
    char* token = nullptr;
    char* save = nullptr;
    int index = 0;
    // strtok_r skips runs of spaces, and index counts fields after the command name: 0 is the
    // state, 1 ppid, 2 group, 3 session, and 19 the start time. For "12 (a b) S 1 12 12 ..." this
    // gives state 'S', ppid 1, pgid 12 and sid 12.
    for (token = ::strtok_r(cursor, " ", &save); token != nullptr; token = ::strtok_r(nullptr, " ", &save), ++index) {
        switch (index) {
            case 0: entry.state = token[0]; break;
            case 1: entry.ppid = static_cast<pid_t>(std::strtol(token, nullptr, 10)); break;
            case 2: entry.pgid = static_cast<pid_t>(std::strtol(token, nullptr, 10)); break;
            case 3: entry.sid = static_cast<pid_t>(std::strtol(token, nullptr, 10)); break;
            case 19: entry.start_time = std::strtoull(token, nullptr, 10); break;
            default: break;
        }
        // Nothing past the start time is needed, so parsing stops there.
        if (index == 19) return entry;
    }
    return std::nullopt;
}

// Not an atomic snapshot: processes that exit between readdir and the read of their stat file are
// simply left out.
std::vector<ProcEntry> read_process_table() {
    std::vector<ProcEntry> table;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return table;
    while (dirent* ent = ::readdir(dir)) {
        const char* name = ent->d_name;
        // Only names starting with 1-9 can be pids; "self", "thread-self" and other entries are
        // skipped.
        if (name[0] < '1' || name[0] > '9') continue;
        char* end = nullptr;
        long pid = std::strtol(name, &end, 10);
        // The whole name must be a number: "123" passes, "123x" does not.
        if (end == nullptr || *end != '\0' || pid <= 0) continue;
        if (auto entry = read_proc_entry(static_cast<pid_t>(pid))) table.push_back(*entry);
    }
    ::closedir(dir);
    return table;
}

// Who we are, so that nothing of ours is ever signalled.
struct SelfInfo {
    pid_t pid = 0;
    pid_t pgid = 0;
    pid_t sid = 0;
    // Pids on our parent chain, read from the table; none of them may be signalled.
    std::unordered_set<pid_t> ancestors;
};

// Walks ppid links upward from our parent. The walk stops at a pid missing from the table (such as
// init's parent 0) or at a pid already seen. Example: parent 500 with ppid 1, and 1 with ppid 0,
// gives ancestors {500, 1}.
SelfInfo self_info(const std::vector<ProcEntry>& table) {
    SelfInfo self;
    self.pid = ::getpid();
    self.pgid = ::getpgrp();
    self.sid = ::getsid(0);
    std::unordered_map<pid_t, pid_t> parent_of;
    for (const auto& e : table) parent_of[e.pid] = e.ppid;
    pid_t cursor = ::getppid();
    while (cursor > 0 && self.ancestors.insert(cursor).second) {
        auto it = parent_of.find(cursor);
        if (it == parent_of.end()) break;
        cursor = it->second;
    }
    return self;
}

// Refuses 0, 1 and negative numbers, our own pid, numbers equal to our group or session id, and
// our ancestors. With a known entry it also refuses anything in our group or session; without one,
// only the numeric checks apply.
bool may_signal(pid_t pid, const SelfInfo& self, const ProcEntry* entry) {
    if (pid <= 1) return false;
    if (pid == self.pid || pid == self.pgid || pid == self.sid) return false;
    if (self.ancestors.contains(pid)) return false;
    if (entry != nullptr && (entry->pgid == self.pgid || entry->sid == self.sid)) return false;
    return true;
}

// ----- ending a tree -----

struct Target {
    pid_t pid = 0;
    unsigned long long start_time = 0;
    UniqueFd pidfd;  // invalid when the kernel has no pidfd support
    // Set once the process is seen gone (ESRCH, zombie, start-time change or a readable pidfd); an
    // exited target is never signalled again.
    bool exited = false;
};

// Ends one process tree. Members are the root, processes whose ppid chain reaches a member, and
// processes whose group or session id equals the root pid. known_ makes each pid a newcomer only
// once, and targets_ keeps them for the later signals and waits.
class TreeKill {
public:
    // `root_pidfd` (borrowed, may be -1) signals the root itself. `root_start_time` is the start
    // time the root had when we learnt of it: a process now holding the root's pid with another
    // start time means that the number was reused, and then nothing is touched.
    TreeKill(pid_t root, int root_pidfd, unsigned long long root_start_time)
        : root_(root), root_pidfd_(root_pidfd), root_start_time_(root_start_time) {}

    // Order matters: everything is stopped first so nothing can fork while the tree is read. Then
    // collection repeats up to 8 more rounds until a round finds nobody new. Only then does
    // first_signal go out, followed by SIGCONT, a grace wait, a SIGKILL sweep and a final wait.
    // With SIGKILL as first_signal the grace stage is skipped.
    void run(const KillOptions& options) {
        // 0 and 1 are never roots: 0 would name our own group, and 1 is init.
        if (root_ <= 1) return;
        collect_and_send(SIGSTOP);
        // Stopped processes cannot fork; collect again until nothing new turns up.
        for (int round = 0; round < 8; ++round) {
            if (collect_and_send(SIGSTOP) == 0) break;
        }
        for (auto& t : targets_) send(t, options.first_signal);
        // A stopped process keeps most signals pending until it is continued, so without SIGCONT a
        // SIGTERM would not take effect.
        for (auto& t : targets_) send(t, SIGCONT);
        if (options.first_signal != SIGKILL) {
            wait_exited(Clock::now() + options.grace);
            // Catches processes forked after SIGCONT during the grace period; they get SIGKILL
            // directly as newcomers.
            collect_and_send(SIGKILL);
            for (auto& t : targets_) {
                if (!t.exited) send(t, SIGKILL);
            }
        }
        // The final wait is bounded; anything still alive after two seconds is left as it is.
        wait_exited(Clock::now() + std::chrono::seconds(2));
    }

private:
    // Adds what belongs to the tree now and sends `sig` to each newcomer. Returns their number.
    std::size_t collect_and_send(int sig) {
        // Once reuse is seen, every later round returns 0, so run's loops end and only targets
        // already known are signalled, each checked by pidfd or start time.
        if (reused_) return 0;
        auto table = read_process_table();
        SelfInfo self = self_info(table);
        const ProcEntry* root_entry = nullptr;
        // Pointers into table, which is valid only for this call.
        std::unordered_multimap<pid_t, const ProcEntry*> children;
        for (const auto& e : table) {
            children.emplace(e.ppid, &e);
            if (e.pid == root_) root_entry = &e;
        }
        // A root missing from the table (already reaped) is not counted as reuse; its group,
        // session and known members are still collected.
        if (root_entry != nullptr && root_entry->start_time != root_start_time_) {
            // Our root is gone and its number belongs to somebody else now. Its group and session
            // ids could then name that process's group too; touch nothing more.
            reused_ = true;
            return 0;
        }

        std::vector<const ProcEntry*> queue;
        std::unordered_set<pid_t> seen;
        auto visit = [&](const ProcEntry& e) {
            if (seen.insert(e.pid).second) queue.push_back(&e);
        };
        // Seeds: the root, every process whose group or session id is the root pid, and known
        // pids, so that children they forked since are found too.
        for (const auto& e : table) {
            if (e.pid == root_ || e.pgid == root_ || e.sid == root_ || known_.contains(e.pid)) visit(e);
        }
        std::size_t added = 0;
        // Breadth-first over queue, which grows while it is walked, hence the index loop. Children
        // are queued before the skip below, so descendants of known or unsignallable processes are
        // still reached.
        for (std::size_t i = 0; i < queue.size(); ++i) {
            const ProcEntry& e = *queue[i];
            auto range = children.equal_range(e.pid);
            for (auto it = range.first; it != range.second; ++it) visit(*it->second);
            if (known_.contains(e.pid) || !may_signal(e.pid, self, &e)) continue;
            Target t;
            t.pid = e.pid;
            t.start_time = e.start_time;
            // The root gets its own duplicate of the borrowed pidfd, so the caller's descriptor is
            // never closed here.
            if (e.pid == root_ && root_pidfd_ >= 0) {
                t.pidfd.reset(::fcntl(root_pidfd_, F_DUPFD_CLOEXEC, 0));
            } else {
                // pidfd_open can fail with -1; the target then falls back to start-time checks
                // through /proc.
                t.pidfd.reset(pidfd_open(e.pid, 0));
                // The pid may have been reused between the snapshot and the open: check that it is
                // still the process we read.
                auto again = read_proc_entry(e.pid);
                // A mismatch drops the target together with the pidfd just opened, which might
                // name the newer process.
                if (!again || again->start_time != e.start_time) continue;
            }
            // Marked known only after the check, so a skipped pid can be looked at again in a
            // later round.
            known_.insert(e.pid);
            send(t, sig);
            targets_.push_back(std::move(t));
            ++added;
        }
        return added;
    }

    // With a pidfd, ESRCH marks the target exited, while other errors leave it pending. Without
    // one, the start time and zombie state are checked first so that a reused number is not
    // signalled.
    static void send(Target& t, int sig) {
        if (t.exited) return;
        if (t.pidfd) {
            if (pidfd_send_signal(t.pidfd.get(), sig, nullptr, 0) != 0 && errno == ESRCH) t.exited = true;
            return;
        }
        auto now = read_proc_entry(t.pid);
        if (!now || now->start_time != t.start_time || now->state == 'Z') {
            t.exited = true;
            return;
        }
        // Keeps kill() from ever getting 0, 1 or a negative number, which would address groups or
        // init.
        if (t.pid > 1) ::kill(t.pid, sig);
    }

    // Each pass rebuilds the poll set from targets not yet exited, since a pidfd turns readable
    // when its process exits. Targets without a pidfd are rechecked through /proc at least every
    // 10 ms. The wait returns when all have exited, at the deadline, or on a poll error other than
    // EINTR.
    void wait_exited(Clock::time_point deadline) {
        for (;;) {
            std::vector<pollfd> fds;
            std::vector<Target*> owners;
            bool fallback_pending = false;
            for (auto& t : targets_) {
                if (t.exited) continue;
                if (t.pidfd) {
                    fds.push_back(pollfd{t.pidfd.get(), POLLIN, 0});
                    owners.push_back(&t);
                } else {
                    auto now = read_proc_entry(t.pid);
                    if (!now || now->start_time != t.start_time || now->state == 'Z') {
                        t.exited = true;
                    } else {
                        fallback_pending = true;
                    }
                }
            }
            if (fds.empty() && !fallback_pending) return;
            // Rounds up, so 0.4 ms left becomes 1 ms rather than 0, which would end the wait too
            // early.
            auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (remaining.count() <= 0) return;
            int wait_ms = static_cast<int>(remaining.count());
            if (fallback_pending) wait_ms = std::min(wait_ms, 10);
            int r = ::poll(fds.data(), fds.size(), wait_ms);
            if (r < 0 && errno != EINTR) return;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                // Any revents counts, including POLLHUP, POLLERR and POLLNVAL, so a bad descriptor
                // cannot keep the loop spinning.
                if (fds[i].revents != 0) owners[i]->exited = true;
            }
        }
    }

    pid_t root_;
    int root_pidfd_;
    unsigned long long root_start_time_;
    // Sticky: once set, collect_and_send adds nobody for the rest of this object's life.
    bool reused_ = false;
    std::vector<Target> targets_;
    // Pid numbers already in targets_, used both as extra seeds and to avoid signalling a newcomer
    // twice.
    std::unordered_set<pid_t> known_;
};

// A normal exit gives its code with signal 0, and a death by signal gives 128 plus the signal, as
// shells report it: SIGKILL (9) becomes 137 with signal 9. Anything else is not a final status.
std::optional<ExitStatus> decode_wait_status(int status) {
    if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status), 0};
    if (WIFSIGNALED(status)) return ExitStatus{128 + WTERMSIG(status), WTERMSIG(status)};
    return std::nullopt;
}

// If F_GETFL fails, the descriptor is left unchanged.
void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// Builds a fresh process table on every call; a pid with no /proc entry gets only the numeric
// checks.
bool may_signal_process(pid_t pid) {
    if (pid <= 1) return false;
    auto table = read_process_table();
    SelfInfo self = self_info(table);
    auto entry = read_proc_entry(pid);
    return may_signal(pid, self, entry ? &*entry : nullptr);
}

// The start time is recorded before anything is signalled, so TreeKill can spot reuse. A failed
// pidfd_open passes -1, and TreeKill keeps its own copy, so the local one may close after run.
// Success here only means the sequence ran, not that every process ended.
Unit kill_process_tree(pid_t pid, const KillOptions& options) {
    if (!may_signal_process(pid)) return fail(fmt::format("refusing to signal process {}", pid));
    auto entry = read_proc_entry(pid);
    if (!entry) return fail(os_error_text(ESRCH));
    UniqueFd pidfd(pidfd_open(pid, 0));
    TreeKill(pid, pidfd.get(), entry->start_time).run(options);
    return {};
}

// ----- ChildProcess -----

struct ChildProcess::State {
    // Guards status, lost and kill_options, and keeps concurrent try_wait calls from racing on
    // waitpid.
    mutable std::mutex mutex;
    pid_t pid = 0;
    UniqueFd pidfd;
    UniqueFd reaped_event;  // only without pidfd: made readable once the child is reaped
    // 0 when /proc could not be read at construction; kill_tree then does nothing, having no
    // identity to check reuse against.
    unsigned long long start_time = 0;
    // Cached because waitpid reports an exit only once; later try_wait calls return this copy.
    std::optional<ExitStatus> status;
    bool lost = false;  // somebody else reaped it: its pid is no longer ours
    KillOptions kill_options;
};

ChildProcess::ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

// The current state moves into a local whose destructor treats that child as ~ChildProcess does,
// once this object has taken other's state.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        ChildProcess old(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

// Read before anybody can reap the child, so the start time belongs to this child.
ChildProcess::ChildProcess(pid_t pid, UniqueFd pidfd) : state_(std::make_unique<State>()) {
    state_->pid = pid;
    state_->pidfd = std::move(pidfd);
    // Unreaped, so the pid is certainly still this child.
    if (auto entry = read_proc_entry(pid)) state_->start_time = entry->start_time;
    // Without a pidfd, exit_fd hands out this eventfd, which try_wait signals after reaping.
    if (!state_->pidfd) state_->reaped_event.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

// Acts only when try_wait reports the child still running; on an error (for example lost) or after
// an exit it does nothing. It can block for the kill sequence plus up to 5 s.
ChildProcess::~ChildProcess() {
    if (!state_ || state_->pid <= 0) return;
    auto running = try_wait();
    if (!running || *running) return;
    kill_tree();
    wait_for(std::chrono::seconds(5));
}

bool ChildProcess::valid() const { return state_ && state_->pid > 0; }

pid_t ChildProcess::pid() const { return state_ ? state_->pid : 0; }

// Polls with WNOHANG and retries on EINTR. ECHILD marks the child lost, since its pid may no
// longer be ours. Statuses that are not final decode to nothing and count as still running.
Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    if (!valid()) return fail(os_error_text(ECHILD));
    std::lock_guard lock(state_->mutex);
    if (state_->status) return state_->status;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(state_->pid, &status, WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            if (errno == ECHILD) state_->lost = true;
            return fail(os_error_text(errno));
        }
        if (r == 0) return std::optional<ExitStatus>{};
        auto decoded = decode_wait_status(status);
        if (!decoded) return std::optional<ExitStatus>{};
        state_->status = decoded;
        // Wakes pollers of exit_fd that have no pidfd to watch.
        if (state_->reaped_event) {
            std::uint64_t one = 1;
            (void)!::write(state_->reaped_event.get(), &one, sizeof one);
        }
        return state_->status;
    }
}

// Returns null both on timeout and when try_wait fails, so callers cannot tell these apart. It
// sleeps on the pidfd in rounds of at most 60 s, or in 10 ms steps without one.
std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto r = try_wait();
        if (!r) return std::nullopt;
        if (*r) return **r;
        auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) return std::nullopt;
        if (state_->pidfd) {
            pollfd p{state_->pidfd.get(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(remaining.count(), 60'000)));
        } else {
            std::this_thread::sleep_for(std::min(remaining, std::chrono::milliseconds(10)));
        }
    }
}

// Blocks with no limit; a try_wait error such as ECHILD ends the wait with that error.
Result<ExitStatus> ChildProcess::wait() {
    for (;;) {
        auto r = try_wait();
        if (!r) return fail(r.error());
        if (*r) return **r;
        if (state_->pidfd) {
            pollfd p{state_->pidfd.get(), POLLIN, 0};
            ::poll(&p, 1, -1);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

std::optional<ExitStatus> ChildProcess::exit_status() const {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return state_->status;
}

// A pidfd turns readable at exit, but the eventfd only after someone has called try_wait, so
// pollers without a pidfd must call try_wait themselves.
int ChildProcess::exit_fd() const {
    if (!state_) return -1;
    return state_->pidfd ? state_->pidfd.get() : state_->reaped_event.get();
}

bool ChildProcess::has_pidfd() const { return state_ && state_->pidfd; }

void ChildProcess::set_default_kill_options(const KillOptions& options) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->kill_options = options;
}

// The options are copied under the lock, and the lock is released before the long kill sequence so
// other threads can still read the status.
void ChildProcess::kill_tree() {
    if (!state_) return;
    KillOptions options;
    {
        std::lock_guard lock(state_->mutex);
        options = state_->kill_options;
    }
    kill_tree(options);
}

void ChildProcess::kill_tree(const KillOptions& options) {
    if (!valid()) return;
    {
        std::lock_guard lock(state_->mutex);
        // A lost child's pid may name another process, and a start time of 0 leaves nothing to
        // check reuse against, so neither is touched.
        if (state_->lost || state_->start_time == 0) return;
    }
    // The root's own pidfd signals exactly this child, reaped or not; ppid, group and session links
    // are followed only while the pid number still names this child (see TreeKill).
    TreeKill(state_->pid, state_->pidfd.get(), state_->start_time).run(options);
}

// ----- environment and program resolution -----

std::optional<std::string_view> env_lookup(const std::vector<std::string>& env, std::string_view name) {
    // The first entry of the form "NAME=value" wins. "PATH=/usr/bin" gives "/usr/bin" and "PATH="
    // gives an empty view, while "PATH" without '=' and "PATHX=..." are skipped.
    for (const auto& entry : env) {
        if (entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0) {
            return std::string_view(entry).substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    // Copies every string, so later changes to this process's environment do not affect the
    // result.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    return env;
}

// Names containing '/' are returned unchanged, so a relative one is resolved by execve against the
// child's directory after its chdir.
Result<std::string> resolve_program(std::string_view program, std::string_view path_value) {
    if (program.empty()) return fail(os_error_text(ENOENT));
    if (program.find('/') != std::string_view::npos) return std::string(program);
    auto found = find_program_on_path(program, path_value);
    if (!found) return fail(os_error_text(ENOENT));
    return found->string();
}

// ----- exec -----

namespace {

// Every pointer is built by exec_child before fork, so the child needs no allocation to use it.
struct ChildPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* cwd;  // null: keep ours
    // Descriptors to become the child's 0, 1 and 2; any of them may itself be 0-2.
    int stdio[3];
    // -1 means the child gets no controlling terminal.
    int controlling_terminal;
    bool kill_on_parent_death;
    // Our pid before fork, compared with getppid() in the child to detect a parent that has
    // already died.
    pid_t parent;
    int err_fd;
    // Upper bound for the close loop used when close_range fails.
    int max_fd;
    rlim_t descriptor_limit;  // the child's soft limit on descriptors; 0 keeps ours
};

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void run_child(const ChildPlan& plan) {
    // fail_child sends the errno as a raw int through the pipe and exits with 127. On a successful
    // exec the close-on-exec pipe simply closes, and the parent reads end of file.
    int err_fd = plan.err_fd;
    auto fail_child = [&err_fd](int err) {
        (void)!::write(err_fd, &err, sizeof err);
        ::_exit(127);
    };

    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // Every catchable signal returns to its default, including ignored ones, so the program does
    // not inherit our dispositions such as an ignored SIGPIPE.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &dfl, nullptr);  // the C library's reserved signals refuse; that is fine
    }

    // A new session and group whose ids equal the child's pid, which is exactly what TreeKill
    // seeds its collection from.
    if (::setsid() < 0) fail_child(errno);
    // TIOCSCTTY needs a session leader without a terminal, which setsid has just made the child.
    if (plan.controlling_terminal >= 0 && ::ioctl(plan.controlling_terminal, TIOCSCTTY, 0) < 0) fail_child(errno);
    if (plan.kill_on_parent_death) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) fail_child(errno);
        // Covers a parent that died before prctl took effect, when no death signal would ever
        // come.
        if (::getppid() != plan.parent) ::_exit(127);  // the parent is already gone
    }

    // Move every source above 2 first, so that putting one in place never overwrites another.
    if (err_fd < 3) {
        int moved = ::fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) ::_exit(127);
        err_fd = moved;
    }
    int src[3];
    // Example: with stdio {5, 0, 2}, dup2(5, 0) would destroy 0 before it becomes stdout, so 0 is
    // first copied to a number of 3 or more.
    for (int i = 0; i < 3; ++i) {
        src[i] = plan.stdio[i];
        if (src[i] < 3) {
            int moved = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
            if (moved < 0) fail_child(errno);
            src[i] = moved;
        }
    }
    // dup2 clears close-on-exec on 0-2, so they survive execve, while the temporary copies above 2
    // still close at exec.
    for (int i = 0; i < 3; ++i) {
        if (::dup2(src[i], i) < 0) fail_child(errno);
    }
    // Pinned at 3 so that closing from 4 upward keeps it; dup3 with O_CLOEXEC keeps it closing at
    // exec.
    if (err_fd != 3) {
        if (::dup3(err_fd, 3, O_CLOEXEC) < 0) fail_child(errno);
        err_fd = 3;
    }
    // If close_range fails, each descriptor is closed one at a time up to max_fd.
    if (::close_range(4, ~0U, 0) != 0) {
        for (int fd = 4; fd < plan.max_fd; ++fd) ::close(fd);
    }
    if (plan.descriptor_limit != 0) {
        rlimit limit{};
        // The soft limit is changed only within the hard maximum, and a failing setrlimit is
        // ignored.
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && plan.descriptor_limit <= limit.rlim_max) {
            limit.rlim_cur = plan.descriptor_limit;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    }
    if (plan.cwd != nullptr && ::chdir(plan.cwd) < 0) fail_child(errno);

    // exec_child blocked every signal before fork, and the mask survives execve, so it is cleared
    // here.
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execve(plan.program, plan.argv, plan.envp);
    fail_child(errno);
    ::_exit(127);
}

}  // namespace

// Owned copies of argv and env back the pointer arrays for as long as fork needs them; an empty
// argv gets the program as argv[0].
Result<ChildProcess> exec_child(const ExecRequest& request) {
    std::vector<std::string> argv_text = request.argv;
    if (argv_text.empty()) argv_text.push_back(request.program);
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = request.env;
    std::vector<char*> envp;
    envp.reserve(env_text.size() + 1);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = request.program;
    std::string cwd = request.cwd ? request.cwd->string() : std::string();

    UniqueFd dev_null;
    // One /dev/null descriptor serves every slot the request leaves at -1.
    if (request.stdio[0] < 0 || request.stdio[1] < 0 || request.stdio[2] < 0) {
        dev_null.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!dev_null) return fail(os_error_text(errno));
    }
    int err_pipe[2];
    // Both ends are close-on-exec, so the child's write end vanishes at a successful exec.
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    UniqueFd err_read(err_pipe[0]);
    UniqueFd err_write(err_pipe[1]);

    rlimit limit{};
    // 65536 when the limit is infinite or unreadable, otherwise the soft limit capped at 1 << 20
    // (1048576).
    int max_fd = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        max_fd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    }

    ChildPlan plan{};
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.cwd = request.cwd ? cwd.c_str() : nullptr;
    for (int i = 0; i < 3; ++i) plan.stdio[i] = request.stdio[i] >= 0 ? request.stdio[i] : dev_null.get();
    plan.controlling_terminal = request.controlling_terminal;
    plan.kill_on_parent_death = request.kill_on_parent_death;
    plan.parent = ::getpid();
    plan.err_fd = err_write.get();
    plan.max_fd = max_fd;
    plan.descriptor_limit = static_cast<rlim_t>(descriptor_limit_for_children());

    // No handler of ours may run in the child before it has reset the dispositions.
    sigset_t all, old;
    // The child starts with every signal blocked until run_child has reset dispositions and then
    // clears the mask; the parent restores its old mask right after fork.
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = ::fork();
    if (pid == 0) run_child(plan);
    // Kept before the mask is restored, which could otherwise change errno.
    int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return fail(os_error_text(fork_errno));

    // Our write end must close, or the read below would never see end of file; the child holds its
    // own copies.
    err_write.reset();
    dev_null.reset();
    // Opened while the child is unreaped, so the pidfd surely names this child.
    UniqueFd pidfd(pidfd_open(pid, 0));

    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(err_read.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    // Bytes mean exec failed: the child is reaped so no zombie remains, and its errno is returned,
    // or EIO for a short read. Zero means exec succeeded.
    if (n > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(os_error_text(n == static_cast<ssize_t>(sizeof child_errno) ? child_errno : EIO));
    }
    return ChildProcess(pid, std::move(pidfd));
}

// ----- spawn with pipes -----

ssize_t write_without_sigpipe(int fd, const void* data, std::size_t size) {
    // SIGPIPE is blocked for this thread only. If the write raises EPIPE and no SIGPIPE was
    // pending before, the one the write raised is taken with a zero-timeout sigtimedwait. The old
    // mask is then restored and errno handed back unchanged.
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    // A SIGPIPE already pending is not ours to take, so it is left for the old mask to deliver.
    bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n = ::write(fd, data, size);
    int err = errno;
    if (n < 0 && err == EPIPE && !already_pending) {
        // Take the SIGPIPE this write raised for this thread before unblocking it.
        timespec zero{};
        while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return n;
}

// PATH is looked up in the environment the child will get, not in ours. argv[0] is the name as
// given, while the resolved path is what gets executed. Every mode other than Pipe leaves -1,
// which exec_child turns into /dev/null.
Result<SpawnedProcess> spawn_process(const SpawnOptions& options) {
    std::vector<std::string> env = options.env ? *options.env : current_environment();
    auto path_value = env_lookup(env, "PATH");
    auto program = resolve_program(options.program, path_value.value_or(std::string_view()));
    if (!program) return fail(program.error());

    SpawnedProcess spawned;
    // The child's sides of the pipes; they close here when the function returns, after the child
    // has its own copies as 0-2.
    UniqueFd child_ends[3];
    auto make_pipe = [](UniqueFd& read_end, UniqueFd& write_end) -> Unit {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
        return {};
    };
    if (options.stdin_mode == Stdio::Pipe) {
        if (auto r = make_pipe(child_ends[0], spawned.stdin_pipe); !r) return fail(r.error());
    }
    if (options.stdout_mode == Stdio::Pipe) {
        if (auto r = make_pipe(spawned.stdout_pipe, child_ends[1]); !r) return fail(r.error());
    }
    if (options.stderr_mode == Stdio::Pipe) {
        if (auto r = make_pipe(spawned.stderr_pipe, child_ends[2]); !r) return fail(r.error());
    }

    ExecRequest request;
    request.program = *program;
    request.argv.reserve(options.args.size() + 1);
    request.argv.push_back(options.program);
    request.argv.insert(request.argv.end(), options.args.begin(), options.args.end());
    request.env = std::move(env);
    request.cwd = options.cwd;
    for (int i = 0; i < 3; ++i) request.stdio[i] = child_ends[i] ? child_ends[i].get() : -1;
    request.kill_on_parent_death = options.kill_on_parent_death;

    auto child = exec_child(request);
    if (!child) return fail(child.error());
    spawned.child = std::move(*child);
    return spawned;
}

// ----- bounded run -----

std::expected<CapturedRun, RunError> run_captured(const SpawnOptions& options, const RunLimits& limits) {
    // stdout and stderr are always piped, and stdin only when there is input. The loop ends once
    // the child has exited and both output pipes are closed, or at the deadline after an exit.
    SpawnOptions opts = options;
    opts.stdin_mode = limits.input ? Stdio::Pipe : Stdio::Null;
    opts.stdout_mode = Stdio::Pipe;
    opts.stderr_mode = Stdio::Pipe;
    auto spawned = spawn_process(opts);
    if (!spawned) return std::unexpected(RunError{RunError::Kind::Start, spawned.error()});
    ChildProcess& child = spawned->child;
    UniqueFd& in = spawned->stdin_pipe;
    UniqueFd& out = spawned->stdout_pipe;
    UniqueFd& err = spawned->stderr_pipe;
    set_nonblocking(out.get());
    set_nonblocking(err.get());
    std::string_view input = limits.input ? std::string_view(*limits.input) : std::string_view();
    std::size_t written = 0;
    if (in) {
        set_nonblocking(in.get());
        // Empty input is closed at once, so the child sees end of file immediately.
        if (input.empty()) in.reset();
    }

    CapturedRun run;
    // Used on every error after the start: ends the tree with the child's default options and
    // waits up to 5 s before returning the error.
    auto abandon = [&](RunError error) -> std::expected<CapturedRun, RunError> {
        child.kill_tree();
        child.wait_for(std::chrono::seconds(5));
        return std::unexpected(std::move(error));
    };
    // Reads what is there now; gives the errno of a read error.
    auto drain = [&](UniqueFd& fd, std::string& sink, bool& truncated) -> std::optional<int> {
        char buf[65536];
        for (int chunk = 0; chunk < 16; ++chunk) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n > 0) {
                std::size_t room = limits.max_output_bytes > sink.size() ? limits.max_output_bytes - sink.size() : 0;
                std::size_t keep = std::min<std::size_t>(room, static_cast<std::size_t>(n));
                sink.append(buf, keep);
                if (keep < static_cast<std::size_t>(n)) truncated = true;
                continue;
            }
            if (n == 0) {
                // End of file closes the descriptor, and that pipe then leaves the poll set.
                fd.reset();
                return std::nullopt;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return std::nullopt;
            return errno;
        }
        return std::nullopt;
    };

    const auto deadline = Clock::now() + limits.timeout;
    const bool pidfd = child.has_pidfd();
    bool exited = false;
    for (;;) {
        if (exited && !out && !err) break;
        auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) {
            // Hitting the deadline before exit is an error; after exit it only stops waiting for
            // pipes.
            if (!exited) return abandon(RunError{RunError::Kind::TimedOut, {}});
            break;  // it ended; a pipe held open by a descendant that escaped is not waited for
        }
        enum Kind { kIn, kOut, kErr, kExit };
        pollfd fds[4];
        Kind kinds[4];
        nfds_t count = 0;
        if (out) { fds[count] = {out.get(), POLLIN, 0}; kinds[count++] = kOut; }
        if (err) { fds[count] = {err.get(), POLLIN, 0}; kinds[count++] = kErr; }
        if (in) { fds[count] = {in.get(), POLLOUT, 0}; kinds[count++] = kIn; }
        // The exit descriptor is polled only with a pidfd; without one, try_wait below runs at
        // least every 10 ms.
        if (!exited && pidfd) { fds[count] = {child.exit_fd(), POLLIN, 0}; kinds[count++] = kExit; }
        int wait_ms = static_cast<int>(std::min<long long>(remaining.count(), 60'000));
        if (!exited && !pidfd) wait_ms = std::min(wait_ms, 10);
        int r = ::poll(fds, count, wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return abandon(RunError{RunError::Kind::Wait, os_error_text(errno)});
        }
        bool exit_seen = false;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            switch (kinds[i]) {
                case kOut:
                    if (auto e = drain(out, run.stdout_bytes, run.stdout_truncated)) {
                        return abandon(RunError{RunError::Kind::Read, os_error_text(*e)});
                    }
                    break;
                case kErr:
                    if (auto e = drain(err, run.stderr_bytes, run.stderr_truncated)) {
                        return abandon(RunError{RunError::Kind::Read, os_error_text(*e)});
                    }
                    break;
                case kIn: {
                    ssize_t n = write_without_sigpipe(in.get(), input.data() + written, input.size() - written);
                    if (n > 0) {
                        written += static_cast<std::size_t>(n);
                        // written is the offset into input, so partial writes resume where they
                        // stopped.
                        if (written == input.size()) in.reset();
                    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                        in.reset();  // the child closed its input; what it did not read is its choice
                    }
                    break;
                }
                case kExit: exit_seen = true; break;
            }
        }
        if (!exited) {
            if (!pidfd) {
                auto state = child.try_wait();
                if (!state) return abandon(RunError{RunError::Kind::Wait, state.error()});
                exit_seen = state->has_value();
            }
            // Closing stdin at exit stops further writes. kill_tree then ends descendants still in
            // the child's group or session, which setsid gave the child's pid as id.
            if (exit_seen) {
                exited = true;
                in.reset();
                // The run is over: what it left behind in its group and session ends with it.
                child.kill_tree();
            }
        }
    }
    // Reaps the child in the pidfd case, where no try_wait has done so yet, and otherwise returns
    // the status already cached.
    auto status = child.wait();
    if (!status) return std::unexpected(RunError{RunError::Kind::Wait, status.error()});
    run.status = *status;
    return run;
}

}  // namespace mivora::platform
