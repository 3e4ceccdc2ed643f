#pragma once
// Finding and running the short helper programs that the agent features start: a program on PATH,
// the command for a program's path, a bounded run that collects both outputs, and ending a child
// together with everything it started. Nothing here knows an agent; the agents' table is
// agents/agent_profiles.hpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/process.hpp"

namespace mivora {

// The first executable regular file named `executable` on PATH (absolute entries only), as a full
// path; none when there is none.
std::optional<std::string> locate_executable_with_where(std::string_view executable);

// A process command: a program and its arguments, run as an argument vector.
struct CliCommand {
    std::string program;
    std::vector<std::string> args;
    friend bool operator==(const CliCommand&, const CliCommand&) = default;
};

// The command that starts the program at `path`. Scripts run through their "#!" line, so every
// path is run directly, whatever its name ends with; the caller appends its own arguments.
CliCommand cli_command_for_path(std::string_view path);

// The command that starts Claude Code at `path` outside a terminal (the same mapping; on Linux no
// process needs a flag to stay without a console window).
CliCommand claude_command_for_path(std::string_view path);

inline constexpr std::string_view kClaudeCliMissing = "未检测到全局 Claude Code。请先确保终端可以直接执行 claude。";

// The Claude Code program on PATH, or kClaudeCliMissing.
Result<std::string> locate_claude_cli();

// The outcome of run_process_with_timeout: the exit code (128 + the signal for a child killed by a
// signal) and the complete output streams.
struct ProcessOutput {
    std::uint32_t exit_code = 0;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// Runs a short helper program to its end (standard input /dev/null, both outputs drained while it
// runs), at most `timeout_secs` seconds; the exit code is not judged here. Errors:
// "Failed to start process: {}", "Failed while waiting for process: {}",
// "Failed to read process output: {}", "Process timed out after {} seconds" (the tree is then
// killed and reaped). Each output stream keeps at most `max_output_bytes`; the rest is read and
// dropped, so the child never stalls.
Result<ProcessOutput> run_process_with_timeout(const CliCommand& command, std::uint64_t timeout_secs,
                                               std::size_t max_output_bytes = std::numeric_limits<std::size_t>::max());

// The same run for callers with error texts of their own: the failure is the runner's kind with the
// system's text.
std::expected<ProcessOutput, platform::RunError> run_process_bounded(
    const CliCommand& command, std::chrono::milliseconds timeout,
    std::size_t max_output_bytes = std::numeric_limits<std::size_t>::max());

// Ends a child and everything it started. A child that has already ended is not signalled; what it
// left behind in its process group and session is still ended.
void kill_process_tree(platform::ChildProcess& child);

// Waits at most 2 seconds for the child to end: its exit code, or none.
std::optional<std::uint32_t> wait_for_exit_briefly(platform::ChildProcess& child);

}  // namespace mivora
