/*
 * Ends lingering processes of the current user that the /proc entries show to be Claude or this
 * program. One path ends the processes of a single session, found by its `--session-id` argument.
 * The other ends stale ones, whose MIVORA_SESSION_ID names a session the `PtyManager` no longer
 * has active. `list_agent_processes` gathers the entries and the predicates choose targets.
 * `end_processes` then sends SIGTERM through pidfds, waits out the grace period and sends SIGKILL
 * to the rest. The two IPC commands run this work through `TaskRuntime::run_blocking`.
 */
#include "terminal/session_process_cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agents/hook_ingest/hook_ingest_server.hpp"
#include "core/task_runtime.hpp"
#include "platform/process.hpp"
#include "terminal/pty_manager.hpp"

namespace mivora {

namespace {

// Markers match as substrings of the lower-cased, space-joined arguments. The stale list also
// accepts "mivora".
constexpr std::string_view kClaudeMarkers[] = {"claude", "@anthropic-ai", "claude-code"};
constexpr std::string_view kStaleMarkers[] = {"claude", "@anthropic-ai", "claude-code", "mivora"};
// The '=' is part of the prefix, so a longer variable name that starts the same way does not
// match.
constexpr std::string_view kSessionVariable = "MIVORA_SESSION_ID=";

// Empty when the process has gone meanwhile (or the file cannot be read).
std::string read_small_file(const std::string& path) {
    return platform::read_proc_file(path).value_or(std::string());
}

// A trailing NUL adds no empty part, but two NULs in a row do. "a\0b\0" gives {"a","b"}, "a\0\0b"
// gives {"a","","b"}, and empty text gives none.
std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The arguments joined by spaces, lower-cased (ASCII), as the markers are compared with them.
std::string lowered_command_line(const AgentProcessEntry& entry) {
    std::string joined;
    for (const auto& arg : entry.args) {
        if (!joined.empty()) joined.push_back(' ');
        joined += arg;
    }
    return lower_ascii(std::move(joined));
}

template <std::size_t N>
bool names_any(const AgentProcessEntry& entry, const std::string_view (&markers)[N]) {
    const std::string lowered = lowered_command_line(entry);
    return std::any_of(std::begin(markers), std::end(markers),
                       [&](std::string_view marker) { return lowered.find(marker) != std::string::npos; });
}

// The first matching entry wins. "MIVORA_SESSION_ID=" with no value yields an empty string, not
// nullopt.
std::optional<std::string> session_of_environment(const std::string& environ_text) {
    for (auto& entry : split_nul(environ_text))
        if (entry.starts_with(kSessionVariable)) return entry.substr(kSessionVariable.size());
    return std::nullopt;
}

// Raw system calls; both give -1 or false on failure.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
bool pidfd_signal(int pidfd, int sig) { return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; }

// SIGTERM to each process that still runs what was matched, then SIGKILL to those still running
// after the grace period. A pidfd names its process even once its number is reused, and becomes
// readable when it has ended.
void end_processes(const std::vector<const AgentProcessEntry*>& entries, const ProcessEndOptions& options) {
    std::vector<platform::UniqueFd> running;
    for (const AgentProcessEntry* entry : entries) {
        // Each entry is skipped when `platform::may_signal_process` refuses it, when no pidfd
        // opens, or when the command line no longer matches.
        if (!platform::may_signal_process(entry->pid)) continue;
        platform::UniqueFd pidfd(pidfd_open(entry->pid));
        if (!pidfd) continue;
        // The pidfd is opened before this check, so if the pid was reused, the command line read
        // here belongs to the process the pidfd names. That process is then skipped instead of
        // being signalled.
        if (split_nul(read_small_file("/proc/" + std::to_string(entry->pid) + "/cmdline")) != entry->args) continue;
        // Only processes that took SIGTERM are waited on.
        if (pidfd_signal(pidfd.get(), SIGTERM)) running.push_back(std::move(pidfd));
    }
    // Each pass polls the remaining pidfds and drops those that are readable, hung up or in error.
    // The wait ends when none remain, on a timeout, at the deadline, or on a poll failure other
    // than EINTR. After EINTR the revents stay 0, so every pidfd is kept.
    const auto deadline = std::chrono::steady_clock::now() + options.grace;
    while (!running.empty()) {
        std::vector<pollfd> fds;
        for (const auto& fd : running) fds.push_back(pollfd{fd.get(), POLLIN, 0});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Negative time left becomes 0, so the poll returns at once.
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready < 0 && errno != EINTR) break;
        std::vector<platform::UniqueFd> still;
        for (std::size_t i = 0; i < running.size(); ++i)
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) still.push_back(std::move(running[i]));
        running = std::move(still);
        if (ready == 0 || std::chrono::steady_clock::now() >= deadline) break;
    }
    for (const auto& fd : running) pidfd_signal(fd.get(), SIGKILL);
}

}  // namespace

