/*
 * Runs an agent program as a child with all three standard streams piped and exchanges
 * newline-ended text with it. start_agent_rpc_session spawns the child and starts two detached
 * threads. read_output_lines splits standard output into lines and queues them in a shared
 * LineChannel. collect_error_tail keeps a bounded, character-aligned ErrorTail of standard error.
 * The caller writes with write_session_line and takes lines with next_session_line, which waits in
 * slices of at most 100 ms so it notices a deadline or an exited child. Each thread holds its own
 * shared_ptr to the channel or tail, so both outlive the session while a thread still uses them.
 */
#include "agents/agent_rpc_session.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <regex>
#include <thread>

#include "agents/agent_process.hpp"
#include "core/paths.hpp"
#include "core/utf8_text.hpp"
#include "platform/process.hpp"

namespace mivora {

namespace {

// The channel of output lines: the reader thread sends, the session receives.
struct LineChannel {
    // Guards lines and closed; next_session_line locks this mutex directly so it can wait on
    // ready.
    std::mutex mutex;
    // Notified after each send and on close; a waiter must recheck the state under the mutex, as
    // next_session_line's predicate does.
    std::condition_variable ready;
    std::deque<std::string> lines;
    bool closed = false;  // the sending side is gone

    // Pushes under the lock, then notifies after the lock is released, so the woken receiver does
    // not block straight away on the mutex.
    void send(std::string line) {
        {
            std::lock_guard lock(mutex);
            lines.push_back(std::move(line));
        }
        ready.notify_one();
    }
    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        // notify_all, because closing ends the stream for every waiter, not just one.
        ready.notify_all();
    }
};

// The last kAgentErrorTailBytes of the child's error output. The collector thread appends to it
// and session_error_tail copies it, each under the mutex.
struct ErrorTail {
    mutable std::mutex mutex;
    std::string text;

