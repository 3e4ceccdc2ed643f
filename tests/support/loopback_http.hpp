/*
 * Acceptor owns a listening socket on a kernel-chosen port and a thread that polls it every 50 ms.
 * For each accepted connection it starts a worker thread that runs a handler and then closes the
 * descriptor. LoopbackHttpServer and LoopbackProxy each own an Acceptor whose handler is their
 * serve, which parses the request with read_request. The helpers' waits run in steps of 50 ms or
 * less and check the Acceptor's stop flag, so stop() can join every thread. closed_loopback_port
 * and ScopedEnvironment are independent helpers for tests that need an unused port or temporary
 * environment variables.
 */
#pragma once
// Small HTTP/1.1 servers on loopback addresses for the network tests: a canned-answer server and a
// forwarding proxy (absolute-form requests and CONNECT tunnels). Both bind 127.0.0.0/8 only, and
// the proxy only ever connects to 127.0.0.0/8, so nothing leaves the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace mivora::testing {

struct SeenRequest {
    std::string method;
    std::string target;  // as written on the request line
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Names compare case-insensitively and the first match wins, so header("content-length") finds
    // a "Content-Length: 12" line and returns "12".
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers) {
            if (k.size() != name.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < k.size(); ++i) same = same && std::tolower(k[i]) == std::tolower(name[i]);
            if (same) return v;
        }
        return std::nullopt;
    }
};

struct CannedResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay{0};  // before anything is sent
    bool stall_after_head = false;       // send the head, then nothing until the peer goes
};

namespace loopback_detail {

// Binding port 0 lets the kernel pick a free port, which is read back into `port`; on a failed
// bind or listen the result is -1 and `port` is left unchanged.
inline int listen_on(const std::string& address, std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = 0;
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    return fd;
}

// Returns a connected socket or -1; an address that is not dotted IPv4 fails before any connect is
// tried.
inline int connect_to(const std::string& address, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops because send may write fewer bytes than asked; MSG_NOSIGNAL turns a closed peer into a
// false return instead of SIGPIPE.
inline bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Waits for `fd` to be readable, or for `stop`. False on stop.
inline bool wait_readable(int fd, const std::atomic<bool>& stop) {
    while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 50);
        // poll also reports readiness on hangup or error, so the caller's next recv sees the 0 or
        // -1 and gives up.
        if (r > 0) return true;
    }
    return false;
}

// Reads a request head (and the body its Content-Length names). `rest` gets bytes beyond the head.
inline std::optional<SeenRequest> read_request(int fd, const std::atomic<bool>& stop, std::string& rest,
                                               bool read_body = true) {
    std::string data;
    char chunk[4096];
    std::size_t end;
    // The head may arrive in pieces, and the chunk that completes it may also carry body or tunnel
    // bytes.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        if (!wait_readable(fd, stop)) return std::nullopt;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return std::nullopt;
        data.append(chunk, static_cast<std::size_t>(n));
        // A head over 1 MiB with no blank line yet counts as a failed request instead of being
        // buffered without end.
        if (data.size() > (1u << 20)) return std::nullopt;
    }
    SeenRequest r;
    std::string head = data.substr(0, end);
    rest = data.substr(end + 4);
    auto line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto s1 = first.find(' ');
    auto s2 = first.find(' ', s1 + 1);
    // For "GET /x HTTP/1.1", s1 is 3 and s2 is 6, so method is "GET" and target is the 2 bytes
    // from offset 4, "/x"; a line with fewer than two spaces is rejected.
    if (s1 == std::string::npos || s2 == std::string::npos) return std::nullopt;
    r.method = first.substr(0, s1);
    r.target = first.substr(s1 + 1, s2 - s1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto next = head.find("\r\n", pos);
        std::string line = head.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        auto colon = line.find(':');
        // Lines without a colon are skipped, and only leading spaces are trimmed from a value.
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.emplace_back(line.substr(0, colon), value);
        }
        if (next == std::string::npos) break;
        pos = next + 2;
    }
    // With read_body false, as the proxy calls it, any body stays in `rest` for the caller to pass
    // on.
    if (read_body) {
        std::size_t length = 0;
        // Without Content-Length the body is empty and everything after the head stays in `rest`.
        if (auto cl = r.header("content-length")) length = std::stoul(*cl);
        while (rest.size() < length) {
            if (!wait_readable(fd, stop)) return std::nullopt;
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            rest.append(chunk, static_cast<std::size_t>(n));
        }
        r.body = rest.substr(0, length);
        // Bytes past the body, such as a pipelined request, remain in `rest`.
        rest.erase(0, length);
    }
    return r;
}

inline std::string reason_of(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        // Any other status gets the generic phrase "Status"; clients go by the number.
        default: return "Status";
    }
}

