#pragma once
// `git_generate_commit_message`: its failure is an AgentTextRunError object, not a text, so that
// the interface can tell the kinds of failure apart; argument failures are still texts.
#include "ipc/command_table.hpp"

namespace mivora {

void register_commit_message_commands(ipc::CommandTable& table);

}  // namespace mivora
