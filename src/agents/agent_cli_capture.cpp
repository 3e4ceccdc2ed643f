/*
 * Runs an agent's program with piped standard streams and returns its captured output, and
 * condenses a failed run's output into one line. Each output stream is drained by its own thread
 * into a size-capped CliCaptureBuffer, and an optional writer thread feeds standard input. All
 * three report completion, truncation or errors as events on one CliCaptureChannel.
 * run_cli_captured polls the child's exit status and that channel until it has the exit status and
 * all three finish events, or gives up on the first error, truncation or deadline.
 * summarize_cli_output then picks the last error lines, or the last lines, of the output, removes
 * terminal escape sequences and control characters, and bounds the length.
 */
#include "agents/agent_cli_capture.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>
#include <vector>

#include "core/utf8_text.hpp"

namespace mivora {

namespace {

// Size of each read from a pipe; the capture thread reuses one buffer of this size for the whole
// run.
constexpr std::size_t kReadChunk = 8192;
// summarize_cli_output looks only at this many trailing characters, counted before escape
// sequences are removed, so long output costs a bounded scan.
constexpr std::size_t kSummaryWindowChars = 8192;
// Upper bound on a summary in characters, the trailing ellipsis included.
constexpr std::size_t kSummaryMaxChars = 600;
// At most this many of the chosen lines are joined into a summary.
constexpr std::size_t kSummaryLines = 3;

// Starts `body` on a thread of its own named `name` (at most 15 bytes reach the system).
template <class Body>
Result<std::thread> start_named_thread(const char* name, Body body) {
    try {
        // The name pointer is read on the new thread, so it must outlive the thread's start; both
        // callers pass string literals. The cut to 15 bytes is there because Linux refuses a
        // thread name of 16 bytes or more once the terminator is counted.
        return std::thread([name, body = std::move(body)]() mutable {
            ::pthread_setname_np(::pthread_self(), std::string(name).substr(0, 15).c_str());
            body();
        });
    } catch (const std::system_error& ex) {
        // std::thread throws system_error when the system cannot start a thread; this turns that
        // into a failure the caller can abandon the run on.
        return fail(ex.what());
    }
}

// The byte offset where the last `count` characters of the valid UTF-8 `text` begin.
std::size_t tail_offset(std::string_view text, std::size_t count) {
    // Counts lead bytes from the end, since each non-continuation byte starts one character. For
    // "aéb" (61 C3 A9 62) and count 2, the scan sees 62 (1), skips A9, sees C3 (2) and returns 1.
    std::size_t seen = 0;
    std::size_t i = text.size();
    while (i > 0) {
        --i;
        if (!is_utf8_continuation(static_cast<unsigned char>(text[i])) && ++seen == count) return i;
    }
    // With fewer than count characters, the whole text is the tail.
    return 0;
}

// The length in bytes of the first `count` characters of the valid UTF-8 `text`.
std::size_t head_bytes(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    // Returns the offset of the character at index count, which is where the first count
    // characters end. For "aéb" the lead bytes sit at 0, 1 and 3, so count 2 gives 3. A count at
    // or above the number of characters gives the whole length.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!is_utf8_continuation(static_cast<unsigned char>(text[i])) && seen++ == count) return i;
    return text.size();
}

// Characters are counted as lead bytes, which is exact for valid UTF-8; the summary code passes
// text it has already made valid.
std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return !is_utf8_continuation(static_cast<unsigned char>(c)); }));
}

// Removes the control sequences ESC "[" parameters* intermediates* final. The three byte classes do
// not overlap, so a greedy scan finds exactly what the expression \x1b\[[0-?]*[ -/]*[@-~] matches.
std::string strip_ansi_sequences(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Only the two-byte introducer ESC "[" is recognised; a lone ESC and other escape forms
        // are copied through.
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < text.size() && text[j] >= 0x30 && text[j] <= 0x3F) ++j;
            while (j < text.size() && text[j] >= 0x20 && text[j] <= 0x2F) ++j;
            // Without a final byte nothing is removed: the ESC is copied and scanning resumes at
            // the "[", so output cut in the middle of a sequence keeps its tail. For ESC [ 3 1 m
            // followed by "red", j stops on "m" and only "red" remains.
            if (j < text.size() && text[j] >= 0x40 && text[j] <= 0x7E) {
                i = j + 1;
                continue;
            }
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

