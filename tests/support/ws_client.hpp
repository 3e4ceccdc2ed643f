#pragma once
// A small synchronous WebSocket/HTTP client for talking to the bridge in tests.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace mivora::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

struct HttpReply {
    unsigned status = 0;
    std::string body;
    http::fields headers;
};

inline HttpReply http_get(std::uint16_t port, const std::string& target, const std::string& host,
                          std::optional<std::string> accept_encoding = std::nullopt) {
    boost::asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host);
    if (accept_encoding) req.set(http::field::accept_encoding, *accept_encoding);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(stream, buffer, res, ec);
    HttpReply reply;
    reply.status = res.result_int();
    reply.body = res.body();
    for (auto& f : res) reply.headers.set(f.name_string(), f.value());
    return reply;
}

// Status of a WebSocket upgrade request sent as plain HTTP (101 when accepted).
inline unsigned upgrade_status(std::uint16_t port, const std::string& target, const std::string& host,
                               const std::string& origin) {
    boost::asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host);
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(http::field::sec_websocket_version, "13");
    if (!origin.empty()) req.set(http::field::origin, origin);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    return ec ? 0 : parser.get().result_int();
}

class WsClient {
public:
    // Returns the HTTP status of a refused upgrade in `refused_status`.
    bool connect(std::uint16_t port, const std::string& credential, const std::string& origin, unsigned* refused_status = nullptr,
                 const std::string& host_override = {}) {
        ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        const std::string host = host_override.empty() ? "127.0.0.1:" + std::to_string(port) : host_override;
        websocket::response_type response;
        ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            if (!origin.empty()) req.set(http::field::origin, origin);
        }));
        beast::error_code ec;
        ws_.handshake(response, host, "/bridge?w=" + credential, ec);
        if (ec) {
            if (refused_status) *refused_status = response.result_int();
            return false;
        }
        ws_.next_layer().expires_after(std::chrono::seconds(10));
        return true;
    }

    void send(const std::string& text) {
        ws_.text(true);
        ws_.write(boost::asio::buffer(text));
    }

    void send_binary(const std::string& data) {
        ws_.binary(true);
        ws_.write(boost::asio::buffer(data));
    }

    // Next frame as text (binary frames are returned raw with `binary` set).
    std::optional<std::string> read(bool* binary = nullptr, beast::error_code* error = nullptr) {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws_.next_layer().expires_after(std::chrono::seconds(10));
        ws_.read(buffer, ec);
        if (error) *error = ec;
        if (ec) return std::nullopt;
        if (binary) *binary = ws_.got_binary();
        return beast::buffers_to_string(buffer.data());
    }

    // Reads frames until one of type `t` (skipping others); nullopt on error.
    std::optional<json> read_type(const std::string& t) {
        for (int i = 0; i < 100; ++i) {
            auto frame = read();
            if (!frame) return std::nullopt;
            auto parsed = json::parse(*frame, nullptr, false);
            if (parsed.is_object() && parsed.value("t", "") == t) return parsed;
        }
        return std::nullopt;
    }

    websocket::stream<beast::tcp_stream>& stream() { return ws_; }

private:
    boost::asio::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_{ioc_};
};

}  // namespace mivora::testing
