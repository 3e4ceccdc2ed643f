#pragma once
#include "ipc/command_table.hpp"

namespace mivora {

// Rows: list_claude_hooks, get_claude_hook_detail, delete_claude_hook, check_claude_hook_status,
// configure_claude_hook, repair_claude_hooks, migrate_workspace_claude_hooks. Each reads or writes
// Claude's settings files, so each is an async row whose body runs on the blocking pool.
void register_claude_hook_commands(ipc::CommandTable& table);

}  // namespace mivora
