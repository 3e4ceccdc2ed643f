/*
 * Describes the supported agent command-line programs and runs them as child processes. A fixed
 * table maps each agent id to a display name, an executable name and version arguments.
 * resolve_agent_cli turns an id into a full path through the platform program lookup. The process
 * helpers wrap platform spawning: a captured run bounded by a timeout, killing a process tree, and
 * a short wait for exit, where each platform failure kind becomes its own message.
 */
#include "commands/agent_runner/agent_cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/program_lookup.hpp"

namespace mivora {

namespace {

constexpr std::array<std::string_view, 1> kVersionArgs = {"--version"};

constexpr std::array<AgentCliDescriptor, 6> kAgentClis = {{
    {"claude", "Claude Code", "claude", kVersionArgs},
    {"codex", "Codex", "codex", kVersionArgs},
    {"antigravity", "Antigravity CLI", "agy", kVersionArgs},
    {"opencode", "OpenCode", "opencode", kVersionArgs},
    {"qoder", "Qoder CLI", "qoderclicn", kVersionArgs},
    {"pi", "Pi", "pi", kVersionArgs},
}};

// The same six ids as kAgentClis, in a different order; is_known_agent_id checks this list and
// never reads the descriptor table.
constexpr std::array<std::string_view, 6> kAgentIds = {"claude", "codex", "qoder", "antigravity", "opencode", "pi"};

}  // namespace

std::span<const AgentCliDescriptor> agent_cli_descriptors() { return kAgentClis; }

// Linear search by exact id; the returned pointer points into the static table, so it stays valid
// for the life of the program. Unknown ids give nullptr.
const AgentCliDescriptor* agent_cli_descriptor(std::string_view id) {
    for (const auto& row : kAgentClis) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

bool is_known_agent_id(std::string_view id) {
    for (auto known : kAgentIds) {
        if (known == id) return true;
    }
    return false;
}

// Returns the path the platform lookup finds for the executable name, as a string, or nullopt when
// nothing is found.
std::optional<std::string> locate_executable_with_where(std::string_view executable) {
    auto found = platform::find_program(executable);
    if (!found) return std::nullopt;
    return found->string();
}

// Two ways to fail: an id missing from the table gives an error naming the id, and a known agent
// whose executable is not found gives an error naming its display name.
Result<std::string> resolve_agent_cli(std::string_view agent_id) {
    const AgentCliDescriptor* row = agent_cli_descriptor(agent_id);
    if (row == nullptr) return fail(fmt::format("不支持的智能体: {}", agent_id));
    if (auto path = locate_executable_with_where(row->executable)) return *path;
    return fail(fmt::format("未找到 {}，请在设置中重新检查安装状态", row->display_name));
}

// The path becomes the program, with no arguments.
CliCommand cli_command_for_path(std::string_view path) { return CliCommand{std::string(path), {}}; }

Result<ProcessOutput> run_process_with_timeout(const CliCommand& command, std::uint64_t timeout_secs) {
    platform::SpawnOptions options;
    options.program = command.program;
    options.args = command.args;
    platform::RunLimits limits;
    // Whole seconds, as asked; bounded so that the deadline arithmetic cannot overflow.
    limits.timeout = std::chrono::seconds(std::min<std::uint64_t>(timeout_secs, 100ULL * 365 * 24 * 3600));
    auto run = platform::run_captured(options, limits);
    if (!run) {
        switch (run.error().kind) {
            case platform::RunError::Kind::Start: return fail_with("Failed to start process: ", run.error().detail);
            case platform::RunError::Kind::Wait:
                return fail_with("Failed while waiting for process: ", run.error().detail);
            case platform::RunError::Kind::Read: return fail_with("Failed to read process output: ", run.error().detail);
            case platform::RunError::Kind::TimedOut:
                // The message reports the timeout as requested, not the clamped value used for the
                // run.
                return fail(fmt::format("Process timed out after {} seconds", timeout_secs));
        }
    }
    // On success the exit code and both captured output streams are returned, with the byte
    // buffers moved out of the run result.
    return ProcessOutput{run->status.exit_code(), std::move(run->stdout_bytes), std::move(run->stderr_bytes)};
}

void kill_process_tree(platform::ChildProcess& child) {
    // A child that is not valid is left alone.
    if (!child.valid()) return;
    // kill_tree signals the child only while its pid is still its own, and otherwise ends only
    // what is left in its group and session.
    child.kill_tree();
}

// Waits at most two seconds; nullopt for an invalid child or when no exit status comes within that
// time.
std::optional<std::uint32_t> wait_for_exit_briefly(platform::ChildProcess& child) {
    if (!child.valid()) return std::nullopt;
    auto status = child.wait_for(std::chrono::seconds(2));
    if (!status) return std::nullopt;
    return status->exit_code();
}

}  // namespace mivora
