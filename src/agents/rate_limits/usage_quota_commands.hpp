#pragma once
// The four quota commands: get_qoder_usage, get_antigravity_usage, get_opencode_usage and
// get_codex_rate_limits. Each runs its reader on the blocking pool with the time of the call and
// its forceRefresh flag, broadcasts the answer as its event and resolves with it; a reader's error
// is the command's error and sends no event.
#include "ipc/command_table.hpp"

namespace mivora {

void register_usage_quota_commands(ipc::CommandTable& table);

}  // namespace mivora
