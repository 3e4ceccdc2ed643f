/*
 * Sends JSON requests to a host's session service over the connection's forwarded Unix socket, as
 * loopback HTTP with a fresh client for each request. post only reports whether any status came
 * back and whether the transport timed out. prove_remote_service, the handshake and
 * send_remote_rpc turn that into error codes, and send_remote_rpc alone decides whether a failure
 * ends the connection. remote_ssh_manager builds one process-wide manager from environment
 * variables on first use. The command table exposes connect, lookup, auth input, disconnect and
 * requests, handing the three that wait on the connection to the shared task runtime.
 */
#include "features/remote/remote_rpc.hpp"

#include <openssl/hmac.h>

#include <cstdlib>

#include "core/http_client.hpp"
#include "core/random.hpp"
#include "core/utf8_text.hpp"
#include "features/remote/remote_service_files.hpp"

namespace mivora {
namespace {

using namespace std::chrono_literals;
// Caps both the serialized request and the response body. The client is allowed one byte more, so
// a response just over the cap can reach the size check in send_remote_rpc and be reported as too
// large.
constexpr std::size_t kRpcBodyLimit = 2'097'152;

// SHA-256 yields a 32-byte digest, which is why the buffer has 32 bytes; only the `length` bytes
// HMAC reports are turned into hex.
std::string hmac_hex(std::string_view key, std::string_view message) {
    unsigned char digest[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), digest, &length);
    return to_hex(digest, length);
}

// Each call connects anew to the socket file. The overall timeout is the caller's per-method
// limit, while connecting alone is capped at 8 seconds.
Result<http::HttpClient> socket_client(const std::filesystem::path& socket, std::chrono::milliseconds limit) {
    return http::HttpClientBuilder().loopback().unix_socket(socket.string()).timeout(limit).connect_timeout(8s)
        .max_response_bytes(kRpcBodyLimit + 1).build();
}

// `sent` means some HTTP status was received, even an error status. `timed_out` lets a caller tell
// a slow answer from a broken transport.
struct Posted {
    bool sent = false;      // false: the transport failed
    bool timed_out = false;
    http::HttpResponse response;
};

Posted post(const std::filesystem::path& socket, std::uint16_t port, std::string_view path,
            std::vector<http::Header> headers, std::string body, std::chrono::milliseconds limit) {
    Posted out;
    auto client = socket_client(socket, limit);
    if (!client) return out;
    headers.push_back({"Content-Type", "application/json"});
    auto answer = client->post("http://127.0.0.1:" + std::to_string(port) + std::string(path), std::move(headers),
                               std::move(body));
    if (!answer) {
        out.timed_out = answer.error().kind == http::ErrorKind::Timeout;
        // A failed request that still carries a status counts as sent; only the status is kept and
        // the body stays at its default.
        if (answer.error().status) {
            out.sent = true;
            out.response.status = *answer.error().status;
        }
        return out;
    }
    out.sent = true;
    out.response = std::move(*answer);
    return out;
}

// Looks the script up by file name, giving an empty view when the embedded set has no such file.
std::string_view service_script() {
    for (const auto& file : embedded_remote_service_files())
        if (file.name == "remote_service.py") return file.text;
    return {};
}

}  // namespace

// Each call uses a new random nonce, so an answer to an earlier hello cannot be reused. No answer
// at all maps to remote_ssh_forwarding_failed. A non-2xx status, a result that is not an object,
// or a wrong or missing proof all map to remote_helper_handshake_failed.
Result<json> prove_remote_service(const std::filesystem::path& socket, const ServerDescriptor& descriptor,
                                  std::chrono::milliseconds limit) {
    const std::string nonce = random_hex128();
    json body = json::object();
    body["nonce"] = nonce;
    auto posted = post(socket, descriptor.port, "/hello", {}, body.dump(), limit);
    if (!posted.sent) return fail("remote_ssh_forwarding_failed");
    if (posted.response.status < 200 || posted.response.status > 299) return fail("remote_helper_handshake_failed");
    auto parsed = parse_json_tracking_duplicates(posted.response.body);
    if (!parsed || !parsed->is_object() || !parsed->contains("result") || !(*parsed)["result"].is_object())
        return fail("remote_helper_handshake_failed");
    const auto& result = (*parsed)["result"];
    auto proof = result.find("proof");
    if (proof == result.end() || !proof->is_string() ||
        proof->get<std::string>() != hmac_hex(descriptor.token, nonce))
        return fail("remote_helper_handshake_failed");
    return result;
}