    void append(std::string_view chunk) {
        std::lock_guard lock(mutex);
        text.append(chunk);
        // Example: at 100,010 bytes the cut starts at 10. If byte 10 is a continuation byte, the
        // cut moves forward to the next lead byte, so the kept text starts on a whole character
        // and may be a few bytes under the limit.
        if (text.size() > kAgentErrorTailBytes) {
            std::size_t cut = text.size() - kAgentErrorTailBytes;
            while (cut < text.size() && is_utf8_continuation(static_cast<unsigned char>(text[cut]))) ++cut;
            text.erase(0, cut);
        }
    }
};

// Restarts read when a signal interrupts it; otherwise returns the byte count, 0 at end of stream,
// or -1 with errno set.
ssize_t read_retrying(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// Runs on its own detached thread and owns the stderr descriptor. It returns at end of stream or
// on a read error, and the UniqueFd closes the pipe when it goes out of scope.
void collect_error_tail(platform::UniqueFd fd, std::shared_ptr<ErrorTail> tail) {
    char buffer[4096];
    // A character split across two reads is kept whole: its first bytes wait for the rest.
    std::string carry;
    for (;;) {
        const ssize_t n = read_retrying(fd.get(), buffer, sizeof buffer);
        if (n <= 0) {
            // Bytes that never completed a character are flushed through decode_utf8_lossy instead
            // of being dropped.
            if (!carry.empty()) tail->append(decode_utf8_lossy(carry));
            return;
        }
        carry.append(buffer, static_cast<std::size_t>(n));
        tail->append(take_utf8_text(carry));
    }
}

// Reader thread for standard output. It gathers bytes in pending and sends each complete line.
// Every exit path closes the channel through finish, so a waiting receiver learns that the stream
// ended.
void read_output_lines(platform::UniqueFd fd, std::shared_ptr<LineChannel> channel) {
    std::string pending;
    char buffer[8192];
    auto finish = [&] { channel->close(); };
    for (;;) {
        const ssize_t n = read_retrying(fd.get(), buffer, sizeof buffer);
        if (n <= 0) {
            // A last line without its "\n" still counts.
            if (n == 0 && !pending.empty() && !find_utf8_error(pending)) {
                if (pending.back() == '\r') pending.pop_back();
                channel->send(std::move(pending));
            }
            return finish();
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // Example: pending "a\r\nbc" gives the line "a" and leaves start at 3, so "bc" waits for
        // the next read.
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string line = pending.substr(start, nl - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // One invalid line ends the whole stream, not just that line; the receiver sees
            // SessionChildEnded once the queued lines are taken.
            if (find_utf8_error(line)) return finish();
            {
                // The receiving side is gone once nobody shares the channel with us.
                if (channel.use_count() == 1) return finish();
            }
            channel->send(std::move(line));
        }
        // Drops only the consumed lines; the unfinished rest stays at the front of pending.
        pending.erase(0, start);
    }
}

// Used when options.cwd is unset: the home folder if it exists as a directory, else the filesystem
// root.
std::filesystem::path default_working_folder() {
    if (auto home = home_dir(); home && std::filesystem::is_directory(*home)) return *home;
    return "/";
}

}  // namespace

// Owns the child and the write end of its input, plus this side's references to the channel and
// the tail; destroyed only through AgentRpcSessionRelease.
class AgentRpcSession {
public:
    platform::ChildProcess child;
    platform::UniqueFd input;
    std::shared_ptr<LineChannel> lines;
    std::shared_ptr<ErrorTail> tail;

    ~AgentRpcSession() {
        // Receiving end and our share of the tail first, then the child's input, then the child.
        lines.reset();
        tail.reset();
        input.reset();
        // Nothing more to end when no valid child was moved in.
        if (!child.valid()) return;
        auto ended = child.try_wait();
        // The kill is skipped only when try_wait reports that the child has already ended;
        // otherwise the whole tree gets SIGKILL and wait reaps it.
        if (ended && *ended) return;
        child.kill_tree(platform::KillOptions{SIGKILL, std::chrono::milliseconds(0)});
        (void)child.wait();
    }
};

void AgentRpcSessionRelease::operator()(AgentRpcSession* session) const { delete session; }

// Steps run in order: spawn, move the child and pipes into the session, then start the threads.
// Any early return after the child is moved in releases the session, whose destructor ends that
// child.
std::expected<AgentRpcSessionPtr, AgentRpcStartFailure> start_agent_rpc_session(
    const std::string& program, const std::vector<std::string>& args, const AgentRpcOptions& options) {
    // cli_command_for_path supplies the program and any leading arguments; the caller's args are
    // appended after them.
    CliCommand command = cli_command_for_path(program);
    command.args.insert(command.args.end(), args.begin(), args.end());

    platform::SpawnOptions spawn;
    spawn.program = command.program;
    spawn.args = command.args;
    spawn.cwd = options.cwd ? *options.cwd : default_working_folder();
    spawn.stdin_mode = platform::Stdio::Pipe;
    spawn.stdout_mode = platform::Stdio::Pipe;
    spawn.stderr_mode = platform::Stdio::Pipe;
    auto spawned = platform::spawn_process(spawn);
    if (!spawned) return std::unexpected(AgentRpcStartFailure{AgentRpcStartFailure::Kind::Start, spawned.error()});

    AgentRpcSessionPtr session(new AgentRpcSession);
    session->child = std::move(spawned->child);
    session->input = std::move(spawned->stdin_pipe);
    // This check and the next come after the session owns the child, so failing here also ends the
    // child.
    if (!session->input) return std::unexpected(AgentRpcStartFailure{AgentRpcStartFailure::Kind::Stdin, {}});
    if (!spawned->stdout_pipe) return std::unexpected(AgentRpcStartFailure{AgentRpcStartFailure::Kind::Stdout, {}});
    session->lines = std::make_shared<LineChannel>();
    session->tail = std::make_shared<ErrorTail>();
    try {
        // Standard error is optional: without a pipe no collector runs and the tail stays empty.
        if (spawned->stderr_pipe)
            std::thread(collect_error_tail, std::move(spawned->stderr_pipe), session->tail).detach();
        // The thread gets its own copy of the channel pointer; once the session drops its copy,
        // use_count falls to 1 and the reader stops at its next complete line.
        std::thread(read_output_lines, std::move(spawned->stdout_pipe), session->lines).detach();
    } catch (const std::system_error& ex) {
        // Out of threads: the session ends here (the child with it) and the reader reports it.
        return std::unexpected(AgentRpcStartFailure{AgentRpcStartFailure::Kind::Start, ex.what()});
    }
    return session;
}

// Loops over partial writes until the whole line and its newline are sent; EINTR retries, and any
// other error returns the system's text.
Unit write_session_line(AgentRpcSession& session, std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n =
            platform::write_without_sigpipe(session.input.get(), line.data() + written, line.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(platform::os_error_text(errno));
        }
        written += static_cast<std::size_t>(n);
    }
    return {};
}

// The deadline is checked before each wait, so a deadline that has already passed returns before
// any queued line is taken.
SessionLine next_session_line(AgentRpcSession& session, std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    for (;;) {
        const auto now = steady_clock::now();
        if (now >= deadline) return SessionDeadlinePassed{};
        // Example: with 250 ms left, the loop waits 100, then 100, then 50 ms.
        const auto slice = std::min<steady_clock::duration>(deadline - now, milliseconds(100));
        {
            std::unique_lock lock(session.lines->mutex);
            session.lines->ready.wait_for(lock, slice,
                                          [&] { return !session.lines->lines.empty() || session.lines->closed; });
            // Queued lines are handed out before closed is honoured, so every line sent before
            // close is delivered.
            if (!session.lines->lines.empty()) {
                std::string line = std::move(session.lines->lines.front());
                session.lines->lines.pop_front();
                return line;
            }
            if (session.lines->closed) return SessionChildEnded{};
        }
        // Reached only after an empty slice; it lets an exited child end the wait even while the
        // channel is not yet closed.
        auto ended = session.child.try_wait();
        if (ended && *ended) return SessionChildEnded{};
    }
}

// Returns a copy taken under the lock, so the collector can keep appending while the caller uses
// it.
std::string session_error_tail(const AgentRpcSession& session) {
    if (!session.tail) return {};
    std::lock_guard lock(session.tail->mutex);
    return session.tail->text;
}

int session_child_pid(const AgentRpcSession& session) { return session.child.pid(); }

// Three passes, in order: Bearer values, then key-like assignments (case-insensitive; $1 keeps the
// name, the separator and any opening quote), then standalone sk- keys with at least 8 trailing
// characters. Example: token="abc123" becomes token="***".
std::string mask_bearer_tokens(std::string_view text) {
    // Static, so each pattern is compiled once; initialising a function-local static is
    // thread-safe in C++11.
    static const std::regex bearer(R"((Bearer|bearer|BEARER)\s+[A-Za-z0-9._~+/=-]+)");
    static const std::regex assignment(
        R"re((["']?(?:access_token|id_token|refresh_token|api_key|apiKey|token|OPENAI_API_KEY)["']?\s*[:=]\s*["']?)[^"'\s,;&}]+)re",
        std::regex::icase);
    static const std::regex key(R"(\bsk-[A-Za-z0-9_-]{8,})");
    std::string out = std::regex_replace(std::string(text), bearer, "$1 ***");
    out = std::regex_replace(out, assignment, "$1***");
    out = std::regex_replace(out, key, "sk-***");
    return out;
}

// Example: "warn\nfatal:  bad\t key\n" trims to the last line "fatal:  bad\t key", which collapses
// to "fatal: bad key".
std::string summarize_error_tail(std::string_view tail) {
    const std::string_view trimmed = trim_unicode_space(tail);
    if (trimmed.empty()) return {};
    std::string_view last = trimmed;
    if (auto nl = last.rfind('\n'); nl != std::string_view::npos) last = last.substr(nl + 1);
    last = trim_unicode_space(last);
    std::string collapsed;
    bool in_space = false;
    for (std::size_t i = 0; i < last.size();) {
        // A run of Unicode white space becomes one space.
        std::size_t len = 1;
        const unsigned char c = static_cast<unsigned char>(last[i]);
        if (c >= 0xC0) {
            // The lead byte sets the sequence length (0xC0 and up: two, 0xE0 and up: three, 0xF0
            // and up: four), clamped to the bytes that remain. Bytes below 0xC0, stray
            // continuation bytes included, are taken one at a time.
            len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            len = std::min(len, last.size() - i);
        }
        const std::string_view ch = last.substr(i, len);
        // A character counts as white space when trimming it leaves nothing.
        const bool space = trim_unicode_space(ch).empty();
        if (space) {
            if (!in_space) collapsed.push_back(' ');
            in_space = true;
        } else {
            collapsed.append(ch);
            in_space = false;
        }
        i += len;
    }
    // Masking runs before the cut, so the 500-character limit counts the masked text.
    std::string masked = mask_bearer_tokens(collapsed);
    // At most 500 characters.
    std::size_t count = 0, pos = 0;
    // Counts code points by skipping continuation bytes. When the text is longer, pos stops at the
    // start of the 501st character, so the cut never splits one.
    while (pos < masked.size() && count < 500) {
        ++pos;
        while (pos < masked.size() && is_utf8_continuation(static_cast<unsigned char>(masked[pos]))) ++pos;
        ++count;
    }
    if (pos < masked.size()) return masked.substr(0, pos) + "…";
    return masked;
}

// Lowercases ASCII only; other bytes pass unchanged, so UTF-8 text is not altered.
bool looks_like_html(std::string_view line) {
    std::string lower(line);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return lower.find("<!doctype html") != std::string::npos || lower.find("<html") != std::string::npos ||
           lower.find("<body") != std::string::npos;
}

}  // namespace mivora
