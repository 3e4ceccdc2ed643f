#pragma once
// The skill editor's commands: one skill's detail, the front matter check (pure, run inline) and
// the save (on the blocking pool, under the process-wide save lock).
#include "ipc/command_table.hpp"

namespace mivora {

void register_skill_editor_commands(ipc::CommandTable& table);

}  // namespace mivora
