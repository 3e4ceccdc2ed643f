/*
 * Implements the test client over Boost.Beast against 127.0.0.1. http_get() and upgrade_status()
 * each open one TCP connection per call, send a single GET, and return what the response holds,
 * with read errors not raised. WsClient keeps its io_context and WebSocket stream in Impl;
 * connect() must succeed before send(), read() and the other calls use the stream, and read()
 * records each error in last_error, which closed_by_peer() tests. HeaderFields stores names in a
 * map ordered by an ASCII-case-blind comparison, so lookups and repeated sets match names in any
 * case.
 */
#include "support/ws_client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace mivora::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// Only A to Z are folded: "Content-Type" and "content-type" compare equal, so the map treats them
// as one key.
bool HeaderFields::NameLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) < lower(y);
    });
}

// The transparent comparator lets find take a string_view without building a string; the returned
// view points into the map's value.
std::string_view HeaderFields::operator[](std::string_view name) const {
    const auto found = fields_.find(name);
    return found == fields_.end() ? std::string_view() : std::string_view(found->second);
}

// insert_or_assign keeps the spelling of the name first set and replaces only the value.
void HeaderFields::set(std::string name, std::string value) { fields_.insert_or_assign(std::move(name), std::move(value)); }

HttpReply http_get(std::uint16_t port, const std::string& target, const std::string& host,
                   std::optional<std::string> accept_encoding) {
    boost::asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    // This overload throws when the connection is refused.
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    // Version 11 is HTTP/1.1.
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host);
    if (accept_encoding) req.set(http::field::accept_encoding, *accept_encoding);
    http::write(stream, req);
    beast::flat_buffer buffer;
    // A browser takes far longer headers than Beast's default 8 KiB: the pages' policy lists the hash
    // of every script file.
    http::response_parser<http::string_body> parser;
    parser.header_limit(1024 * 1024);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    // Read errors are swallowed; the reply then holds whatever the parser got.
    http::read(stream, buffer, parser, ec);
    auto& res = parser.get();
    HttpReply reply;
    reply.status = res.result_int();
    reply.body = res.body();
    // A repeated field keeps its last value through set().
    for (auto& f : res) reply.headers.set(std::string(f.name_string()), std::string(f.value()));
    return reply;
}

unsigned upgrade_status(std::uint16_t port, const std::string& target, const std::string& host,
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
    // skip(true) tells the parser no body follows the head, so read_header returns on the head
    // alone even without Content-Length.
    parser.skip(true);
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    // Any read error, such as a connection closed without a reply, gives 0.
    return ec ? 0 : parser.get().result_int();
}

struct WsClient::Impl {
    boost::asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    beast::error_code last_error;
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}

WsClient::~WsClient() = default;

bool WsClient::connect(std::uint16_t port, const std::string& credential, const std::string& origin,
                       unsigned* refused_status, const std::string& host_override) {
    auto& ws = impl_->ws;
    // Throws when nothing listens on the port.
    ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    const std::string host = host_override.empty() ? "127.0.0.1:" + std::to_string(port) : host_override;
    websocket::response_type response;
    // Origin is captured by copy, so the decorator keeps it after connect returns; an empty origin
    // sends no Origin field.
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
        if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    beast::error_code ec;
    // The credential goes into the target's query: "abc" gives "/bridge?w=abc".
    ws.handshake(response, host, "/bridge?w=" + credential, ec);
    if (ec) {
        if (refused_status) *refused_status = response.result_int();
        return false;
    }
    // A ten-second limit on the stream so a write to a stalled peer fails; read() restarts it for
    // each frame.
    ws.next_layer().expires_after(std::chrono::seconds(10));
    return true;
}

void WsClient::send(const std::string& text) {
    impl_->ws.text(true);
    impl_->ws.write(boost::asio::buffer(text));
}

void WsClient::send_binary(const std::string& data) {
    impl_->ws.binary(true);
    impl_->ws.write(boost::asio::buffer(data));
}

std::optional<std::string> WsClient::read(bool* binary, std::error_code* error) {
    auto& ws = impl_->ws;
    beast::flat_buffer buffer;
    beast::error_code ec;
    // Each read gets a fresh ten seconds before it fails with a time-out.
    ws.next_layer().expires_after(std::chrono::seconds(10));
    ws.read(buffer, ec);
    impl_->last_error = ec;
    if (error) *error = ec;
    if (ec) return std::nullopt;
    // The binary flag is only written after a successful read.
    if (binary) *binary = ws.got_binary();
    return beast::buffers_to_string(buffer.data());
}

std::optional<json> WsClient::read_type(const std::string& t) {
    // At most 100 frames are read; past that nullopt comes back though no error occurred, and
    // frames that are not JSON objects are skipped.
    for (int i = 0; i < 100; ++i) {
        auto frame = read();
        if (!frame) return std::nullopt;
        auto parsed = json::parse(*frame, nullptr, false);
        if (parsed.is_object() && parsed.value("t", "") == t) return parsed;
    }
    return std::nullopt;
}

// True only when the last read() ended in the peer's closing handshake.
bool WsClient::closed_by_peer() const { return impl_->last_error == websocket::error::closed; }

// Zero until a close frame has been received.
std::uint16_t WsClient::close_code() const { return impl_->ws.reason().code; }

void WsClient::close() { impl_->ws.close(websocket::close_code::normal); }

// Shutting the raw socket down sends no close frame, so the bridge sees the connection end without
// a handshake.
void WsClient::drop() { ::shutdown(impl_->ws.next_layer().socket().native_handle(), SHUT_RDWR); }

void WsClient::set_no_delay() { impl_->ws.next_layer().socket().set_option(tcp::no_delay(true)); }

}  // namespace mivora::testing
