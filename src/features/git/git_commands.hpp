#pragma once
// The working-tree git commands: repository information, status, diffs and hunks, staging,
// discarding, commits, ".gitignore" entries and the repository watcher.
#include "ipc/command_table.hpp"

namespace mivora {

void register_git_commands(ipc::CommandTable& table);

}  // namespace mivora
