#pragma once
// The voice commands: live sessions (start, audio, finish, cancel), one-shot transcription and
// polishing. The live registry is managed state (`voice::LiveAsrSessions`, made at start-up).
#include "ipc/command_table.hpp"

namespace mivora {

void register_voice_commands(ipc::CommandTable& table);

}  // namespace mivora
