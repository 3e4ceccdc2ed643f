/*
 * Runs one stored project command once as a test and reports how it went. It looks the command up,
 * picks a working directory from its cwd mode, and replaces the ${...} placeholders with
 * single-quoted shell words. It then passes the whole text to a shell chosen from the command's
 * shell setting. The run goes through platform::run_captured with a 20-second deadline and an
 * output cap. Each run failure becomes an error text; otherwise the exit code, the decoded output,
 * the resolved command, the directory, the shell name and the elapsed time come back together.
 */
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "agents/agent_config/agent_config_files.hpp"
#include "core/paths.hpp"
#include "core/project_paths.hpp"
#include "core/utf8_text.hpp"
#include "features/quick_commands/command_library.hpp"
#include "platform/process.hpp"

namespace mivora {

namespace fs = std::filesystem;

namespace {

// Passed as RunLimits::timeout. A run that lasts longer ends as the TimedOut error, not as a
// result.
constexpr auto kTestRunDeadline = std::chrono::seconds(20);

// Invalid UTF-8 is replaced, not rejected. The mark is appended after trimming, so a truncated
// stream that trims to nothing still shows it.
std::string decoded_trimmed(const std::string& bytes, bool truncated) {
    auto text = std::string(trim_unicode_space(decode_utf8_lossy(bytes)));
    if (truncated) text += kTruncatedMark;
    return text;
}

}  // namespace

// Makes the value one literal POSIX shell word. Each embedded quote becomes '\'' (close, escaped
// quote, reopen): it's becomes 'it'\''s', and an empty value becomes ''.
std::string shell_single_quote(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

// At each '$' the four names are tried in order. A match is replaced by its quoted value and
// skipped whole, so substituted text is never rescanned. An unknown ${...} or a lone '$' is copied
// unchanged. Example: with project_name "a b", "echo ${projectName}" becomes "echo 'a b'".
std::string expand_command_placeholders(std::string_view text, const PlaceholderValues& values) {
    const std::pair<std::string_view, const std::string*> table[] = {
        {"${projectPath}", &values.project_path},
        {"${projectName}", &values.project_name},
        {"${cwd}", &values.cwd},
        {"${homeDir}", &values.home_dir},
    };
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        bool replaced = false;
        if (text[i] == '$') {
            for (const auto& [name, value] : table) {
                if (text.substr(i, name.size()) == name) {
                    out += shell_single_quote(*value);
                    i += name.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

// Returns the program and the flag that goes before the command text. Default and Powershell both
// use $SHELL with -lc, or bash when it is unset or empty. Cmd runs /bin/sh -c, which is not a
// login shell.
std::pair<std::string, std::vector<std::string>> command_shell_program(CommandShell shell) {
    switch (shell) {
        case CommandShell::Cmd: return {"/bin/sh", {"-c"}};
        case CommandShell::Bash: return {"bash", {"-lc"}};
        case CommandShell::Default:
        case CommandShell::Powershell: {
            const char* login = std::getenv("SHELL");
            std::string program = (login && *login) ? login : "bash";
            return {program, {"-lc"}};
        }
    }
    return {"bash", {"-lc"}};
}

Result<CommandTestResult> execute_command_test(const OptionalProjectPath& project, std::string_view id) {
    auto doc = find_project_command(project, id);
    if (!doc) return fail(doc.error());
    const fs::path project_dir = canonicalize_simplified(fs::path(*project));

    fs::path cwd;
    switch (doc->cwd_mode.value_or(CwdMode::Project)) {
        case CwdMode::Project: cwd = project_dir; break;
        case CwdMode::Current: {
            std::error_code ec;
            cwd = fs::current_path(ec);
            if (ec) return fail(ec.message());
            break;
        }
        case CwdMode::Custom:
            // Only the presence of the custom directory is checked here; its path is simplified
            // but not required to exist.
            if (!doc->cwd_path) return fail("未设置自定义工作目录");
            cwd = canonicalize_simplified(fs::path(*doc->cwd_path));
            break;
    }

    PlaceholderValues values;
    values.project_path = display_path(project_dir);
    auto last = project_dir.filename().string();
    // A folder name that is not valid UTF-8 leaves ${projectName} empty, so it expands to ''.
    values.project_name = find_utf8_error(last) ? "" : last;
    values.cwd = display_path(cwd);
    if (auto home = home_dir()) values.home_dir = display_path_owned(*home);
    auto resolved = expand_command_placeholders(doc->body, values);

    const auto shell = doc->shell.value_or(CommandShell::Default);
    auto [program, args] = command_shell_program(shell);
    // The whole resolved text is the one argument after -c or -lc, so the shell parses it.
    args.push_back(resolved);

    platform::SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.cwd = cwd;
    // With a null stdin, a command that reads input gets end of file instead of waiting until the
    // deadline.
    options.stdin_mode = platform::Stdio::Null;
    platform::RunLimits limits;
    limits.timeout = kTestRunDeadline;
    limits.max_output_bytes = kCommandTestOutputCap;

    const auto started = std::chrono::steady_clock::now();
    auto run = platform::run_captured(options, limits);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (!run) {
        switch (run.error().kind) {
            case platform::RunError::Kind::Start: return fail("启动命令失败: " + run.error().detail);
            case platform::RunError::Kind::Wait: return fail("等待命令进程失败: " + run.error().detail);
            case platform::RunError::Kind::Read: return fail("读取命令输出失败: " + run.error().detail);
            // A timed-out run returns only this error; output captured before the deadline is
            // dropped.
            case platform::RunError::Kind::TimedOut: return fail("命令测试运行超时");
        }
    }
    CommandTestResult result;
    // A run ended by a signal reports the shell's convention, 128 + the signal.
    const std::int32_t code = run->status.signal ? 128 + run->status.signal : run->status.code;
    result.exit_code = code;
    // Success is judged after the signal mapping, so a killed run (signal 9 gives 137) never
    // counts as success.
    result.success = code == 0;
    result.stdout_text = decoded_trimmed(run->stdout_bytes, run->stdout_truncated);
    result.stderr_text = decoded_trimmed(run->stderr_bytes, run->stderr_truncated);
    result.resolved_command = std::move(resolved);
    result.working_directory = display_path_owned(cwd);
    result.shell = std::string(command_shell_name(shell));
    result.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return result;
}

}  // namespace mivora
