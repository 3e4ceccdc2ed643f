#pragma once
// Capturing what an agent's program prints while it runs outside a terminal, and boiling a failed
// run's output down to one line for the user.
//
// A captured run has up to three threads besides the caller: one per output pipe, each draining
// its pipe into a CliCaptureBuffer, and one writing the input to the child's standard input. They
// report to the caller through one CliCaptureChannel. `run_cli_captured` is the caller's side of
// that pattern; the pieces are public for callers that need their own loop.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agents/agent_process.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"

namespace mivora {

// The most a capture buffer holds of one stream; the rest is read and dropped.
inline constexpr std::size_t kCliCaptureLimit = 4'194'304;

inline constexpr std::string_view kCaptureLockUnavailable = "Output capture lock unavailable";
inline constexpr std::string_view kCliInputPipeUnavailable = "CLI input pipe unavailable";

// The outcome of a captured run.
struct CliRunOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::uint32_t exit_code = 0;
};

// The bytes of one stream, shared by its capture thread and the caller. It never holds more than
// kCliCaptureLimit bytes. A thread that fails while appending (out of memory) leaves it unusable.
class CliCaptureBuffer {
public:
    // Appends what still fits; false when bytes had to be dropped. Fails when the buffer is unusable.
    Result<bool> append(std::string_view chunk);
    // A copy of the bytes; empty when the buffer is unusable.
    std::string snapshot() const;

private:
    mutable std::mutex mutex_;
    std::string bytes_;
    bool unusable_ = false;
};

enum class CliStream { Stdout, Stderr };

struct CliCaptureEvent {
    enum class Kind { StdoutFinished, StderrFinished, InputWritten, OutputTruncated };
    Kind kind;
    std::optional<std::string> error;  // the read or write error that ended the thread
};

// Unbounded channel from the capture and writer threads to the caller (its only receiver).
class CliCaptureChannel {
public:
    void send(CliCaptureEvent event);
    // The next event, waiting at most `limit`; none when nothing came.
    std::optional<CliCaptureEvent> receive_for(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<CliCaptureEvent> events_;
};

// Starts a thread "agent-text-output" (the system keeps 15 bytes of a thread's name:
// "agent-text-outp") that drains `pipe` into `buffer` in 8 KiB reads until the end of output, keeps
// reading after the buffer is full so the child never blocks, sends OutputTruncated the first time
// bytes are dropped, closes the pipe and sends StdoutFinished or StderrFinished. The thread is
// returned joinable.
Result<std::thread> spawn_cli_output_capture(platform::UniqueFd pipe, std::shared_ptr<CliCaptureBuffer> buffer,
                                             std::shared_ptr<CliCaptureChannel> channel, CliStream stream);

// Starts a thread "agent-text-input" ("agent-text-inpu") that writes all of `input` to the child's
// standard input, closes it and sends InputWritten (with kCliInputPipeUnavailable when there is no
// pipe).
Result<std::thread> spawn_cli_input_writer(std::optional<platform::UniqueFd> pipe, std::string input,
                                           std::shared_ptr<CliCaptureChannel> channel);

// A copy of the buffer's bytes; empty when the buffer is unusable.
std::string read_captured_output(const CliCaptureBuffer& buffer);

// How a captured run was abandoned.
struct CliCaptureFailure {
    enum class Kind { Start, Capture, Truncated, TimedOut };
    Kind kind;
    std::string detail;  // the system's or the thread's text; empty for Truncated and TimedOut
};

// Runs `command` with piped standard streams, feeding it `input` (none: its input is closed at
// once), and waits for it and all three completion events within `deadline`. A start failure, a
// thread that reports an error, output beyond kCliCaptureLimit or the deadline abandon the run: its
// process tree is ended and briefly waited for.
std::expected<CliRunOutput, CliCaptureFailure> run_cli_captured(const CliCommand& command,
                                                                 std::optional<std::string> input,
                                                                 std::chrono::milliseconds deadline);

// True when the line (trimmed, not empty) reads as an error: lower-cased, it starts with "error:",
// "fatal:" or "error ".
bool is_cli_error_line(std::string_view line);

// The last lines of a program's output worth showing, as one line of at most 600 characters: its
// error lines if it has any, else its last lines; none when nothing is left.
std::optional<std::string> summarize_cli_output(std::string_view text);

// The summary of standard error when it holds more than white space, else that of standard output.
std::optional<std::string> cli_failure_detail(const CliRunOutput& output);

}  // namespace mivora
