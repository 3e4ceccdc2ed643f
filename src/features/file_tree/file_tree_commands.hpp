#pragma once
// The project file tree's commands: listing, search, reading, previews, saving and tree changes.
#include "ipc/command_table.hpp"

namespace mivora {

void register_file_tree_commands(ipc::CommandTable& table);

}  // namespace mivora
