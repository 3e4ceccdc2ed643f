#pragma once
// Requests to a host's session service, over the connection's Unix-socket forward with the
// service token (which never leaves this process). A request that times out is not taken for a dead
// transport: the service's "hello" is asked at once, and only when that fails too is the connection
// marked failed ("remote_transport_failed"); otherwise the request alone fails with
// "remote_request_timeout".
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "features/remote/remote_connection.hpp"
#include "ipc/command_table.hpp"

namespace mivora {

// "hello" with a fresh nonce, answered with HMAC-SHA256(token, nonce): proves that the listener
// behind `socket` is the service of `descriptor` without sending it the token. Gives hello's
// result.
Result<json> prove_remote_service(const std::filesystem::path& socket, const ServerDescriptor& descriptor,
                                  std::chrono::milliseconds limit);

// The connection's handshake: the proof and protocol 1.
Unit remote_service_handshake(RemoteConnection& connection, const ServerDescriptor& descriptor);

std::chrono::milliseconds remote_rpc_time_limit(std::string_view method);

Result<json> send_remote_rpc(RemoteSshManager& manager, const std::string& host_id, std::string_view method,
                             const json& params);
Unit write_remote_auth_input(RemoteSshManager& manager, const std::string& host_id, std::string_view data);

// The application's manager: the system ssh (or MIVORA_SSH_PROGRAM with the leading options of
// MIVORA_SSH_OPTIONS, split at white space), the embedded service.
RemoteSshManager& remote_ssh_manager();

void register_remote_connection_commands(ipc::CommandTable& table);

}  // namespace mivora