// Drops U+0000–U+001F and U+007F–U+009F (in UTF-8, C2 80 to C2 9F).
std::string drop_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Newlines and tabs are dropped too, so the result is one run of text.
        if (c < 0x20 || c == 0x7F) continue;
        // U+0080–U+009F are exactly the characters whose UTF-8 form is C2 followed by 80–9F. Both
        // bytes are skipped together so no stray continuation byte is left behind.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                ++i;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace

// ---- buffer and channel ----------------------------------------------------------------------------

Result<bool> CliCaptureBuffer::append(std::string_view chunk) {
    std::lock_guard lock(mutex_);
    // After a failed allocation every later append fails, which ends the capture thread with an
    // error.
    if (unusable_) return fail(std::string(kCaptureLockUnavailable));
    // The min keeps room at zero rather than wrapping if the string ever held more than the limit.
    const std::size_t room = kCliCaptureLimit - std::min(bytes_.size(), kCliCaptureLimit);
    // Bytes past the limit are dropped, not stored. The thread has still read them, so the child's
    // pipe keeps draining.
    const std::size_t kept = std::min(chunk.size(), room);
    try {
        bytes_.append(chunk.data(), kept);
    } catch (const std::bad_alloc&) {
        // The partial contents are discarded, so snapshot returns nothing rather than part of the
        // stream.
        unusable_ = true;
        bytes_.clear();
        return fail(std::string(kCaptureLockUnavailable));
    }
    // True only when the whole chunk fit. A chunk arriving once the buffer is full returns false
    // and keeps nothing.
    return kept == chunk.size();
}

std::string CliCaptureBuffer::snapshot() const {
    std::lock_guard lock(mutex_);
    if (unusable_) return {};
    // Returns a copy taken under the lock, so a capture thread may keep appending while the caller
    // reads.
    return bytes_;
}

void CliCaptureChannel::send(CliCaptureEvent event) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Notifying after the lock is released means the woken receiver does not immediately block on
    // the mutex.
    ready_.notify_one();
}

std::optional<CliCaptureEvent> CliCaptureChannel::receive_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups and takes an event sent before the wait began
    // at once. A false result means the limit passed with the queue still empty.
    if (!ready_.wait_for(lock, limit, [&] { return !events_.empty(); })) return std::nullopt;
    CliCaptureEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
}

std::string read_captured_output(const CliCaptureBuffer& buffer) { return buffer.snapshot(); }

// ---- threads ---------------------------------------------------------------------------------------

Result<std::thread> spawn_cli_output_capture(platform::UniqueFd pipe, std::shared_ptr<CliCaptureBuffer> buffer,
                                             std::shared_ptr<CliCaptureChannel> channel, CliStream stream) {
    // The lambda owns the pipe and shares buffer and channel, so a detached thread keeps both
    // alive after run_cli_captured has returned.
    return start_named_thread("agent-text-output", [pipe = std::move(pipe), buffer = std::move(buffer),
                                                    channel = std::move(channel), stream]() mutable {
        std::optional<std::string> error;
        bool told_truncated = false;
        std::vector<char> chunk(kReadChunk);
        while (true) {
            // Reads go on past the capture limit until end of output, so a child that writes a lot
            // never blocks on a full pipe.
            const ssize_t n = ::read(pipe.get(), chunk.data(), chunk.size());
            // A read interrupted by a signal is retried rather than taken as the end.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = platform::os_error_text(errno);
                break;
            }
            if (n == 0) break;
            // An unusable buffer ends the loop with its error, which the finish event below then
            // carries.
            auto whole = buffer->append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
            if (!whole) {
                error = whole.error();
                break;
            }
            // Truncation is reported once per stream, however many later chunks are dropped.
            if (!*whole && !told_truncated) {
                told_truncated = true;
                channel->send({CliCaptureEvent::Kind::OutputTruncated, std::nullopt});
            }
        }
        // The read end is closed before the finish event is sent, so once the caller sees that
        // event this thread holds no descriptor.
        pipe.reset();
        // Each exit from the loop, whether an error or end of output, sends exactly one finish
        // event for this stream.
        channel->send({stream == CliStream::Stdout ? CliCaptureEvent::Kind::StdoutFinished
                                                   : CliCaptureEvent::Kind::StderrFinished,
                       std::move(error)});
    });
}