// Sleeps for `d` in small steps; false when stopped first.
inline bool pause_for(std::chrono::milliseconds d, const std::atomic<bool>& stop) {
    // Checks stop every 10 ms, so a long canned delay ends soon after stop().
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
        if (stop.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Copies bytes both ways until one side closes or `stop`.
inline void pipe_both(int a, int b, const std::atomic<bool>& stop) {
    char chunk[16384];
    while (!stop.load()) {
        // p[0] is `a`, whose bytes go to `b`; p[1] is `b`, whose bytes go to `a`.
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        int r = ::poll(p, 2, 50);
        if (r <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::recv(p[i].fd, chunk, sizeof chunk, 0);
            // End of stream or an error on either side ends both directions; the callers then
            // close their sockets.
            if (n <= 0) return;
            if (!send_all(i == 0 ? b : a, std::string_view(chunk, static_cast<std::size_t>(n)))) return;
        }
    }
}

// Accept loop and connection threads shared by the server and the proxy.
class Acceptor {
public:
    using Handler = std::function<void(int fd)>;

    // fd_ is set before the thread starts, so loop sees either the listening socket or -1; with -1
    // the loop ends at once and ok() reports false.
    Acceptor(const std::string& address, Handler handler) : address_(address), handler_(std::move(handler)) {
        fd_ = listen_on(address, port_);
        thread_ = std::thread([this] { loop(); });
    }
    ~Acceptor() { stop(); }

    void stop() {
        // exchange makes stop run once: the owner's destructor and the Acceptor's own destructor
        // both call it.
        if (stop_.exchange(true)) return;
        // The accept thread is joined first so no worker can be added after workers_ is swapped
        // out below.
        if (thread_.joinable()) thread_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            workers.swap(workers_);
        }
        // Workers notice stop_ in their polling waits and return, so these joins end once each
        // handler does.
        for (auto& w : workers) w.join();
        // The listening socket is closed only after every thread that used it has been joined.
        if (fd_ >= 0) ::close(fd_);
    }

    bool ok() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }
    const std::string& address() const { return address_; }
    // Handlers pass this to the loopback_detail waits, so their reads end when stop() runs.
    const std::atomic<bool>& stopping() const { return stop_; }

private:
    void loop() {
        while (!stop_.load() && fd_ >= 0) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms timeout keeps the loop checking stop_ even when no client arrives.
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept simply retries on the next poll.
            if (client < 0) continue;
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, client] {
                // A client may stop reading before the whole answer is out (a redirect it does not
                // follow, a body over its limit): the write then fails in this thread, and the
                // SIGPIPE it raises stays pending here instead of ending the test.
                sigset_t pipe_only;
                sigemptyset(&pipe_only);
                sigaddset(&pipe_only, SIGPIPE);
                ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
                // The worker owns `client` and closes it after the handler returns, so handlers
                // only shut it down, never close it.
                handler_(client);
                ::close(client);
            });
        }
    }

    std::string address_;
    Handler handler_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    // One thread per connection, all kept until stop() joins them.
    std::vector<std::thread> workers_;
};

}  // namespace loopback_detail

// Answers every request with what `handler` gives, one request per connection.
class LoopbackHttpServer {
public:
    using Handler = std::function<CannedResponse(const SeenRequest&)>;

    // acceptor_ is the last member, so handler_, mutex_ and requests_ exist before its thread can
    // call serve.
    explicit LoopbackHttpServer(Handler handler, std::string address = "127.0.0.1")
        : handler_(std::move(handler)),
          acceptor_(std::make_unique<loopback_detail::Acceptor>(address, [this](int fd) { serve(fd); })) {}
    // Joins every worker first, so no serve call is still running while the server's members are
    // torn down.
    ~LoopbackHttpServer() { acceptor_->stop(); }

    bool ok() const { return acceptor_->ok(); }
    std::uint16_t port() const { return acceptor_->port(); }
    std::string origin() const { return "http://" + acceptor_->address() + ":" + std::to_string(port()); }
    std::string url(std::string_view path = "/") const { return origin() + std::string(path); }

    // A copy taken under the lock, so a test can read it while workers still add requests.
    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve(int fd) {
        const auto& stop = acceptor_->stopping();
        std::string rest;
        // The request is recorded before the handler runs, so requests() lists it even when the
        // answer is delayed or never finished.
        auto request = loopback_detail::read_request(fd, stop, rest);
        if (!request) return;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(*request);
        }
        CannedResponse response = handler_(*request);
        // A stop during the delay drops the connection without any answer.
        if (!loopback_detail::pause_for(response.delay, stop)) return;
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                           loopback_detail::reason_of(response.status) + "\r\n";
        for (const auto& [k, v] : response.headers) head += k + ": " + v + "\r\n";
        // Content-Length is always taken from the body and Connection: close is always sent, after
        // the handler's own headers.
        head += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
        if (!loopback_detail::send_all(fd, head)) return;
        // The head promises the full body length, so the client waits for bytes that never come
        // until it gives up or stop() runs.
        if (response.stall_after_head) {
            char c;
            while (loopback_detail::wait_readable(fd, stop))
                if (::recv(fd, &c, 1, 0) <= 0) break;
            return;
        }
        // Half-closing marks the end of the answer; the loop below then waits for the client to
        // close or for stop before the worker closes the socket.
        loopback_detail::send_all(fd, response.body);
        ::shutdown(fd, SHUT_WR);
        char c;
        while (loopback_detail::wait_readable(fd, stop))
            if (::recv(fd, &c, 1, 0) <= 0) break;
    }

    Handler handler_;
    mutable std::mutex mutex_;
    std::vector<SeenRequest> requests_;
    std::unique_ptr<loopback_detail::Acceptor> acceptor_;
};

