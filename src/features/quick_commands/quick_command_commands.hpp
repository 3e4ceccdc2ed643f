#pragma once
#include "ipc/command_table.hpp"

namespace mivora {

// Rows: load_quick_commands, load_quick_command_catalog, save_quick_command, remove_quick_command,
// load_quick_command_usage, record_quick_command_use, load_project_launchers,
// save_project_launchers, prepare_project_launcher. All are sync rows whose file and database work
// runs on one serial queue, so a load after a save sees it.
void register_quick_command_commands(ipc::CommandTable& table);

}  // namespace mivora
