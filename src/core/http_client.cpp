/*
 * Sends HTTP requests through libcurl, opened at run time and resolved symbol by symbol into one
 * shared table. A builder gathers time limits, size cap, redirects, proxies and connect-to
 * mappings, checks them and yields a client. Each request gets a Transfer whose handle prepare
 * configures, whose header and body callbacks fill the response, and which finish turns into a
 * response or a classified error. send runs one transfer on the calling thread; send_all drives
 * several through one multi handle. A process-wide override, read once from a JSON file named by
 * an environment variable, adds mappings and a CA file to every non-loopback client.
 */
#include "core/http_client.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <type_traits>

#include <fmt/format.h>

#include "core/json.hpp"

namespace mivora::http {
namespace {

// libcurl, loaded at the first request rather than by the program loader: it brings some thirty
// libraries (TLS, Kerberos, LDAP, SSH, IDN), and a start that makes no request should not pay for
// mapping them. The entry points are libcurl's own, checked against its header.
struct Curl {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_perform) multi_perform = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_multi_poll) multi_poll = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_strerror) url_strerror = nullptr;
    decltype(&::curl_free) free = nullptr;
};

// Loaded and initialised once; an error names why libcurl is not to be had.
Result<const Curl*> load_curl() {
    // As a function-local static the lambda runs once even when several threads call first; a
    // failure is cached too, so a missing library is never retried in this process.
    static const Result<const Curl*> loaded = []() -> Result<const Curl*> {
        // RTLD_NODELETE keeps the code mapped for the process's life, so the cached function
        // pointers cannot dangle.
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!library) {
            const char* reason = ::dlerror();
            return fail(fmt::format("libcurl could not be loaded: {}", reason ? reason : "unknown reason"));
        }
        static Curl curl;
        std::string missing;
        // Resolves every name before reporting, but keeps only the first missing one for the
        // message.
        auto find = [&](auto& entry, const char* name) {
            entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(::dlsym(library, name));
            if (!entry && missing.empty()) missing = name;
        };
        find(curl.global_init, "curl_global_init");
        find(curl.easy_init, "curl_easy_init");
        find(curl.easy_cleanup, "curl_easy_cleanup");
        find(curl.easy_setopt, "curl_easy_setopt");
        find(curl.easy_getinfo, "curl_easy_getinfo");
        find(curl.easy_perform, "curl_easy_perform");
        find(curl.easy_strerror, "curl_easy_strerror");
        find(curl.slist_append, "curl_slist_append");
        find(curl.slist_free_all, "curl_slist_free_all");
        find(curl.multi_init, "curl_multi_init");
        find(curl.multi_add_handle, "curl_multi_add_handle");
        find(curl.multi_remove_handle, "curl_multi_remove_handle");
        find(curl.multi_perform, "curl_multi_perform");
        find(curl.multi_info_read, "curl_multi_info_read");
        find(curl.multi_poll, "curl_multi_poll");
        find(curl.multi_cleanup, "curl_multi_cleanup");
        find(curl.url, "curl_url");
        find(curl.url_cleanup, "curl_url_cleanup");
        find(curl.url_set, "curl_url_set");
        find(curl.url_get, "curl_url_get");
        find(curl.url_strerror, "curl_url_strerror");
        find(curl.free, "curl_free");
        if (!missing.empty()) return fail(fmt::format("libcurl could not be loaded: it has no {}", missing));
        // curl_global_init runs here once, before any handle is created, as libcurl requires.
        if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("libcurl could not be initialised");
        return &curl;
    }();
    return loaded;
}

// Only reached once a client was built, which loaded libcurl.
const Curl& curl() { return **load_curl(); }

// ASCII-only, locale-independent case-insensitive comparison, used for header names.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Strips the line ending and surrounding blanks from a header line; at the front only spaces and
// tabs are removed.
std::string_view trim_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line;
}

std::string scheme_of(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return {};
    std::string scheme(url.substr(0, colon));
    for (auto& c : scheme) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return scheme;
}