// Only all-digit names (pids) are considered, owned by the caller's real user id, with comm "node"
// or "claude". comm's trailing newline is stripped first. An entry whose command line reads empty
// is dropped.
Result<std::vector<AgentProcessEntry>> list_agent_processes(const std::string& proc_root) {
    std::vector<AgentProcessEntry> entries;
    DIR* dir = ::opendir(proc_root.c_str());
    if (dir == nullptr) return fail(platform::os_error_text(errno));
    const uid_t self = ::getuid();
    while (dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        const std::string base = proc_root + "/" + name;
        struct stat st {};
        if (::stat(base.c_str(), &st) != 0 || st.st_uid != self) continue;
        std::string comm = read_small_file(base + "/comm");
        while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
        if (comm != "node" && comm != "claude") continue;
        AgentProcessEntry entry;
        entry.pid = static_cast<pid_t>(std::stol(name));
        entry.args = split_nul(read_small_file(base + "/cmdline"));
        entry.session_id = session_of_environment(read_small_file(base + "/environ"));
        if (!entry.args.empty()) entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    return entries;
}

bool is_claude_process_of_session(const AgentProcessEntry& entry, std::string_view session_id) {
    // An empty id matches nothing. The id must equal the argument after "--session-id" or the text
    // after "--session-id=", whose length is 13.
    if (session_id.empty() || !names_any(entry, kClaudeMarkers)) return false;
    for (std::size_t i = 0; i < entry.args.size(); ++i) {
        const std::string& arg = entry.args[i];
        if (arg == "--session-id" && i + 1 < entry.args.size() && entry.args[i + 1] == session_id) return true;
        if (arg.starts_with("--session-id=") && std::string_view(arg).substr(13) == session_id) return true;
    }
    return false;
}

bool is_stale_agent_process(const AgentProcessEntry& entry, const std::function<bool(std::string_view)>& is_live) {
    // It needs a valid session id in the environment, a marker in the command line, and `is_live`
    // to report the session ended.
    if (!entry.session_id || !is_valid_session_id(*entry.session_id)) return false;
    return names_any(entry, kStaleMarkers) && !is_live(*entry.session_id);
}

void end_claude_session_processes(std::string_view session_id, const ProcessEndOptions& options) {
    auto entries = list_agent_processes();
    // A failed listing is ignored here. Targets point into `entries`, which lives until
    // `end_processes` returns.
    if (!entries) return;
    std::vector<const AgentProcessEntry*> targets;
    for (const auto& entry : *entries)
        if ((!options.in_scope || options.in_scope(entry.pid)) && is_claude_process_of_session(entry, session_id))
            targets.push_back(&entry);
    end_processes(targets, options);
}

Unit end_stale_session_processes(const std::function<bool(std::string_view)>& is_live,
                                 const ProcessEndOptions& options) {
    auto entries = list_agent_processes();
    // Unlike the session path, a failed listing is reported as `kProcessListFailed`.
    if (!entries) return fail_with(kProcessListFailed, entries.error());
    std::vector<const AgentProcessEntry*> targets;
    for (const auto& entry : *entries)
        if ((!options.in_scope || options.in_scope(entry.pid)) && is_stale_agent_process(entry, is_live))
            targets.push_back(&entry);
    end_processes(targets, options);
    return {};
}

Unit cleanup_session_process(std::string session_id, PtyManager& manager) {
    // Only a well-formed id is looked for: an empty or partial one would match other sessions.
    if (!is_valid_session_id(session_id) || manager.is_session_active(session_id)) return {};
    return TaskRuntime::shared().run_blocking<void>("cleanup_session_process", [&session_id]() -> Unit {
        end_claude_session_processes(session_id);
        return {};
    });
}

Unit cleanup_stale_sessions(PtyManager& manager) {
    // Each session is looked up only for the moment of its check, never while processes are ended.
    return TaskRuntime::shared().run_blocking<void>("cleanup_stale_sessions", [&manager] {
        // `is_live` asks the manager once per candidate process.
        return end_stale_session_processes(
            [&manager](std::string_view id) { return manager.is_session_active(std::string(id)); });
    });
}

void register_session_process_cleanup_commands(ipc::CommandTable& t) {
    using namespace ipc;
    // Both walk /proc and wait up to a second for the processes they end.
    t.async("cleanup_stale_sessions", cleanup_stale_sessions, state<PtyManager>("manager"));
    t.async("cleanup_session_process", cleanup_session_process, arg<std::string>("sessionId"),
            state<PtyManager>("manager"));
}

}  // namespace mivora
