#pragma once
#include "ipc/command_table.hpp"

namespace mivora {

// Every command family's rows, in dispatch order.
const ipc::CommandTable& command_table();

// The host's command handler: true when a command matched (the call is then answered exactly once).
bool dispatch_ipc_command(host::Invocation& invocation);

}  // namespace mivora