Result<std::thread> spawn_cli_input_writer(std::optional<platform::UniqueFd> pipe, std::string input,
                                           std::shared_ptr<CliCaptureChannel> channel) {
    return start_named_thread("agent-text-input", [pipe = std::move(pipe), input = std::move(input),
                                                   channel = std::move(channel)]() mutable {
        std::optional<std::string> error;
        // A missing or empty descriptor still produces an InputWritten event, with an error, so
        // the caller does not wait for it in vain.
        if (!pipe || !*pipe) {
            error = std::string(kCliInputPipeUnavailable);
        } else {
            std::string_view rest = input;
            while (!rest.empty()) {
                // Partial writes are normal on a pipe, so the loop advances past what was written
                // until nothing is left.
                const ssize_t n = platform::write_without_sigpipe(pipe->get(), rest.data(), rest.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    error = platform::os_error_text(errno);
                    break;
                }
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            // Closing standard input gives the child end of input, which a program reading all of
            // its input needs before it can finish.
            pipe->reset();
        }
        // Sent once, after the pipe is closed. A write error stops the writing early and is
        // carried here.
        channel->send({CliCaptureEvent::Kind::InputWritten, std::move(error)});
    });
}

// ---- the caller's side -----------------------------------------------------------------------------

std::expected<CliRunOutput, CliCaptureFailure> run_cli_captured(const CliCommand& command,
                                                                 std::optional<std::string> input,
                                                                 std::chrono::milliseconds deadline) {
    using Failure = CliCaptureFailure;
    // The deadline is measured from before the spawn, so starting the process counts against it.
    const auto until = std::chrono::steady_clock::now() + deadline;
    platform::SpawnOptions options;
    options.program = command.program;
    options.args = command.args;
    // Without input the child's standard input is the null device, so nothing can block on it.
    options.stdin_mode = input ? platform::Stdio::Pipe : platform::Stdio::Null;
    auto spawned = platform::spawn_process(options);
    if (!spawned) return std::unexpected(Failure{Failure::Kind::Start, spawned.error()});
    platform::ChildProcess& child = spawned->child;

    auto channel = std::make_shared<CliCaptureChannel>();
    auto out = std::make_shared<CliCaptureBuffer>();
    auto err = std::make_shared<CliCaptureBuffer>();
    // Every return after the first thread starts either joins or detaches all of these, because
    // destroying a joinable std::thread terminates the program.
    std::vector<std::thread> threads;
    // Threads still reading when the run is abandoned are left to finish on their own: a
    // descendant that escaped the kill may hold their pipe open. They share what they touch.
    auto abandon = [&](Failure failure) -> std::expected<CliRunOutput, CliCaptureFailure> {
        // The tree is killed first, so the capture threads reach end of output unless an escaped
        // descendant keeps a pipe open.
        kill_process_tree(child);
        wait_for_exit_briefly(child);
        for (auto& t : threads) t.detach();
        return std::unexpected(std::move(failure));
    };

    auto out_thread = spawn_cli_output_capture(std::move(spawned->stdout_pipe), out, channel, CliStream::Stdout);
    // If a later thread fails to start, abandon detaches the ones already pushed.
    if (!out_thread) return abandon({Failure::Kind::Start, out_thread.error()});
    threads.push_back(std::move(*out_thread));
    auto err_thread = spawn_cli_output_capture(std::move(spawned->stderr_pipe), err, channel, CliStream::Stderr);
    if (!err_thread) return abandon({Failure::Kind::Start, err_thread.error()});
    threads.push_back(std::move(*err_thread));
    if (input) {
        auto writer = spawn_cli_input_writer(std::move(spawned->stdin_pipe), std::move(*input), channel);
        if (!writer) return abandon({Failure::Kind::Start, writer.error()});
        threads.push_back(std::move(*writer));
    } else {
        // With no input there is no writer thread, so its completion is posted here to satisfy the
        // three-event wait below.
        channel->send({CliCaptureEvent::Kind::InputWritten, std::nullopt});
    }

    bool stdout_done = false, stderr_done = false, input_done = false;
    while (true) {
        // Polled on every turn because the child's exit is not an event on the channel.
        auto status = child.try_wait();
        if (!status) return abandon({Failure::Kind::Capture, status.error()});
        // Success needs both the exit status and all three finish events. Each thread has already
        // sent its last event, so the joins only wait for the threads to return.
        if (*status && stdout_done && stderr_done && input_done) {
            for (auto& t : threads) t.join();
            // A buffer left unusable yields empty bytes here, not a failure.
            return CliRunOutput{read_captured_output(*out), read_captured_output(*err), (*status)->exit_code()};
        }
        const auto now = std::chrono::steady_clock::now();
        // The success check comes first, so a run that completed by this turn is returned even
        // when the deadline has just passed.
        if (now >= until) return abandon({Failure::Kind::TimedOut, {}});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        // Waits at most 20 ms so the exit status is rechecked regularly, and near the end only
        // what remains. With 50 ms left it waits 20 ms; with 7 ms left it waits 7 ms, and the next
        // turn reaches the deadline.
        auto event = channel->receive_for(std::min(left, std::chrono::milliseconds(20)));
        if (!event) continue;
        // A thread's read or write error abandons the run, whatever the event's kind.
        if (event->error) return abandon({Failure::Kind::Capture, *event->error});
        switch (event->kind) {
            case CliCaptureEvent::Kind::StdoutFinished: stdout_done = true; break;
            case CliCaptureEvent::Kind::StderrFinished: stderr_done = true; break;
            case CliCaptureEvent::Kind::InputWritten: input_done = true; break;
            // Output beyond kCliCaptureLimit on either stream abandons the run at once instead of
            // returning partial output.
            case CliCaptureEvent::Kind::OutputTruncated: return abandon({Failure::Kind::Truncated, {}});
        }
    }
}

// ---- summaries -------------------------------------------------------------------------------------

bool is_cli_error_line(std::string_view line) {
    auto starts = [&](std::string_view prefix) {
        if (line.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            char c = line[i];
            // Only ASCII letters are lower-cased and the prefixes are lower case, so "ERROR:",
            // "Fatal:" and "Error x" match while "errors:" does not.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != prefix[i]) return false;
        }
        return true;
    };
    // The line is not trimmed here; summarize_cli_output passes lines it has already trimmed.
    return starts("error:") || starts("fatal:") || starts("error ");
}

std::optional<std::string> summarize_cli_output(std::string_view raw) {
    std::string valid;
    // Invalid UTF-8 is replaced first so the character-counting helpers below work on valid text.
    if (find_utf8_error(raw)) {
        valid = decode_utf8_lossy(raw);
        raw = valid;
    }
    // The window is cut in characters before escape sequences are removed, so a sequence split at
    // the window's start stays as plain text.
    const std::string text = strip_ansi_sequences(raw.substr(tail_offset(raw, kSummaryWindowChars)));

    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        auto line = trim_unicode_space(rest.substr(0, end));
        // Lines that are empty after trimming are skipped, so blank lines never count toward the
        // last three.
        if (!line.empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    std::vector<std::string_view> errors;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(errors), is_cli_error_line);
    // Error lines, when there are any, replace the whole set, so a failure message wins over later
    // progress output.
    const auto& pool = errors.empty() ? lines : errors;

    std::vector<std::string_view> taken;
    // Takes the last three lines of the pool and drops any that repeat an earlier one of those
    // three. For lines "a", "error: x", "b" and "fatal: y", the pool is the two error lines and
    // the summary reads "error: x fatal: y".
    for (std::size_t i = pool.size() - std::min(pool.size(), kSummaryLines); i < pool.size(); ++i)
        if (std::find(taken.begin(), taken.end(), pool[i]) == taken.end()) taken.push_back(pool[i]);
    std::string joined;
    for (auto line : taken) {
        if (!joined.empty()) joined.push_back(' ');
        joined += line;
    }

    // Control characters are dropped after joining so none inside a line reaches the one-line
    // result. The second trim removes space they left at the ends.
    const std::string cleaned = drop_control_characters(joined);
    const std::string_view summary = trim_unicode_space(cleaned);
    if (summary.empty()) return std::nullopt;
    // Over 600 characters, the first 599 are kept and an ellipsis is added, making exactly 600.
    // The cut falls on a character boundary.
    if (char_count(summary) <= kSummaryMaxChars) return std::string(summary);
    return std::string(summary.substr(0, head_bytes(summary, kSummaryMaxChars - 1))) + "\u2026";
}

std::optional<std::string> cli_failure_detail(const CliRunOutput& output) {
    // The choice is made on the whole decoded stream, so standard output is used only when
    // standard error is blank, even if standard error's summary turns out empty.
    const std::string err = decode_utf8_lossy(output.stderr_bytes);
    if (!trim_unicode_space(err).empty()) return summarize_cli_output(err);
    return summarize_cli_output(decode_utf8_lossy(output.stdout_bytes));
}

}  // namespace mivora