// One request in flight: its handle, its callbacks' state, and what has arrived so far.
struct Transfer {
    // Borrowed: the client and request must outlive the transfer, which send and send_all ensure
    // by keeping them on their own stack or in the jobs.
    const HttpClient* client = nullptr;
    const HttpRequest* request = nullptr;
    CURL* easy = nullptr;
    // Lists handed to libcurl by pointer, so they must live as long as the handle; the destructor
    // frees them only after cleaning up the handle.
    curl_slist* headers = nullptr;
    curl_slist* connect_to = nullptr;
    curl_slist* resolve = nullptr;
    // libcurl writes its detailed message here; finish prefers it over the generic text for the
    // code.
    char error[CURL_ERROR_SIZE] = {};
    HttpResponse response;
    // Cleared at each status line, so headers of an interim or redirect response never mix with
    // those of the final one.
    std::vector<Header> block;  // headers of the response currently arriving
    bool location_seen = false;
    bool head_complete = false;
    // Set when a callback aborted on purpose after the head, so finish can treat the resulting
    // write error as success.
    bool stopped_after_head = false;
    bool too_large = false;

    // The request's cap wins over the client's; a client cap of 1 MiB with a request cap of 4096
    // stops bodies above 4096 bytes.
    std::size_t cap() const { return request->max_response_bytes.value_or(client->options().max_response_bytes); }

    ~Transfer() {
        if (easy) curl().easy_cleanup(easy);
        if (headers) curl().slist_free_all(headers);
        if (connect_to) curl().slist_free_all(connect_to);
        if (resolve) curl().slist_free_all(resolve);
    }
};

// libcurl calls this once per header line of every response in the chain, including the blank line
// ending each head; returning anything but the given length aborts the transfer with a write
// error.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    std::string_view raw(data, length);
    if (raw.starts_with("HTTP/")) {  // a new response begins
        t.block.clear();
        t.location_seen = false;
        return length;
    }
    auto line = trim_line(raw);
    if (!line.empty()) {
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            // Lines without a colon are dropped; names and values are trimmed on both sides.
            Header h{std::string(trim_line(line.substr(0, colon))), std::string(trim_line(line.substr(colon + 1)))};
            if (iequals(h.name, "location")) t.location_seen = true;
            t.block.push_back(std::move(h));
        }
        return length;
    }
    // End of one response head.
    long code = 0;
    // At the blank line the status code libcurl reports belongs to the head that just ended.
    curl().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return length;  // informational; the real head follows
    t.response.status = static_cast<std::uint16_t>(std::clamp<long>(code, 0, 65535));
    t.response.headers = t.block;
    t.response.head_at = std::chrono::steady_clock::now();
    const long max_redirects = t.client->options().max_redirects;
    // A 3xx carrying Location is being followed by libcurl, so it is not taken as the final head
    // and head_complete stays false; with redirects off, or without Location, the 3xx is the final
    // answer.
    if (max_redirects > 0 && code >= 300 && code < 400 && t.location_seen) return length;  // being followed
    t.head_complete = true;
    if (!t.request->head_only) {
        curl_off_t declared = -1;
        // A declared Content-Length above the cap fails the request before any body arrives; an
        // unknown length (-1) is left to the running check in on_body.
        if (curl().easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared >= 0 &&
            static_cast<std::uint64_t>(declared) > t.cap()) {
            t.too_large = true;
            return 0;  // ends the transfer before any of the body is read
        }
    }
    if (t.request->head_only) {
        t.stopped_after_head = true;
        return 0;  // ends the transfer here; reported as success below
    }
    return length;
}

// Returning 0 aborts the transfer; finish then reports success for a head-only request and a
// body-too-large error otherwise.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (t.request->head_only) {
        if (!t.head_complete) return length;  // the body of a redirect being followed
        t.stopped_after_head = true;
        return 0;
    }
    // Checked before appending, so the stored body never exceeds the cap: with a cap of 100 and 90
    // bytes held, a 20-byte chunk fails the request instead of being truncated.
    if (t.response.body.size() + length > t.cap()) {
        t.too_large = true;
        return 0;
    }
    t.response.body.append(data, length);
    return length;
}

template <class V>
bool set(CURL* easy, CURLoption option, V value) {
    return curl().easy_setopt(easy, option, value) == CURLE_OK;
}

