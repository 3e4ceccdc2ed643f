#pragma once
// The fourteen hook entries that wire Claude Code to Mivora, in the user's Claude settings only:
// their status, their repair, and the move of Mivora's entries out of project settings.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/hook_catalog/hook_records.hpp"
#include "core/json_codec.hpp"
#include "core/result.hpp"

namespace mivora {

struct HookStatus {
    bool configured = false;  // all fourteen default events present
    std::string config_path;
    std::optional<std::string> hook_command;  // the default "Stop" hook's command
};

struct WorkspaceHookMigrationResult {
    std::int64_t removed_count = 0;
    HookCatalog catalog;
};

template <>
struct JsonRecord<HookStatus> {
    static constexpr std::string_view name = "HookStatus";
    static constexpr auto fields = std::make_tuple(field("configured", &HookStatus::configured),
                                                   field("config_path", &HookStatus::config_path),
                                                   field("hook_command", &HookStatus::hook_command));
};

template <>
struct JsonRecord<WorkspaceHookMigrationResult> {
    static constexpr std::string_view name = "WorkspaceHookMigrationResult";
    static constexpr auto fields = std::make_tuple(field("removedCount", &WorkspaceHookMigrationResult::removed_count),
                                                   field("catalog", &WorkspaceHookMigrationResult::catalog));
};

inline constexpr std::string_view kUserScopeOnlyError = "Mivora 默认 Hook 只允许安装到全局用户配置";
inline constexpr std::string_view kNoProjectToMigrateError = "当前未打开项目，无法迁移项目级 Hook";

// One default entry: a group {"matcher", "hooks": [{"type": "command", "command", "timeout": 5}]}
// under its event in the user's settings.
struct ClaudeHookEntry {
    std::string event;
    std::string matcher;
    std::string command;
    std::int64_t timeout = 5;
};

// node "<script>" <event lower-cased>, the path quoted so that sh -c (which the agent runs it
// through) reads it back exactly. The one spelling of a default command: what the repair writes
// and what "is this entry present" compares.
std::string claude_default_hook_command(const std::filesystem::path& script, std::string_view event);

// The fourteen entries, in the order they are appended.
std::vector<ClaudeHookEntry> default_claude_hook_entries(const std::filesystem::path& script);

// ClaudeConfigDir/hooks/mivora-hook.cjs.
Result<std::filesystem::path> claude_hook_script_path();

// A hook object whose "command" names Mivora's script or the former product's.
bool is_managed_claude_hook(const json& hook);
// False exactly for a hook object of the former product ("bravelin-hook.cjs").
bool is_not_legacy_claude_hook(const json& hook);

// The default-set test over listed hooks: "configured" when every default event has an enabled hook
// running Mivora's script (event compared ignoring ASCII case), and the first such "Stop" command.
HookStatus claude_default_hook_status(const std::vector<HookInfo>& hooks, std::string config_path);

Result<HookStatus> check_claude_hook_status();
Result<HookStatus> configure_claude_hook();
Result<HookCatalog> repair_claude_hooks(const std::string& scope, const std::optional<std::string>& project_path);
Result<WorkspaceHookMigrationResult> migrate_workspace_claude_hooks(const std::string& project_path);

}  // namespace mivora
