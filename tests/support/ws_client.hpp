#pragma once
// A small synchronous WebSocket/HTTP client for talking to the bridge in tests. Boost.Beast stays in
// ws_client.cpp, compiled once for all the tests that use it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/json.hpp"

namespace mivora::testing {

// A response's header fields; names compare without regard to ASCII case, as HTTP's do.
class HeaderFields {
public:
    // The value of field `name`; empty when there is none.
    std::string_view operator[](std::string_view name) const;
    // A repeated field keeps its last value.
    void set(std::string name, std::string value);

private:
    struct NameLess {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const;
    };
    std::map<std::string, std::string, NameLess> fields_;
};

struct HttpReply {
    unsigned status = 0;
    std::string body;
    HeaderFields headers;
};

HttpReply http_get(std::uint16_t port, const std::string& target, const std::string& host,
                   std::optional<std::string> accept_encoding = std::nullopt);

// Status of a WebSocket upgrade request sent as plain HTTP (101 when accepted).
unsigned upgrade_status(std::uint16_t port, const std::string& target, const std::string& host,
                        const std::string& origin);

class WsClient {
public:
    WsClient();
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Returns the HTTP status of a refused upgrade in `refused_status`.
    bool connect(std::uint16_t port, const std::string& credential, const std::string& origin,
                 unsigned* refused_status = nullptr, const std::string& host_override = {});

    void send(const std::string& text);
    void send_binary(const std::string& data);

    // Next frame as text (binary frames are returned raw with `binary` set); nullopt on error, which
    // `error` then holds.
    std::optional<std::string> read(bool* binary = nullptr, std::error_code* error = nullptr);

    // Reads frames until one of type `t` (skipping others); nullopt on error.
    std::optional<json> read_type(const std::string& t);

    // The last read failed because the bridge ended the socket with a closing handshake, whose code
    // `close_code()` gives (0 before one).
    bool closed_by_peer() const;
    std::uint16_t close_code() const;

    // Ends the socket with a closing handshake (code 1000, "normal").
    void close();
    // Ends the connection beneath the socket (both directions), without a closing handshake: a
    // page that vanished.
    void drop();
    // Sends each frame at once, without Nagle's delay, as a browser's socket does.
    void set_no_delay();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mivora::testing