// Lets the request veto each address before a socket exists; CURL_SOCKET_BAD makes that connection
// attempt fail. Sockets are created close-on-exec so child processes do not inherit them.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.request->admit_socket && !t.request->admit_socket(&address->addr, address->addrlen)) return CURL_SOCKET_BAD;
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Prepares the handle of `t`; an error is a configuration failure of this request.
std::optional<HttpError> prepare(Transfer& t) {
    const auto& o = t.client->options();
    const auto& r = *t.request;
    t.easy = curl().easy_init();
    if (!t.easy) return HttpError{ErrorKind::Configuration, "could not create a transfer handle", std::nullopt};
    CURL* e = t.easy;
    // The Transfer's address is the handle's private data and every callback's user pointer, so it
    // must not move while the handle lives. One protocol list restricts both the first URL and
    // each redirect target.
    bool ok = set(e, CURLOPT_ERRORBUFFER, t.error) && set(e, CURLOPT_PRIVATE, static_cast<void*>(&t)) &&
              set(e, CURLOPT_NOSIGNAL, 1L) && set(e, CURLOPT_PROTOCOLS_STR, o.protocols.c_str()) &&
              set(e, CURLOPT_REDIR_PROTOCOLS_STR, o.protocols.c_str()) &&
              set(e, CURLOPT_HEADERFUNCTION, on_header) && set(e, CURLOPT_HEADERDATA, static_cast<void*>(&t)) &&
              set(e, CURLOPT_WRITEFUNCTION, on_body) && set(e, CURLOPT_WRITEDATA, static_cast<void*>(&t)) &&
              set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
              set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count())) &&
              set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    if (ok && o.read_timeout) {
        // Rounded up because libcurl's low-speed window is in whole seconds: 1500 ms becomes 2 s,
        // over which less than 1 byte per second aborts; never below 1 s.
        long seconds = static_cast<long>((o.read_timeout->count() + 999) / 1000);
        ok = set(e, CURLOPT_LOW_SPEED_LIMIT, 1L) && set(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, seconds));
    }
    // The builder already clamps max_redirects to zero or more; zero turns following off, so a 3xx
    // becomes the response.
    if (ok && o.max_redirects > 0)
        ok = set(e, CURLOPT_FOLLOWLOCATION, 1L) && set(e, CURLOPT_MAXREDIRS, o.max_redirects);
    else if (ok)
        ok = set(e, CURLOPT_FOLLOWLOCATION, 0L);
    if (ok && !o.user_agent.empty()) ok = set(e, CURLOPT_USERAGENT, o.user_agent.c_str());
    if (ok && !o.ca_file.empty()) ok = set(e, CURLOPT_CAINFO, o.ca_file.c_str());
    // A failed append returns at once; the list built so far stays in the Transfer, whose
    // destructor frees it.
    for (const auto& mapping : o.connect_to) {
        if (!ok) break;
        auto* next = curl().slist_append(t.connect_to, mapping.c_str());
        if (!next) return HttpError{ErrorKind::Configuration, "could not add a connect-to mapping", std::nullopt};
        t.connect_to = next;
    }
    if (ok && t.connect_to) ok = set(e, CURLOPT_CONNECT_TO, t.connect_to);
    for (const auto& entry : r.resolve) {
        if (!ok) break;
        auto* next = curl().slist_append(t.resolve, entry.c_str());
        if (!next) return HttpError{ErrorKind::Configuration, "could not add a pinned resolution", std::nullopt};
        t.resolve = next;
    }
    if (ok && t.resolve) ok = set(e, CURLOPT_RESOLVE, t.resolve);
    // A per-request timeout replaces the client's overall limit; zero or below is raised to 1 ms,
    // since 0 would mean no limit to libcurl.
    if (ok && r.timeout) ok = set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, r.timeout->count())));
    if (ok && r.admit_socket)
        ok = set(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket) && set(e, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&t));
    if (ok && !o.unix_socket.empty()) ok = set(e, CURLOPT_UNIX_SOCKET_PATH, o.unix_socket.c_str());

    // The proxy is always set: "" is a direct connection and keeps libcurl from reading the proxy
    // variables of our own environment.
    if (ok) {
        std::string proxy = t.client->proxy_for(r.url);
        ok = set(e, CURLOPT_PROXY, proxy.c_str());
        // A loopback client also sets NOPROXY to "*", so no host is ever proxied; otherwise the
        // no-proxy list matters only when a proxy was chosen.
        if (ok && t.client->is_loopback()) ok = set(e, CURLOPT_NOPROXY, "*");
        else if (ok && !proxy.empty()) ok = set(e, CURLOPT_NOPROXY, o.no_proxy.c_str());
    }
    if (!ok) return HttpError{ErrorKind::Configuration, "could not configure the transfer", std::nullopt};

    for (const auto& h : r.headers) {
        // Colons in names, or line breaks in either part, are refused because they would split
        // into extra header lines.
        if (h.name.empty() || h.name.find_first_of(":\r\n") != std::string::npos ||
            h.value.find_first_of("\r\n") != std::string::npos)
            return HttpError{ErrorKind::Configuration, fmt::format("invalid header `{}`", h.name), std::nullopt};
        // "Name;" is libcurl's form for sending a header with an empty value; "Name:" alone would
        // instead remove that header.
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        auto* next = curl().slist_append(t.headers, line.c_str());
        if (!next) return HttpError{ErrorKind::Configuration, "could not add a header", std::nullopt};
        t.headers = next;
    }
    // A body goes out with the head at once: libcurl would otherwise wait up to a second for a
    // "100 Continue" that most servers never send.
    if (r.body) {
        auto* next = curl().slist_append(t.headers, "Expect:");
        if (!next) return HttpError{ErrorKind::Configuration, "could not add a header", std::nullopt};
        t.headers = next;
    }
    if (t.headers && !set(e, CURLOPT_HTTPHEADER, t.headers))
        return HttpError{ErrorKind::Configuration, "could not set the headers", std::nullopt};

    // A space or line break in the method would corrupt the request line.
    if (r.method.empty() || r.method.find_first_of(" \r\n") != std::string::npos)
        return HttpError{ErrorKind::Configuration, fmt::format("invalid method `{}`", r.method), std::nullopt};
    ok = true;
    // HEAD uses NOBODY so libcurl expects no body; GET needs nothing; any other method is sent
    // verbatim as a custom request.
    if (r.method == "HEAD") {
        ok = set(e, CURLOPT_NOBODY, 1L);
    } else if (r.method != "GET") {
        ok = set(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (ok && r.body) {
        // The size is set before COPYPOSTFIELDS so bytes after an embedded NUL are still sent, and
        // libcurl keeps its own copy. A body makes libcurl send POST, so another method such as
        // PUT is set again.
        ok = set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size())) &&
             set(e, CURLOPT_COPYPOSTFIELDS, r.body->c_str());
        if (ok && r.method != "POST") ok = set(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (ok) ok = set(e, CURLOPT_URL, r.url.c_str());
    if (!ok) return HttpError{ErrorKind::Configuration, "could not configure the transfer", std::nullopt};
    return std::nullopt;
}

// Maps libcurl's result onto the coarse kinds callers act on: timeouts, failures to reach or
// verify a peer or proxy, redirect problems, and requests that could never have been sent;
// everything else is a request error.
ErrorKind classify(CURLcode code, const Transfer& t) {
    long redirects = 0;
    curl().easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects);
    long connect_code = 0;
    curl().easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorKind::Timeout;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_PROXY:
            return ErrorKind::Connect;
        case CURLE_TOO_MANY_REDIRECTS:
            return ErrorKind::Redirect;
        case CURLE_UNSUPPORTED_PROTOCOL:
            // After a redirect, an unsupported protocol means the server pointed outside the
            // allowed list; before any redirect the URL itself used one.
            return redirects > 0 ? ErrorKind::Redirect : ErrorKind::Configuration;
        case CURLE_URL_MALFORMAT:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_NOT_BUILT_IN:
            return ErrorKind::Configuration;
        default:
            // A proxy that refused the tunnel ends the transfer with a receive error.
            if (connect_code >= 300) return ErrorKind::Connect;
            return ErrorKind::Request;
    }
}

