/*
 * Probes the agents' programs for the settings view. check_claude_ready runs "claude --version"
 * through the user's login shell and returns an error text when it cannot. get_claude_cli_info and
 * inspect_agent_clis_blocking instead record every failure in the structure they return. Each
 * probe is a bounded process run whose captured output is decoded as lossy UTF-8 and trimmed
 * before it is shown.
 */
#include "agents/agent_cli_detection.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "agents/agent_cli_capture.hpp"
#include "agents/agent_profiles.hpp"
#include "core/time.hpp"
#include "core/utf8_text.hpp"
#include "platform/program_lookup.hpp"

namespace mivora {

namespace {

std::uint64_t checked_now() {
    const auto now = now_unix_ms();
    // A clock before 1970 is reported as 0 rather than wrapping to a huge unsigned value.
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

std::string trimmed_text(std::string_view bytes) { return std::string(trim_unicode_space(decode_utf8_lossy(bytes))); }

// The trimmed standard error when it holds anything, else the trimmed standard output.
std::string error_output(const ProcessOutput& output) {
    auto err = trimmed_text(output.stderr_bytes);
    return err.empty() ? trimmed_text(output.stdout_bytes) : err;
}

std::string first_line(std::string_view text) {
    // Without a newline, find returns npos and the whole text is taken.
    return std::string(trim_unicode_space(text.substr(0, text.find('\n'))));
}

std::string unanswered(std::chrono::seconds timeout) {
    return fmt::format("`claude --version` 在 {} 秒内没有结束", timeout.count());
}

}  // namespace

CliCommand login_shell_command(std::string_view line) {
    std::string shell = "bash";
    // $SHELL is used only when it is an absolute path to an executable file; anything else falls
    // back to bash.
    if (const char* configured = std::getenv("SHELL");
        configured && configured[0] == '/' && platform::is_executable_file(configured))
        shell = configured;
    return CliCommand{std::move(shell), {"-lc", std::string(line)}};
}

Unit check_claude_ready(std::chrono::seconds timeout) {
    auto run = run_process_bounded(login_shell_command("claude --version"), timeout, kCliCaptureLimit);
    // A timeout is reported as not ready, with the time-limit text. Other start failures get their
    // own prefix and the system's detail.
    if (!run && run.error().kind == platform::RunError::Kind::TimedOut)
        return fail(fmt::format("{} 详情: {}", kClaudeNotReady, unanswered(timeout)));
    if (!run) return fail_with(kClaudeCheckStartFailed, run.error().detail);
    if (run->exit_code == 0) return {};
    // A non-zero exit shows standard error, else standard output, else a fixed text.
    std::string detail = error_output(*run);
    if (detail.empty()) detail = std::string(kClaudeVersionFailedInShell);
    return fail(fmt::format("{} 详情: {}", kClaudeNotReady, detail));
}

ClaudeCliInfo get_claude_cli_info(std::chrono::seconds timeout) {
    ClaudeCliInfo info;
    info.checked_at = checked_now();
    auto path = locate_claude_cli();
    if (!path) {
        info.error = path.error();
        return info;
    }
    info.executable_path = *path;
    CliCommand command = claude_command_for_path(*path);
    command.args.emplace_back("--version");
    auto run = run_process_bounded(command, timeout, kCliCaptureLimit);
    if (!run) {
        // A timeout names the time limit instead of the run's detail.
        info.error = std::string(kClaudeVersionStartFailed) +
                     (run.error().kind == platform::RunError::Kind::TimedOut ? unanswered(timeout) : run.error().detail);
        return info;
    }
    if (run->exit_code != 0) {
        std::string detail = error_output(*run);
        info.error = detail.empty() ? std::string(kClaudeVersionFailed) : detail;
        return info;
    }
    std::string version = trimmed_text(run->stdout_bytes);
    // Exit 0 with blank output still counts as unavailable.
    if (version.empty()) {
        info.error = std::string(kClaudeVersionEmpty);
        return info;
    }
    info.available = true;
    info.version = std::move(version);
    return info;
}

std::vector<AgentCliInfo> inspect_agent_clis_blocking() {
    // Taken once, so every entry carries the same time even though the probes run one after
    // another.
    const std::uint64_t checked_at = checked_now();
    std::vector<AgentCliInfo> found;
    for (const AgentProfile& profile : agent_profiles()) {
        AgentCliInfo info{std::string(profile.id), std::string(profile.display_name), std::string(profile.executable)};
        info.checked_at = checked_at;
        auto path = locate_executable_with_where(profile.executable);
        // A program that is not found is reported as not installed, with no error.
        if (!path) {
            found.push_back(std::move(info));
            continue;
        }
        info.installed = true;
        info.executable_path = *path;
        CliCommand command = cli_command_for_path(*path);
        for (auto arg : profile.version_args) command.args.emplace_back(arg);
        auto run = run_process_with_timeout(command, kAgentVersionTimeoutSecs, kCliCaptureLimit);
        if (!run) {
            info.error = "Failed to run version command: " + run.error();
        } else {
            std::string text = trimmed_text(run->stdout_bytes);
            // Standard error is the fallback when standard output is blank. For exit 0, empty
            // stdout and stderr "tool 1.2\nmore", the version is "tool 1.2".
            if (text.empty()) text = trimmed_text(run->stderr_bytes);
            // Only the first line is kept, whether as version or as error.
            if (run->exit_code == 0 && !text.empty())
                info.version = first_line(text);
            else
                info.error = text.empty() ? std::string("The version command returned no output") : first_line(text);
        }
        found.push_back(std::move(info));
    }
    return found;
}

}  // namespace mivora
