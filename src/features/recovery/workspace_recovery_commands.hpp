#pragma once
#include <optional>
#include <string>

#include "core/json.hpp"
#include "database/database.hpp"
#include "ipc/command_table.hpp"

namespace mivora {

inline constexpr std::string_view kWorkspaceRestoreEnabledKey = "general.workspaceRestoreEnabled";

// The project's stored workspace record, or null (see load_workspace_recovery_payload).
Result<std::optional<json>> read_workspace_recovery(Database& database, std::string project_path);
// Replaces the project's workspace record.
Unit save_workspace_recovery(Database& database, std::string project_path, json payload);

// A missing row means enabled.
Result<bool> load_workspace_restore_enabled(Database& database);
// Stores the switch and announces it with "workspace-restore-settings-changed".
Unit store_workspace_restore_enabled(host::App& app, Database& database, bool enabled);

void register_workspace_recovery_commands(ipc::CommandTable& table);

}  // namespace mivora