// A write error counts as success only when a callback stopped a head-only request on purpose; a
// too-large body overrides the kind classify would give.
HttpOutcome finish(Transfer& t, CURLcode code) {
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.stopped_after_head)) {
        char* effective = nullptr;
        if (curl().easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
            t.response.effective_url = effective;
        if (!t.head_complete) {  // e.g. a 3xx answer that was not followed after all
            long status = 0;
            curl().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
            t.response.status = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535));
            // head_at keeps the time of the last head on_header saw; it is stamped now only when
            // no head was recorded at all.
            if (t.response.head_at == std::chrono::steady_clock::time_point{})
                t.response.head_at = std::chrono::steady_clock::now();
        }
        return std::move(t.response);
    }
    HttpError error;
    if (t.too_large) {
        error.kind = ErrorKind::Request;
        error.message = fmt::format("response body exceeds {} bytes", t.cap());
        error.body_too_large = true;
    } else {
        error.kind = classify(code, t);
        error.message = t.error[0] ? std::string(t.error) : std::string(curl().easy_strerror(code));
    }
    // A failed request still carries the last HTTP status or, when the server never answered, a
    // proxy's CONNECT status of 300 or more, such as 407.
    long status = 0;
    curl().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status <= 0) {
        long connect_code = 0;
        curl().easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
        if (connect_code >= 300) status = connect_code;
    }
    if (status > 0 && status <= 65535) error.status = static_cast<std::uint16_t>(status);
    return std::unexpected(std::move(error));
}

}  // namespace

