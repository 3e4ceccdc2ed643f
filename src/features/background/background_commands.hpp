#pragma once
#include "ipc/command_table.hpp"

namespace mivora {

// get_background_settings, set_background_settings, complete_workspace_close,
// exit_background_application, acknowledge_workspace_exit, in dispatch order.
void register_background_commands(ipc::CommandTable& table);

}  // namespace mivora
