#pragma once
// Claude Code's own settings files, CLAUDE.md instruction files, and the effort level and theme
// kept in the settings. Every call reads the files afresh and touches the disk: run it off the
// main thread. Claude Code may change the same files at any time; writes go through
// tool_file_write.hpp (only on change, by temporary file and rename, mode and links kept).
//
// Settings files: user = settings.json in Claude's configuration folder; workspace =
// <project>/.claude/settings.json; local = <project>/.claude/settings.local.json. The project is
// taken in its canonical form; paths go to the interface in display form.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/json_codec.hpp"
#include "core/result.hpp"

namespace mivora {

using OptionalProjectPath = std::optional<std::string>;

struct ClaudeMdDetail {
    std::string scope;
    std::string file_path;
    std::string directory_path;
    bool exists = false;
    std::string content;
    std::string source;
    std::optional<std::int64_t> updated_at;
};

struct ClaudeEffortInfo {
    std::string effective_level;
    std::optional<std::string> configured_level;
    std::string source;
    std::optional<std::string> config_path;
};

struct ClaudeThemeInfo {
    std::string theme;
    std::optional<std::string> configured_theme;
    std::string config_path;
};

template <>
struct JsonRecord<ClaudeMdDetail> {
    static constexpr std::string_view name = "ClaudeMdDetail";
    static constexpr auto fields = std::make_tuple(
        field("scope", &ClaudeMdDetail::scope), field("filePath", &ClaudeMdDetail::file_path),
        field("directoryPath", &ClaudeMdDetail::directory_path), field("exists", &ClaudeMdDetail::exists),
        field("content", &ClaudeMdDetail::content), field("source", &ClaudeMdDetail::source),
        field("updatedAt", &ClaudeMdDetail::updated_at));
};

template <>
struct JsonRecord<ClaudeEffortInfo> {
    static constexpr std::string_view name = "ClaudeEffortInfo";
    static constexpr auto fields = std::make_tuple(
        field("effectiveLevel", &ClaudeEffortInfo::effective_level),
        field("configuredLevel", &ClaudeEffortInfo::configured_level), field("source", &ClaudeEffortInfo::source),
        field("configPath", &ClaudeEffortInfo::config_path));
};

template <>
struct JsonRecord<ClaudeThemeInfo> {
    static constexpr std::string_view name = "ClaudeThemeInfo";
    static constexpr auto fields = std::make_tuple(field("theme", &ClaudeThemeInfo::theme),
                                                   field("configuredTheme", &ClaudeThemeInfo::configured_theme),
                                                   field("configPath", &ClaudeThemeInfo::config_path));
};

// ---- settings files -----------------------------------------------------------------------------

Result<std::filesystem::path> claude_settings_user_path();
std::filesystem::path claude_workspace_settings_path(const std::string& project);
std::filesystem::path claude_local_settings_path(const std::string& project);

// Writes a settings document in the settings form (pretty, sorted members). A document whose root
// is not an object is never written.
Unit write_claude_settings_file(const std::filesystem::path& path, const json& document);

// ---- CLAUDE.md ------------------------------------------------------------------------------------

struct ClaudeMdLocation {
    std::filesystem::path path;
    std::string source;  // "user", "workspace-root", "workspace-dot-claude", "local"
};

Result<ClaudeMdLocation> claude_md_path(std::string_view scope, const OptionalProjectPath& project);
Result<ClaudeMdDetail> get_claude_md_detail(std::string_view scope, const OptionalProjectPath& project);
Result<ClaudeMdDetail> save_claude_md(std::string_view scope, std::string_view content,
                                      const OptionalProjectPath& project);

// ---- effort level and theme ---------------------------------------------------------------------

// Trimmed and lower-cased: "auto", "low", "medium", "high", "xhigh", "max", "ultracode"; else none.
std::optional<std::string> parse_effort_level(std::string_view text);

// The level a settings file sets ("env" → CLAUDE_CODE_EFFORT_LEVEL first, then "effortLevel").
Result<std::optional<ClaudeEffortInfo>> read_effort_setting(const std::filesystem::path& path, std::string_view label);

// `process_level`: the application's own CLAUDE_CODE_EFFORT_LEVEL (read from the environment by
// the command).
Result<ClaudeEffortInfo> get_claude_effort_info(const OptionalProjectPath& project,
                                                const std::optional<std::string>& process_level);
Result<ClaudeEffortInfo> set_claude_effort_setting(std::string_view level, const OptionalProjectPath& project,
                                                   const std::optional<std::string>& process_level);

Result<ClaudeThemeInfo> get_claude_theme(const OptionalProjectPath& project);
Result<ClaudeThemeInfo> set_claude_theme(std::string_view theme, const OptionalProjectPath& project);

}  // namespace mivora