// Lower-case names for error kinds; a value outside the enumerators falls back to "request".
std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Timeout: return "timeout";
        case ErrorKind::Connect: return "connect";
        case ErrorKind::Redirect: return "redirect";
        case ErrorKind::Configuration: return "configuration";
        case ErrorKind::Request: return "request";
    }
    return "request";
}

// First match wins, compared case-insensitively; a repeated header returns only its first value.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return h.value;
    return std::nullopt;
}

HttpClientBuilder& HttpClientBuilder::timeout(std::chrono::milliseconds limit) {
    options_.timeout = limit;
    return *this;
}
HttpClientBuilder& HttpClientBuilder::connect_timeout(std::chrono::milliseconds limit) {
    options_.connect_timeout = limit;
    return *this;
}
HttpClientBuilder& HttpClientBuilder::read_timeout(std::chrono::milliseconds limit) {
    options_.read_timeout = limit;
    return *this;
}
HttpClientBuilder& HttpClientBuilder::max_redirects(long count) {
    // Negative counts are clamped to 0, which disables following.
    options_.max_redirects = std::max(0L, count);
    return *this;
}
HttpClientBuilder& HttpClientBuilder::max_response_bytes(std::size_t bytes) {
    options_.max_response_bytes = bytes;
    return *this;
}
HttpClientBuilder& HttpClientBuilder::user_agent(std::string agent) {
    options_.user_agent = std::move(agent);
    return *this;
}
HttpClientBuilder& HttpClientBuilder::ca_file(std::string path) {
    options_.ca_file = std::move(path);
    return *this;
}
HttpClientBuilder& HttpClientBuilder::unix_socket(std::string path) {
    options_.unix_socket = std::move(path);
    return *this;
}
HttpClientBuilder& HttpClientBuilder::connect_to(std::string mapping) {
    options_.connect_to.push_back(std::move(mapping));
    return *this;
}
HttpClientBuilder& HttpClientBuilder::protocols(std::string schemes) {
    options_.protocols = std::move(schemes);
    return *this;
}

// Callable only on an rvalue builder, which it moves into the result. Unknown schemes are accepted
// by the parser so the check below decides; the URL is stored as given and no_proxy replaces any
// earlier list.
Result<HttpClientBuilder> HttpClientBuilder::proxy(ProxyScope scope, std::string_view url, std::string_view no_proxy) && {
    std::string text(url);
    auto loaded = load_curl();
    if (!loaded) return fail(loaded.error());
    const Curl& curl = **loaded;
    CURLU* handle = curl.url();
    if (!handle) return fail("out of memory");
    CURLUcode rc = curl.url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    std::string scheme;
    if (rc == CURLUE_OK) {
        char* part = nullptr;
        if (curl.url_get(handle, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) {
            scheme = part;
            curl.free(part);
        }
    }
    curl.url_cleanup(handle);
    if (rc != CURLUE_OK) return fail(curl.url_strerror(rc));
    if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks4a" && scheme != "socks5" &&
        scheme != "socks5h")
        return fail(fmt::format("unsupported proxy scheme `{}`", scheme));
    switch (scope) {
        case ProxyScope::Http: options_.http_proxy = text; break;
        case ProxyScope::Https: options_.https_proxy = text; break;
        case ProxyScope::All: options_.all_proxy = text; break;
    }
    options_.no_proxy = std::string(no_proxy);
    return std::move(*this);
}

// Clears every scope; a client built this way passes "" as the proxy and connects directly.
HttpClientBuilder& HttpClientBuilder::no_proxy() {
    options_.http_proxy.reset();
    options_.https_proxy.reset();
    options_.all_proxy.reset();
    options_.no_proxy.clear();
    return *this;
}

