#pragma once
#include "ipc/command_table.hpp"

namespace mivora {

// Rows: get_claude_effort_info, get_claude_md_detail, save_claude_md, set_claude_effort_setting,
// get_claude_theme, set_claude_theme. Sync rows whose bodies read and write Claude's files on the
// family's serial queue, so a read after a save sees it.
void register_claude_config_commands(ipc::CommandTable& table);

}  // namespace mivora
