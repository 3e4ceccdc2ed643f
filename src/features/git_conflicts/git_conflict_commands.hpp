#pragma once
// The conflict commands: the detail and resolution of one conflicted file, and aborting or
// continuing the operation that stopped.
#include "ipc/command_table.hpp"

namespace mivora {

void register_git_conflict_commands(ipc::CommandTable& table);

}  // namespace mivora