// A loopback client also skips the outside-address override in build and ignores proxies in
// proxy_for.
HttpClientBuilder& HttpClientBuilder::loopback() {
    no_proxy();
    loopback_ = true;
    return *this;
}

// Loading libcurl first means no client exists without it. A non-loopback client gets the
// override's mappings after its own and the override's CA file only when none was set; a broken
// override file fails every such build.
Result<HttpClient> HttpClientBuilder::build() const {
    if (auto loaded = load_curl(); !loaded) return fail(loaded.error());
    if (options_.timeout.count() <= 0 || options_.connect_timeout.count() <= 0)
        return fail("time limits must be positive");
    if (options_.max_response_bytes == 0) return fail("the response size cap must be positive");
    if (loopback_) return HttpClient(options_, loopback_);
    const OutsideOverride redirection = outside_override();
    if (!redirection.problem.empty()) return fail(redirection.problem);
    HttpClientOptions options = options_;
    options.connect_to.insert(options.connect_to.end(), redirection.connect_to.begin(), redirection.connect_to.end());
    if (options.ca_file.empty()) options.ca_file = redirection.ca_file;
    return HttpClient(std::move(options), loopback_);
}

// ---- the test-only override of outside addresses ---------------------------------------------------

namespace {

// A single string becomes a one-element list; any non-string item fails with the member's name in
// the message.
Result<std::vector<std::string>> read_text_list(const json& value, std::string_view member) {
    std::vector<std::string> list;
    if (value.is_string()) {
        list.push_back(value.get<std::string>());
        return list;
    }
    if (!value.is_array()) return fail(fmt::format("`{}` must be a string or a list of strings", member));
    for (const auto& item : value) {
        if (!item.is_string()) return fail(fmt::format("`{}` must be a string or a list of strings", member));
        list.push_back(item.get<std::string>());
    }
    return list;
}

// Filled on first use from the environment or by set_outside_override; the mutex guards both the
// lazy read and replacement.
std::mutex g_override_mutex;
std::optional<OutsideOverride> g_override;

}  // namespace

Result<OutsideOverride> parse_outside_override(std::string_view text) {
    auto parsed = parse_json_tracking_duplicates(text, 16);
    if (!parsed) return fail(parsed.error());
    strip_duplicate_markers(*parsed);
    if (!parsed->is_object()) return fail("the override must be a JSON object");
    OutsideOverride result;
    // Every member is optional; an absent one keeps its default, while a present one of the wrong
    // type fails the whole override.
    if (auto it = parsed->find("addresses"); it != parsed->end()) {
        if (!it->is_object()) return fail("`addresses` must be an object");
        for (const auto& [name, value] : it->items()) {
            auto list = read_text_list(value, fmt::format("addresses.{}", name));
            if (!list) return fail(list.error());
            result.addresses[name] = std::move(*list);
        }
    }
    if (auto it = parsed->find("connectTo"); it != parsed->end()) {
        auto list = read_text_list(*it, "connectTo");
        if (!list) return fail(list.error());
        result.connect_to = std::move(*list);
    }
    if (auto it = parsed->find("caFile"); it != parsed->end()) {
        if (!it->is_string()) return fail("`caFile` must be a string");
        result.ca_file = it->get<std::string>();
    }
    return result;
}

