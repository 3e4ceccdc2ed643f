#pragma once
// The one HTTP client of the application, over libcurl.
//
// A client never consults the proxy variables of our own environment: the proxy is always set
// explicitly on every transfer, and an empty proxy means a direct connection. Proxies come from
// the builder (`HttpClientBuilder::proxy`), normally through `apply_proxy_to_http_client`.
//
//     auto builder = http::HttpClientBuilder().timeout(10s).max_redirects(3);
//     auto configured = apply_proxy_to_http_client(std::move(builder), resolved);
//     if (!configured) return fail(configured.error());
//     auto client = configured->build();
//     auto response = client->get("https://example.org/");
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace mivora::http {

// What went wrong with a request, coarsely.
enum class ErrorKind {
    Timeout,        // a time limit ran out (whole request, connect, or no data for too long)
    Connect,        // the target or the proxy could not be reached (resolution, refusal, TLS handshake)
    Redirect,       // too many redirects, or a redirect the client will not follow
    Configuration,  // the request itself is malformed (address, header)
    Request,        // anything else (reset connection, bad answer, answer over the size cap)
};

// "timeout", "connect", "redirect", "configuration" or "request".
std::string_view error_kind_name(ErrorKind kind);

struct HttpError {
    ErrorKind kind = ErrorKind::Request;
    std::string message;                 // the client's description
    std::optional<std::uint16_t> status; // the HTTP status the failure carries, if any
    // The answer was larger than the client's `max_response_bytes`: declared so in its head, or
    // grown past it while read (the collected body never exceeds the cap).
    bool body_too_large = false;
};

struct Header {
    std::string name;
    std::string value;
};

struct HttpResponse {
    std::uint16_t status = 0;
    std::vector<Header> headers;  // of the final response
    std::string body;             // empty when only the head was asked for
    std::string effective_url;    // after redirects
    std::chrono::steady_clock::time_point head_at{};  // when the final response head was complete

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

using HttpOutcome = std::expected<HttpResponse, HttpError>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::optional<std::string> body;
    // Stop as soon as the final response head has arrived; the body is never read.
    bool head_only = false;
    // Replaces the client's whole-request time limit for this request.
    std::optional<std::chrono::milliseconds> timeout;
    // Replaces the client's `max_response_bytes` for this request.
    std::optional<std::size_t> max_response_bytes;
    // Pinned name resolutions, libcurl's resolve form "HOST:PORT:ADDRESS[,ADDRESS...]".
    std::vector<std::string> resolve;
    // When set, asked before every socket is opened with the address it will connect to (a
    // `sockaddr` of `length` bytes); false refuses the connection (a connect failure).
    std::function<bool(const void* address, std::size_t length)> admit_socket;
};

// Which request URLs a proxy serves.
enum class ProxyScope { Http, Https, All };

struct HttpClientOptions {
    std::chrono::milliseconds timeout{30'000};          // whole request
    std::chrono::milliseconds connect_timeout{10'000};
    std::optional<std::chrono::milliseconds> read_timeout;  // no data for this long fails
    long max_redirects = 10;                             // 0: redirects are answered, not followed
    std::size_t max_response_bytes = 16 * 1024 * 1024;
    std::string user_agent;
    std::optional<std::string> http_proxy;   // for http:// request URLs
    std::optional<std::string> https_proxy;  // for https:// request URLs
    std::optional<std::string> all_proxy;   // for any request URL without a proxy of its own scheme
    std::string no_proxy;                    // hosts that bypass the proxies (NO_PROXY convention)
    std::string ca_file;                     // extra trust anchors (tests); empty: the system's
    std::vector<std::string> connect_to;     // libcurl connect-to mappings "HOST:PORT:CONNECT-HOST:CONNECT-PORT"
    std::string unix_socket;                 // every request goes over this Unix socket; empty: TCP
    std::string protocols = "http,https";    // schemes requests and redirects may use
};

// The test-only redirection of every outside client to loopback fakes, read once per process from
// the JSON file that the environment variable MIVORA_OUTSIDE_OVERRIDE names:
//
//     {"addresses": {"updater": ["https://127.0.0.1:8443/latest.json"]},
//      "connectTo": ["open.feishu.cn:443:127.0.0.1:8443"], "caFile": "/tmp/ca.pem"}
//
// `addresses` replaces base addresses by name (a string or a list of strings); `connectTo` and
// `caFile` are applied by `HttpClientBuilder::build` to every client that is not a loopback one.
// Without the variable nothing changes. A variable whose file is unusable is not ignored: every
// outside client then fails to build, so a test never reaches the real services by mistake.
inline constexpr std::string_view kOutsideOverrideVariable = "MIVORA_OUTSIDE_OVERRIDE";

struct OutsideOverride {
    std::map<std::string, std::vector<std::string>, std::less<>> addresses;
    std::vector<std::string> connect_to;
    std::string ca_file;
    std::string problem;  // non-empty: the named file could not be used, and why

    bool empty() const { return addresses.empty() && connect_to.empty() && ca_file.empty() && problem.empty(); }
};

// The override of `text`, a JSON object with the members above (each optional).
Result<OutsideOverride> parse_outside_override(std::string_view text);
// The override the file at `path` holds; when it cannot be read or parsed, `problem` says so.
OutsideOverride read_outside_override(const std::string& path);
// The process-wide override (a copy): read at the first call from the variable, then kept.
OutsideOverride outside_override();
// Replaces the process-wide override (tests); none restores what the variable says.
void set_outside_override(std::optional<OutsideOverride> replacement);
// The replacement addresses under `name`; empty when the override names none.
std::vector<std::string> outside_addresses(std::string_view name);

class HttpClient;

class HttpClientBuilder {
public:
    HttpClientBuilder() = default;

    HttpClientBuilder& timeout(std::chrono::milliseconds limit);
    HttpClientBuilder& connect_timeout(std::chrono::milliseconds limit);
    HttpClientBuilder& read_timeout(std::chrono::milliseconds limit);
    HttpClientBuilder& max_redirects(long count);
    HttpClientBuilder& max_response_bytes(std::size_t bytes);
    HttpClientBuilder& user_agent(std::string agent);
    HttpClientBuilder& ca_file(std::string path);
    // Connects requests for HOST:PORT to CONNECT-HOST:CONNECT-PORT instead, keeping the address, the
    // Host header and the name the certificate is checked against (libcurl's connect-to form).
    HttpClientBuilder& connect_to(std::string mapping);
    // Sends every request over the Unix socket at `path` instead of a TCP connection.
    HttpClientBuilder& unix_socket(std::string path);
    // Restricts requests and redirects to these schemes ("https", or "http,https").
    HttpClientBuilder& protocols(std::string schemes);

    // Adds a proxy for request URLs of `scope`, bypassed for the hosts of `no_proxy`. The address
    // is checked here; a refusal is the client's reason.
    Result<HttpClientBuilder> proxy(ProxyScope scope, std::string_view url, std::string_view no_proxy) &&;
    // Removes every proxy: all requests go direct.
    HttpClientBuilder& no_proxy();
    // For clients that only talk to this machine: no proxy, whatever the options say.
    HttpClientBuilder& loopback();

    const HttpClientOptions& options() const { return options_; }

    Result<HttpClient> build() const;

private:
    HttpClientOptions options_;
    bool loopback_ = false;
};

class HttpClient {
public:
    const HttpClientOptions& options() const { return options_; }
    bool is_loopback() const { return loopback_; }

    // Blocks the calling thread until the request completes or fails.
    HttpOutcome send(const HttpRequest& request) const;
    HttpOutcome get(std::string url, std::vector<Header> headers = {}) const;
    HttpOutcome post(std::string url, std::vector<Header> headers, std::string body) const;

    // The proxy a request to `url` goes through ("" for direct), by the URL's scheme.
    std::string proxy_for(std::string_view url) const;

    struct Job {
        const HttpClient* client;
        HttpRequest request;
    };
    // Runs all jobs at the same time on the calling thread and calls `done(index, outcome)` for
    // each as it finishes, in the order they finish. Returns when every job has finished.
    static void send_all(const std::vector<Job>& jobs, const std::function<void(std::size_t, HttpOutcome)>& done);

private:
    friend class HttpClientBuilder;
    HttpClient(HttpClientOptions options, bool loopback) : options_(std::move(options)), loopback_(loopback) {}
    HttpClientOptions options_;
    bool loopback_ = false;
};

}  // namespace mivora::http
