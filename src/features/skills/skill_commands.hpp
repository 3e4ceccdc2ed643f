#pragma once
// The skill catalog's commands: list, enable or disable, create, install, and create a root folder.
// Every row touches the disk, so each runs as a task with its work on the blocking pool.
#include "ipc/command_table.hpp"

namespace mivora {

void register_skill_commands(ipc::CommandTable& table);

}  // namespace mivora