// A forwarding HTTP proxy: absolute-form requests are passed on in origin form, CONNECT opens a
// tunnel. It records every request line it receives. With `silent`, it reads requests and never
// answers.
class LoopbackProxy {
public:
    explicit LoopbackProxy(bool silent = false, std::string address = "127.0.0.1")
        : silent_(silent),
          acceptor_(std::make_unique<loopback_detail::Acceptor>(address, [this](int fd) { serve(fd); })) {}
    ~LoopbackProxy() { acceptor_->stop(); }

    bool ok() const { return acceptor_->ok(); }
    std::uint16_t port() const { return acceptor_->port(); }
    std::string address() const { return acceptor_->address() + ":" + std::to_string(port()); }
    std::string url() const { return "http://" + address(); }

    // "GET http://127.0.0.2:1234/x", "CONNECT 127.0.0.2:1234", ...
    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    static bool split_host_port(std::string_view authority, std::string& host, std::uint16_t& port) {
        auto colon = authority.rfind(':');
        if (colon == std::string_view::npos) return false;
        host = std::string(authority.substr(0, colon));
        port = static_cast<std::uint16_t>(std::stoi(std::string(authority.substr(colon + 1))));
        return host.starts_with("127.");  // never anywhere but this machine
    }

    void serve(int fd) {
        const auto& stop = acceptor_->stopping();
        std::string rest;
        // read_body false leaves any body or early tunnel bytes in `rest`, forwarded untouched
        // below.
        auto request = loopback_detail::read_request(fd, stop, rest, false);
        if (!request) return;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the silent check, so a silent proxy still lists what it was asked.
            seen_.push_back(request->method + " " + request->target);
        }
        // Silent mode keeps the connection open and reads until the client closes or stop.
        if (silent_) {
            char c;
            while (loopback_detail::wait_readable(fd, stop))
                if (::recv(fd, &c, 1, 0) <= 0) break;
            return;
        }
        std::string host;
        std::uint16_t port = 0;
        if (request->method == "CONNECT") {
            // Refused targets get 403 and unreachable upstreams 502, both with an empty body,
            // before the worker closes the socket.
            if (!split_host_port(request->target, host, port)) {
                loopback_detail::send_all(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
                return;
            }
            int upstream = loopback_detail::connect_to(host, port);
            if (upstream < 0) {
                loopback_detail::send_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
                return;
            }
            // The 200 goes out first so the client sees the tunnel established; then any bytes the
            // client sent early go upstream.
            loopback_detail::send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
            if (!rest.empty()) loopback_detail::send_all(upstream, rest);
            loopback_detail::pipe_both(fd, upstream, stop);
            ::close(upstream);
            return;
        }
        std::string_view target = request->target;
        // Only plain http absolute-form targets are forwarded; anything else gets 400.
        if (!target.starts_with("http://")) {
            loopback_detail::send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        target.remove_prefix(7);
        auto slash = target.find('/');
        std::string_view authority = target.substr(0, slash);
        std::string path = slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
        if (!split_host_port(authority, host, port)) {
            loopback_detail::send_all(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        int upstream = loopback_detail::connect_to(host, port);
        if (upstream < 0) {
            loopback_detail::send_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        // The request line is rewritten into origin form as HTTP/1.1; headers pass on in order
        // except Proxy-Connection, matched only in that exact case.
        std::string head = request->method + " " + path + " HTTP/1.1\r\n";
        for (const auto& [k, v] : request->headers)
            if (k != "Proxy-Connection") head += k + ": " + v + "\r\n";
        head += "\r\n";
        // `rest` holds body bytes already read along with the head; the remaining body and the
        // upstream's answer then flow through pipe_both.
        loopback_detail::send_all(upstream, head + rest);
        loopback_detail::pipe_both(fd, upstream, stop);
        ::close(upstream);
    }

    bool silent_;
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
    std::unique_ptr<loopback_detail::Acceptor> acceptor_;
};

// A loopback port with nothing listening on it.
inline std::uint16_t closed_loopback_port() {
    // The port was bound a moment ago and is closed again, so nothing listens there; it stays 0 if
    // binding failed.
    std::uint16_t port = 0;
    int fd = loopback_detail::listen_on("127.0.0.1", port);
    ::close(fd);
    return port;
}

// Sets process environment variables for the life of the guard, restoring the earlier values.
class ScopedEnvironment {
public:
    // Each variable's earlier value, or its absence, is saved before it is overwritten.
    explicit ScopedEnvironment(std::vector<std::pair<std::string, std::string>> values) {
        for (auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    // Variables that were unset before the guard are unset again instead of being left empty.
    ~ScopedEnvironment() {
        for (auto& [name, old] : saved_) {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace mivora::testing
