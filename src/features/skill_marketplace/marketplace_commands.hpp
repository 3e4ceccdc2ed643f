#pragma once
// The marketplace's IPC commands. Each builds its client afresh and runs on a task worker; the
// network work blocks that worker (the summaries run six page fetches on threads of their own).
#include "ipc/command_table.hpp"

namespace mivora {

void register_skill_marketplace_commands(ipc::CommandTable& table);

}  // namespace mivora
