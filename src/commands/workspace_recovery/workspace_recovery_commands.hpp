#pragma once
#include "database/database.hpp"
#include "ipc/command_table.hpp"

namespace mivora {

inline constexpr std::string_view kWorkspaceRestoreEnabledKey = "general.workspaceRestoreEnabled";

// A missing row means enabled.
Result<bool> load_workspace_restore_enabled(Database& database);
// Stores the switch and announces it with "workspace-restore-settings-changed".
Unit store_workspace_restore_enabled(shell::App& app, Database& database, bool enabled);

void register_workspace_recovery_commands(ipc::CommandTable& table);

}  // namespace mivora
