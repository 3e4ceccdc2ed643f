#pragma once
// The project's command library: Markdown files with YAML front matter in <project>/.claude/commands.
// The folder is the only store; every call reads it again. Calls touch the disk: run them off the
// main thread. Files are written by temporary file and rename, so a reader never sees half a file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "core/json.hpp"
#include "core/json_codec.hpp"
#include "core/result.hpp"

namespace mivora {

enum class CommandShell { Default, Powershell, Cmd, Bash };
enum class CwdMode { Project, Current, Custom };

std::string_view command_shell_name(CommandShell shell);
std::optional<CommandShell> command_shell_from_name(std::string_view name);
std::string_view cwd_mode_name(CwdMode mode);
std::optional<CwdMode> cwd_mode_from_name(std::string_view name);

// A front matter mapping in key order. Removing a key moves the last entry into its place.
struct FrontMatter {
    std::vector<std::pair<YAML::Node, YAML::Node>> entries;

    const YAML::Node* find(std::string_view key) const;
    bool has(std::string_view key) const { return find(key) != nullptr; }
    void set(std::string_view key, YAML::Node value);
    void remove(std::string_view key);
};

struct CommandDocument {
    std::vector<std::string> allowed_tools;
    std::vector<std::string> tags;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> cwd_path;
    std::optional<bool> requires_confirm;
    std::optional<bool> run_in_new_session;
    std::optional<CwdMode> cwd_mode;
    std::optional<CommandShell> shell;
    FrontMatter front_matter;
    std::filesystem::path path;
    std::string body;
    std::string raw_text;
    std::int64_t updated_at = 0;
};

struct CommandInfo {
    std::string id;
    std::string name;
    std::string description;
    std::string format;
    std::vector<std::string> allowed_tools;
    bool supports_test_run = false;
    std::string template_text;
    std::string command_preview;
    std::string shell;
    std::string cwd_mode;
    std::optional<std::string> cwd_path;
    std::vector<std::string> tags;
    bool requires_confirm = true;
    bool run_in_new_session = false;
    std::string file_path;
    std::string source_dir;
    std::int64_t updated_at = 0;
};

struct CommandCatalog {
    std::vector<CommandInfo> commands;
    std::optional<std::string> workspace_dir;
};

struct CommandDetail {
    CommandInfo command;
    std::string content;
};

struct CommandDraft {
    std::string name;
    std::optional<std::string> description;
    std::string template_text;
    std::optional<std::string> shell;     // a CommandShell name
    std::optional<std::string> cwd_mode;  // a CwdMode name
    std::optional<std::string> cwd_path;
    std::optional<std::vector<std::string>> tags;
    std::optional<bool> requires_confirm;
    std::optional<bool> run_in_new_session;
};

// A draft with every value settled.
struct NormalizedDraft {
    std::string name;
    std::string description;
    std::string template_text;
    std::optional<std::string> cwd_path;
    std::vector<std::string> tags;
    bool requires_confirm = true;
    bool run_in_new_session = false;
    CwdMode cwd_mode = CwdMode::Project;
    CommandShell shell = CommandShell::Default;
};

struct CommandTestResult {
    bool success = false;
    std::optional<std::int32_t> exit_code;
    std::string stdout_text;
    std::string stderr_text;
    std::string resolved_command;
    std::string working_directory;
    std::string shell;
    std::int64_t duration_ms = 0;
};

using OptionalProjectPath = std::optional<std::string>;

// ----- the library's operations -----

// None when the project path is absent or blank; touches nothing.
std::optional<std::filesystem::path> claude_commands_dir(const OptionalProjectPath& project);
// The folder, created with its parents; "请先打开项目，再管理项目命令" without a project.
Result<std::filesystem::path> resolve_project_command_dir(const OptionalProjectPath& project);
// Parses the text of a command file (path and time are filled in by parse_command_markdown).
Result<CommandDocument> parse_command_text(std::string text);
Result<CommandDocument> parse_command_markdown(const std::filesystem::path& file);
Result<CommandDocument> find_project_command(const OptionalProjectPath& project, std::string_view id);
CommandInfo build_command_info(const CommandDocument& doc);
Result<NormalizedDraft> validate_command_draft(const CommandDraft& draft);
std::string command_file_slug(std::string_view name);
// Body words joined by single spaces; over 120 characters cut to 120 plus "...".
std::string command_preview(std::string_view body);
Result<std::string> render_command_markdown(const FrontMatter* base, const NormalizedDraft& values,
                                            const std::vector<std::string>& allowed_tools);

// ----- the IPC bodies -----
Result<CommandCatalog> list_commands(const OptionalProjectPath& project);
Result<CommandDetail> get_command_detail(std::string_view id, const OptionalProjectPath& project);
Result<CommandInfo> create_command(const CommandDraft& draft, const OptionalProjectPath& project);
Result<CommandInfo> update_command(std::string_view id, const CommandDraft& draft, const OptionalProjectPath& project);
Unit delete_command(std::string_view id, const OptionalProjectPath& project);
Result<std::string> ensure_command_store(const OptionalProjectPath& project);

// ----- the test run -----

// Output kept per stream; beyond it the rest is read and dropped and the text marked truncated.
inline constexpr std::size_t kCommandTestOutputCap = 1024 * 1024;
inline constexpr std::string_view kTruncatedMark = "\n…[输出超过 1 MiB，已截断]";

// Placeholders replaced in one pass over the template: ${projectPath}, ${projectName}, ${cwd} and
// ${homeDir}, each value single-quoted for the shell, so a value that holds a placeholder, a quote,
// "$" or ";" stays literal. Any other ${…} stays as written.
struct PlaceholderValues {
    std::string project_path;
    std::string project_name;
    std::string cwd;
    std::string home_dir;
};
std::string shell_single_quote(std::string_view value);
std::string expand_command_placeholders(std::string_view text, const PlaceholderValues& values);

// Program and arguments before the text: "default" and "powershell" the login shell ($SHELL, else
// bash) with -lc, "cmd" /bin/sh -c, "bash" bash -lc.
std::pair<std::string, std::vector<std::string>> command_shell_program(CommandShell shell);

// Runs the saved command once: its own process group, /dev/null as input, both pipes drained and
// capped, one 20 s deadline for run and output; whatever the run started ends with it.
Result<CommandTestResult> execute_command_test(const OptionalProjectPath& project, std::string_view id);

template <>
struct JsonRecord<CommandInfo> {
    static constexpr std::string_view name = "CommandInfo";
    static constexpr auto fields = std::make_tuple(
        field("id", &CommandInfo::id), field("name", &CommandInfo::name),
        field("description", &CommandInfo::description), field("format", &CommandInfo::format),
        field("allowedTools", &CommandInfo::allowed_tools), field("supportsTestRun", &CommandInfo::supports_test_run),
        field("template", &CommandInfo::template_text), field("commandPreview", &CommandInfo::command_preview),
        field("shell", &CommandInfo::shell), field("cwdMode", &CommandInfo::cwd_mode),
        field("cwdPath", &CommandInfo::cwd_path), field("tags", &CommandInfo::tags),
        field("requiresConfirm", &CommandInfo::requires_confirm),
        field("runInNewSession", &CommandInfo::run_in_new_session), field("filePath", &CommandInfo::file_path),
        field("sourceDir", &CommandInfo::source_dir), field("updatedAt", &CommandInfo::updated_at));
};

template <>
struct JsonRecord<CommandCatalog> {
    static constexpr std::string_view name = "CommandCatalog";
    static constexpr auto fields = std::make_tuple(field("commands", &CommandCatalog::commands),
                                                   field("workspaceDir", &CommandCatalog::workspace_dir));
};

template <>
struct JsonRecord<CommandDetail> {
    static constexpr std::string_view name = "CommandDetail";
    static constexpr auto fields =
        std::make_tuple(field("command", &CommandDetail::command), field("content", &CommandDetail::content));
};

template <>
struct JsonRecord<CommandDraft> {
    static constexpr std::string_view name = "CommandDraft";
    static constexpr auto fields = std::make_tuple(
        field("name", &CommandDraft::name), field("description", &CommandDraft::description),
        field("template", &CommandDraft::template_text), field("shell", &CommandDraft::shell),
        field("cwdMode", &CommandDraft::cwd_mode), field("cwdPath", &CommandDraft::cwd_path),
        field("tags", &CommandDraft::tags), field("requiresConfirm", &CommandDraft::requires_confirm),
        field("runInNewSession", &CommandDraft::run_in_new_session));
};

template <>
struct JsonRecord<CommandTestResult> {
    static constexpr std::string_view name = "CommandTestResult";
    static constexpr auto fields = std::make_tuple(
        field("success", &CommandTestResult::success), field("exitCode", &CommandTestResult::exit_code),
        field("stdout", &CommandTestResult::stdout_text), field("stderr", &CommandTestResult::stderr_text),
        field("resolvedCommand", &CommandTestResult::resolved_command),
        field("workingDirectory", &CommandTestResult::working_directory), field("shell", &CommandTestResult::shell),
        field("durationMs", &CommandTestResult::duration_ms));
};

}  // namespace mivora
