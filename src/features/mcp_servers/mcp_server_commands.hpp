#pragma once
#include "ipc/command_table.hpp"

namespace mivora {

// Rows: list_mcp_servers, add_mcp_server, update_mcp_server, delete_mcp_server (sync rows whose
// bodies read and write the agents' files on the family's serial queue, so a list after a save sees
// it) and test_mcp_server (async, on the blocking pool: it waits up to about 3 s).
void register_mcp_server_commands(ipc::CommandTable& table);

}  // namespace mivora
