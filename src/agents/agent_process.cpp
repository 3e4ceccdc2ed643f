/*
 * Runs helper programs through the platform process layer. Program lookup goes through
 * find_program. run_process_bounded copies a CliCommand into spawn options and run limits for
 * run_captured. run_process_with_timeout turns the runner's error kinds into fixed English texts.
 * The two child helpers do nothing for a child that is not valid.
 */
#include "agents/agent_process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "platform/program_lookup.hpp"

namespace mivora {

std::optional<std::string> locate_executable_with_where(std::string_view executable) {
    auto found = platform::find_program(executable);
    if (!found) return std::nullopt;
    return found->string();
}

// The argument list starts empty.
CliCommand cli_command_for_path(std::string_view path) { return CliCommand{std::string(path), {}}; }

CliCommand claude_command_for_path(std::string_view path) { return cli_command_for_path(path); }

Result<std::string> locate_claude_cli() {
    if (auto found = locate_executable_with_where("claude")) return *found;
    return fail(std::string(kClaudeCliMissing));
}

std::expected<ProcessOutput, platform::RunError> run_process_bounded(const CliCommand& command,
                                                                     std::chrono::milliseconds timeout,
                                                                     std::size_t max_output_bytes) {
    // Only the program and the arguments are set; every other spawn option keeps its default.
    platform::SpawnOptions options;
    options.program = command.program;
    options.args = command.args;
    platform::RunLimits limits;
    limits.timeout = timeout;
    limits.max_output_bytes = max_output_bytes;
    auto run = platform::run_captured(options, limits);
    if (!run) return std::unexpected(std::move(run.error()));
    return ProcessOutput{run->status.exit_code(), std::move(run->stdout_bytes), std::move(run->stderr_bytes)};
}

Result<ProcessOutput> run_process_with_timeout(const CliCommand& command, std::uint64_t timeout_secs,
                                               std::size_t max_output_bytes) {
    // Whole seconds, as asked; bounded so that the deadline arithmetic cannot overflow.
    auto run = run_process_bounded(command, std::chrono::seconds(std::min<std::uint64_t>(timeout_secs, 100ULL * 365 * 24 * 3600)),
                                   max_output_bytes);
    if (!run) {
        switch (run.error().kind) {
            case platform::RunError::Kind::Start: return fail_with("Failed to start process: ", run.error().detail);
            case platform::RunError::Kind::Wait:
                return fail_with("Failed while waiting for process: ", run.error().detail);
            case platform::RunError::Kind::Read: return fail_with("Failed to read process output: ", run.error().detail);
            case platform::RunError::Kind::TimedOut:
                // The message shows the seconds as asked, not the capped value.
                return fail(fmt::format("Process timed out after {} seconds", timeout_secs));
        }
    }
    return std::move(*run);
}

void kill_process_tree(platform::ChildProcess& child) {
    // A child that is not valid (nothing started) is left alone.
    if (!child.valid()) return;
    // kill_tree signals the child only while its pid is still its own, and otherwise ends only
    // what is left in its group and session.
    child.kill_tree();
}

std::optional<std::uint32_t> wait_for_exit_briefly(platform::ChildProcess& child) {
    if (!child.valid()) return std::nullopt;
    // On timeout it returns none and the child keeps running; nothing is killed here.
    auto status = child.wait_for(std::chrono::seconds(2));
    if (!status) return std::nullopt;
    return status->exit_code();
}

}  // namespace mivora