// Never fails outright: an unreadable or invalid file is recorded as a problem, so build refuses
// every outside client with the reason.
OutsideOverride read_outside_override(const std::string& path) {
    auto unusable = [&](std::string_view why) {
        OutsideOverride broken;
        broken.problem = fmt::format("the outside-address override {} is unusable: {}", path, why);
        return broken;
    };
    std::ifstream in(path, std::ios::binary);
    if (!in) return unusable("it cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = parse_outside_override(text.str());
    if (!parsed) return unusable(parsed.error());
    return std::move(*parsed);
}

// The environment variable is consulted only on the first call; unset or empty caches an empty
// override. A copy is returned so no caller holds a reference past the lock.
OutsideOverride outside_override() {
    std::lock_guard lock(g_override_mutex);
    if (!g_override) {
        const char* path = std::getenv(std::string(kOutsideOverrideVariable).c_str());
        g_override = path && *path ? read_outside_override(path) : OutsideOverride{};
    }
    return *g_override;
}

// Passing nullopt makes the next outside_override read the environment again.
void set_outside_override(std::optional<OutsideOverride> replacement) {
    std::lock_guard lock(g_override_mutex);
    g_override = std::move(replacement);
}

std::vector<std::string> outside_addresses(std::string_view name) {
    const auto redirection = outside_override();
    auto it = redirection.addresses.find(name);
    return it == redirection.addresses.end() ? std::vector<std::string>{} : it->second;
}

// A scheme-specific proxy wins over the all-scopes one; with only an all proxy set, an "https" URL
// uses it, and with none set the empty string means a direct connection.
std::string HttpClient::proxy_for(std::string_view url) const {
    if (loopback_) return {};
    auto scheme = scheme_of(url);
    if (scheme == "http" && options_.http_proxy) return *options_.http_proxy;
    if (scheme == "https" && options_.https_proxy) return *options_.https_proxy;
    return options_.all_proxy.value_or(std::string());
}

// The Transfer lives on this frame, so the callbacks' pointers into it stay valid through the
// blocking perform, and its destructor releases the handle on every path.
HttpOutcome HttpClient::send(const HttpRequest& request) const {
    Transfer t;
    t.client = this;
    t.request = &request;
    if (auto problem = prepare(t)) return std::unexpected(std::move(*problem));
    return finish(t, curl().easy_perform(t.easy));
}

HttpOutcome HttpClient::get(std::string url, std::vector<Header> headers) const {
    HttpRequest r;
    r.url = std::move(url);
    r.headers = std::move(headers);
    return send(r);
}

HttpOutcome HttpClient::post(std::string url, std::vector<Header> headers, std::string body) const {
    HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return send(r);
}

// Runs all jobs on the calling thread through one multi handle and calls done once per job index,
// in completion order; jobs that cannot be prepared or added are reported at once.
void HttpClient::send_all(const std::vector<Job>& jobs, const std::function<void(std::size_t, HttpOutcome)>& done) {
    if (auto loaded = load_curl(); !loaded) {
        for (std::size_t i = 0; i < jobs.size(); ++i)
            done(i, std::unexpected(HttpError{ErrorKind::Configuration, loaded.error(), std::nullopt}));
        return;
    }
    CURLM* multi = curl().multi_init();
    // Heap-allocated so each Transfer's address, registered with libcurl, stays fixed; an empty
    // slot marks a job already reported.
    std::vector<std::unique_ptr<Transfer>> transfers(jobs.size());
    std::size_t active = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        auto t = std::make_unique<Transfer>();
        t->client = jobs[i].client;
        t->request = &jobs[i].request;
        if (!multi) {
            done(i, std::unexpected(HttpError{ErrorKind::Configuration, "could not create a transfer group", std::nullopt}));
            continue;
        }
        if (auto problem = prepare(*t)) {
            done(i, std::unexpected(std::move(*problem)));
            continue;
        }
        if (curl().multi_add_handle(multi, t->easy) != CURLM_OK) {
            done(i, std::unexpected(HttpError{ErrorKind::Configuration, "could not start the transfer", std::nullopt}));
            continue;
        }
        transfers[i] = std::move(t);
        ++active;
    }
    while (active > 0) {
        int running = 0;
        if (curl().multi_perform(multi, &running) != CURLM_OK) break;
        int queued = 0;
        while (CURLMsg* msg = curl().multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            for (std::size_t i = 0; i < transfers.size(); ++i) {
                if (!transfers[i] || transfers[i]->easy != msg->easy_handle) continue;
                CURLcode result = msg->data.result;
                curl().multi_remove_handle(multi, transfers[i]->easy);
                auto outcome = finish(*transfers[i], result);
                // The transfer is destroyed before done runs, so done receives only the outcome.
                transfers[i].reset();
                --active;
                done(i, std::move(outcome));
                break;
            }
        }
        // Waits for socket activity or at most 200 ms, so the loop does not spin while transfers
        // are idle.
        if (active > 0) curl().multi_poll(multi, nullptr, 0, 200, nullptr);
    }
    // Only reached with transfers left when the group itself failed.
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        if (!transfers[i]) continue;
        curl().multi_remove_handle(multi, transfers[i]->easy);
        transfers[i].reset();
        done(i, std::unexpected(HttpError{ErrorKind::Request, "the transfer group failed", std::nullopt}));
    }
    if (multi) curl().multi_cleanup(multi);
}

}  // namespace mivora::http
