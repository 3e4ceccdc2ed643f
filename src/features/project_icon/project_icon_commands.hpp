#pragma once
// The project icon commands: detection, import and the stored preferences.
#include "ipc/command_table.hpp"

namespace mivora {

void register_project_icon_commands(ipc::CommandTable& table);

}  // namespace mivora
