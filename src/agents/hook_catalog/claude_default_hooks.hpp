#pragma once
// The fourteen hook entries that wire Claude Code to Mivora, in the user's Claude settings only:
// their status, their repair, and the move of Mivora's entries out of project settings.
#include <cstdint>
#include <optional>
#include <string>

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

Result<HookStatus> check_claude_hook_status();
Result<HookStatus> configure_claude_hook();
Result<HookCatalog> repair_claude_hooks(const std::string& scope, const std::optional<std::string>& project_path);
Result<WorkspaceHookMigrationResult> migrate_workspace_claude_hooks(const std::string& project_path);

}  // namespace mivora
