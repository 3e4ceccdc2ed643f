#pragma once
// The hooks Claude Code would run, from the user's settings and, with a project open, from the
// project's .claude/settings.json: listed, shown one at a time, and deleted one at a time.
//
// These functions touch files; callers off the main thread only (the command rows run them on the
// blocking pool).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/hook_catalog/hook_records.hpp"
#include "core/result.hpp"

namespace mivora {

inline constexpr std::string_view kNoProjectForWorkspaceHooksError = "当前未打开项目，无法读取项目级 Claude Hook 配置";
inline constexpr std::string_view kInvalidHookScopeError = "无效的 Hook 来源";

// The backup an earlier version kept beside the settings while hooks were switched off.
inline constexpr std::string_view kLegacyHookDisableBackupName = "mivora-hooks-disabled.json";

// A project path that is missing or blank means no project is open.
bool has_project(const std::optional<std::string>& project_path);

// "user": Claude's user settings; "workspace": <canonical project>/.claude/settings.json, or
// kNoProjectForWorkspaceHooksError without a project; any other scope: kInvalidHookScopeError.
Result<std::filesystem::path> claude_hook_settings_path(std::string_view scope,
                                                        const std::optional<std::string>& project_path = std::nullopt);

// The file's hooks, sorted; a missing file has none. Errors: those of read_json_config_file.
Result<std::vector<HookInfo>> collect_claude_hook_infos(std::string_view scope, const std::filesystem::path& file);

// User hooks, then with a project the project's hooks, sorted together.
Result<HookCatalog> list_claude_hooks(const std::optional<std::string>& project_path);

// The first hook of the scope's file with that id: "未找到 Hook 详情" when there is none.
Result<HookDetail> get_claude_hook_detail(const std::string& scope, const std::string& id,
                                          const std::optional<std::string>& project_path);

// Removes the first hook in walk order with that id, then its group and its event when they are
// left empty ("hooks" itself stays). "未找到要删除的 Hook" when there is none; the file is then
// unchanged.
Unit delete_claude_hook(const std::string& scope, const std::string& id, const std::optional<std::string>& project_path);

// Deletes kLegacyHookDisableBackupName beside `settings_file` when it is there.
// Failure: "清理旧版 Hook 停用备份失败: {cause}".
Unit remove_legacy_hook_disable_backup(const std::filesystem::path& settings_file);

}  // namespace mivora
