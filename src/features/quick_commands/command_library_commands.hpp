#pragma once
#include "ipc/command_table.hpp"

namespace mivora {

// Rows: list_commands, get_command_detail, create_command, update_command, delete_command,
// ensure_command_store (sync rows whose file work runs on the library's serial queue, so a read
// after a write sees it) and run_command_test (async, the run on the blocking pool).
void register_command_library_commands(ipc::CommandTable& table);

}  // namespace mivora
