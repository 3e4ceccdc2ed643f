#pragma once
#include "ipc/command_table.hpp"

namespace mivora {

// Rows: list_agent_hooks, get_agent_hook_detail, repair_agent_hooks. They read (and the repair
// writes) the agents' files, so they are async rows whose bodies run on the blocking pool.
void register_agent_hook_commands(ipc::CommandTable& table);

}  // namespace mivora
