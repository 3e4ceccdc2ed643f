/*
 * Test-side clients for a hook HTTP endpoint on 127.0.0.1. send_hook_request builds one libcurl
 * request from a HookRequest, runs it synchronously, and gathers the status, body, content type
 * and every header block into a HookReply. RawClient keeps one blocking TCP socket, so a test can
 * write any bytes and read responses or raw bytes back in its own order. Its buffer_ is shared
 * between read_response and read_until.
 */
#pragma once
// Loopback clients for the hook endpoint: libcurl for ordinary requests, a raw socket for what
// libcurl will not do on purpose (stalling, pipelining, half-sent heads).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace mivora::testing {

struct HookReply {
    CURLcode code = CURLE_OK;
    // code is the transfer result, and status stays 0 when no response arrived.
    long status = 0;
    std::string body;
    std::string content_type;
    std::string headers;  // the raw header block(s), 100 Continue included
};

struct HookRequest {
    std::string method = "POST";
    std::string target;
    std::string body;
    std::vector<std::string> headers;  // "Name: value"
    bool chunked = false;              // send the body without a length
    bool expect_continue = false;      // keep libcurl's "Expect: 100-continue"
    long timeout_ms = 10'000;
};

inline HookReply send_hook_request(std::uint16_t port, const HookRequest& request, CURL* reuse = nullptr) {
    // A function-local static runs curl_global_init once per process, before any handle is made.
    // Its result is not used.
    static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)initialised;
    // With reuse, the caller's handle and its open connection serve this request, and the handle
    // is reset rather than freed at the end. Otherwise a fresh handle is made and cleaned up.
    CURL* curl = reuse ? reuse : curl_easy_init();
    HookReply reply;
    // Upload points at request.body and tracks how far the read callback has sent. It lives on
    // this stack frame, which outlives curl_easy_perform.
    struct Upload {
        const std::string* body;
        std::size_t offset = 0;
    } upload{&request.body};

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + request.target;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // An empty proxy and NOPROXY "*" keep any proxy set in the environment out of the path to the
    // loopback address.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 5000L);
    // The unary plus turns the captureless lambda into a plain function pointer, which the
    // variadic curl_easy_setopt needs. Returning size * n tells libcurl that every byte was taken.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
    });
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);

    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        if (request.chunked) {
            headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, +[](char* out, std::size_t size, std::size_t n, void* data) {
                auto* up = static_cast<Upload*>(data);
                // Small pieces, so that the body really travels as several chunks.
                const std::size_t piece = std::min<std::size_t>({size * n, up->body->size() - up->offset, 4096});
                std::memcpy(out, up->body->data() + up->offset, piece);
                up->offset += piece;
                return piece;
            });
            curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
        } else {
            // Giving the size explicitly means the whole body is sent by length, embedded zero
            // bytes included, rather than stopping at the first one.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
    } else {
        // Other methods use CUSTOMREQUEST. A non-empty body is attached as POST fields, so it
        // still goes out under the custom verb.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (!request.body.empty()) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
    }
    // libcurl may add Expect: 100-continue to POST bodies on its own. An empty "Expect:" header
    // removes it, so only tests that ask for it wait on a 100 Continue.
    if (request.expect_continue) headers = curl_slist_append(headers, "Expect: 100-continue");
    else headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    reply.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    char* type = nullptr;
    // The content-type string belongs to the handle, so it is copied before the reset or cleanup
    // below.
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) reply.content_type = type;
    curl_slist_free_all(headers);
    if (reuse) curl_easy_reset(curl);
    else curl_easy_cleanup(curl);
    return reply;
}

// A plain blocking socket to the endpoint.
class RawClient {
public:
    // ioc_ is declared before socket_, so it already exists when socket_ is built from it. The
    // connect blocks and throws on failure.
    explicit RawClient(std::uint16_t port) : socket_(ioc_) {
        socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    }
    void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
    // Reads one HTTP response (status 0 when the connection ended first).
    boost::beast::http::response<boost::beast::http::string_body> read_response() {
        boost::beast::http::response<boost::beast::http::string_body> res;
        boost::system::error_code ec;
        // Bytes read past this response stay in buffer_ for the next read_response or read_until,
        // which matters when responses are pipelined.
        boost::beast::http::read(socket_, buffer_, res, ec);
        if (ec) res.result(0);
        return res;
    }
    // Reads raw bytes until `marker` arrived (or the connection ended); what arrived.
    std::string read_until(const std::string& marker) {
        // Bytes already left in buffer_ by an earlier read_response are taken first, so read_until
        // never loses them.
        std::string seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        buffer_.consume(buffer_.size());
        char chunk[4096];
        while (seen.find(marker) == std::string::npos) {
            boost::system::error_code ec;
            const std::size_t n = socket_.read_some(boost::asio::buffer(chunk), ec);
            // End of file or any other error stops the loop, so the result may lack the marker.
            if (ec) break;
            seen.append(chunk, n);
        }
        return seen;
    }
    // True when the server closed the connection (read gives end of file or a reset).
    bool closed_by_peer() {
        char byte;
        boost::system::error_code ec;
        // This blocks until a byte, end of file or an error arrives. If the server sends data
        // instead, false is returned and that byte is dropped.
        socket_.read_some(boost::asio::buffer(&byte, 1), ec);
        return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }

private:
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

}  // namespace mivora::testing
