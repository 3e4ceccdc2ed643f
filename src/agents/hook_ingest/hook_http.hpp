#pragma once
// The hook endpoint's HTTP in Boost.Beast's types, for the files that speak it (the server and the
// runtime requests it hands over). hook_ingest_server.hpp and runtime_request_queue.hpp stay free
// of Beast, so that their many includers do not compile it.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "agents/hook_ingest/runtime_request_queue.hpp"

namespace mivora {

using HookRequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// A response whose body is `text` and whose only own header is the plain-text Content-Type.
boost::beast::http::response<boost::beast::http::string_body> plain_text_response(std::string text);

// The first "x-mivora-token" header (name without regard to ASCII case) equals `token`; the values
// are compared in constant time.
bool has_ingest_token(const boost::beast::http::fields& headers, std::string_view token);

struct PendingRuntimeRequest::Connection {
    // Takes over `socket_fd` (a connected socket; -1 when it could not be had), the bytes already
    // buffered and the parser that holds the request head.
    Connection(int socket_fd, boost::beast::flat_buffer buffered, std::unique_ptr<HookRequestParser> head_parser,
               std::chrono::milliseconds io_deadline);

    const boost::beast::http::request_header<>& header() const { return parser->get().base(); }

    boost::asio::io_context ioc;
    boost::beast::tcp_stream stream{ioc};
    boost::beast::flat_buffer buffer;
    std::unique_ptr<HookRequestParser> parser;
    std::chrono::milliseconds deadline;
    bool body_read = false;
    bool closed = false;
};

}  // namespace mivora