// Runs the proof with 10 seconds, then requires hello's "protocol" to be an unsigned JSON number
// equal to 1; a negative or fractional value fails.
Unit remote_service_handshake(RemoteConnection& connection, const ServerDescriptor& descriptor) {
    auto socket = connection.forward_socket();
    if (!socket) return fail("remote_ssh_forwarding_failed");
    auto hello = prove_remote_service(*socket, descriptor, 10s);
    if (!hello) return fail(hello.error());
    auto protocol = hello->find("protocol");
    if (protocol == hello->end() || !protocol->is_number_unsigned() || protocol->get<std::uint64_t>() != 1)
        return fail("remote_helper_handshake_failed");
    return {};
}

// For example, "sessions.read" gets 20 s, and any method not listed gets 12 s. Each limit covers
// the whole request, including up to 8 s of connecting.
std::chrono::milliseconds remote_rpc_time_limit(std::string_view method) {
    if (method == "inspect") return 35s;
    if (method == "sessions.create") return 30s;
    if (method == "sessions.read" || method == "sessions.list") return 20s;
    return 12s;
}

// The checks run in order: method of 1 to 80 bytes, valid UTF-8, no control characters, and object
// params. An exception from dump is mapped to remote_invalid_request as well.
Result<json> send_remote_rpc(RemoteSshManager& manager, const std::string& host_id, std::string_view method,
                             const json& params) {
    if (method.empty() || method.size() > 80 || find_utf8_error(method) || has_control_characters(method) ||
        !params.is_object())
        return fail("remote_invalid_request");
    json body = json::object();
    body["method"] = std::string(method);
    body["params"] = params;
    std::string text;
    try {
        text = body.dump();
    } catch (const std::exception&) {
        return fail("remote_invalid_request");
    }
    // The size check comes before the connection lookup, so an oversized request fails the same
    // way whether or not the host is connected.
    if (text.size() > kRpcBodyLimit) return fail("remote_request_too_large");
    auto connection = manager.get_connection(host_id);
    if (!connection) return fail("remote_not_connected");
    // Only the connected state qualifies; an authenticating or failed connection also reports
    // remote_not_connected.
    if ((*connection)->info().state != RemoteConnectionState::connected) return fail("remote_not_connected");
    auto descriptor = (*connection)->descriptor();
    auto socket = (*connection)->forward_socket();
    if (!descriptor || !socket) return fail("remote_not_connected");

    // The token is sent as a header only on /rpc, never on /hello.
    auto posted = post(*socket, descriptor->port, "/rpc", {{"X-Mivora-Token", descriptor->token}}, std::move(text),
                       remote_rpc_time_limit(method));
    if (!posted.sent) {
        // A slow answer is not a dead transport: the connection stays when hello still answers.
        if (posted.timed_out && prove_remote_service(*socket, *descriptor, 5s)) return fail("remote_request_timeout");
        (*connection)->fail("remote_transport_failed");
        return fail("remote_transport_failed");
    }
    const auto& response = posted.response;
    if (response.body.size() > kRpcBodyLimit) return fail("remote_response_too_large");
    auto parsed = parse_json_tracking_duplicates(response.body);
    if (!parsed) return fail("remote_invalid_response");
    if (parsed->is_object()) {
        // An "error" string in the body wins over the HTTP status, even on a 2xx. It is shortened
        // to the prefix length utf8_prefix_length gives for 2048 * 4.
        if (auto error = parsed->find("error"); error != parsed->end() && error->is_string()) {
            auto message = error->get<std::string>();
            return fail(message.substr(0, utf8_prefix_length(message, 2048 * 4)));
        }
    }
    // A non-2xx status without an error string becomes a code with the status, e.g. 502 gives
    // "remote_http_error:502".
    if (response.status < 200 || response.status > 299)
        return fail("remote_http_error:" + std::to_string(response.status));
    if (!parsed->is_object() || !parsed->contains("result")) return fail("remote_invalid_response");
    json result = (*parsed)["result"];
    strip_duplicate_markers(result);
    return result;
}

// Accepts at most 16,384 bytes and only while the connection is authenticating. Send errors other
// than remote_not_connected collapse into remote_auth_input_failed.
Unit write_remote_auth_input(RemoteSshManager& manager, const std::string& host_id, std::string_view data) {
    if (data.size() > 16'384) return fail("remote_auth_input_too_large");
    auto connection = manager.get_connection(host_id);
    if (!connection) return fail("remote_not_connected");
    if ((*connection)->info().state != RemoteConnectionState::authenticating) return fail("remote_auth_not_active");
    if (auto written = (*connection)->send_auth_input(data); !written)
        return fail(written.error() == "remote_not_connected" ? written.error() : "remote_auth_input_failed");
    return {};
}

// As a function-local static, the manager is built once on the first call, so the environment
// variables are read only then.
RemoteSshManager& remote_ssh_manager() {
    static RemoteSshManager manager([] {
        RemoteSshOptions options;
        if (const char* program = std::getenv("MIVORA_SSH_PROGRAM"); program && *program) options.program = program;
        if (const char* leading = std::getenv("MIVORA_SSH_OPTIONS"); leading && *leading) {
            std::string_view rest = leading;
            // Splits only at spaces and tabs, with no quoting. For example, "  -F cfg\t-v " yields
            // "-F", "cfg", "-v", and the trailing space ends the loop through npos.
            while (!rest.empty()) {
                auto start = rest.find_first_not_of(" \t");
                if (start == std::string_view::npos) break;
                auto end = rest.find_first_of(" \t", start);
                options.leading_options.emplace_back(rest.substr(start, end - start));
                rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
            }
        }
        options.service_script = std::string(service_script());
        options.handshake = remote_service_handshake;
        return options;
    }());
    return manager;
}

void register_remote_connection_commands(ipc::CommandTable& t) {
    using namespace ipc;
    // Deleting a stored host ends its connection first.
    set_remote_host_disconnect_hook([](const std::string& host_id) { (void)remote_ssh_manager().disconnect_host(host_id); });
    // Both only look up the map and copy an info under their short locks.
    t.sync("connect_remote_host", [](RemoteHost host) { return remote_ssh_manager().connect(host); },
           arg<RemoteHost>("host"));
    t.sync("get_remote_connection",
           [](std::string host_id) -> Result<RemoteConnectionInfo> {
               auto connection = remote_ssh_manager().get_connection(host_id);
               if (!connection) return fail(connection.error());
               return (*connection)->info();
           },
           arg<std::string>("hostId"));
    // The remaining three commands are handed to the shared runtime's run_blocking instead of
    // running in place like the two sync lookups.
    t.async("remote_auth_input",
            [](std::string host_id, std::string data) {
                return TaskRuntime::shared().run_blocking<void>(
                    "", [&] { return write_remote_auth_input(remote_ssh_manager(), host_id, data); });
            },
            arg<std::string>("hostId"), arg<std::string>("data"));
    t.async("disconnect_remote_host",
            [](std::string host_id) {
                return TaskRuntime::shared().run_blocking<RemoteConnectionInfo>(
                    "", [&]() -> Result<RemoteConnectionInfo> { return remote_ssh_manager().disconnect_host(host_id); });
            },
            arg<std::string>("hostId"));
    t.async("remote_request",
            [](std::string host_id, std::string method, json params) {
                return TaskRuntime::shared().run_blocking<json>(
                    "", [&] { return send_remote_rpc(remote_ssh_manager(), host_id, method, params); });
            },
            arg<std::string>("hostId"), arg<std::string>("method"), arg<json>("params"));
}

}  // namespace mivora
