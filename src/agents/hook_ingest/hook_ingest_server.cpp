/*
 * Runs the loopback HTTP server that takes hook requests and runtime requests. An Acceptor on a
 * single-threaded io_context accepts sockets under a ConnectionLimiter and gives each one its own
 * strand. Each Connection reads a request head; for a hook route it checks the route, the token
 * and the Origin header, reads a bounded body, and pushes a HookJob onto the shared JobQueue. The
 * server thread pops jobs in arrival order and applies them with handle_job, and each job's answer
 * callback posts the reply back to its connection. Runtime-route requests skip that queue and pass
 * their socket, buffer and parser to the RuntimeRequestQueue. Closing the JobQueue, whether by a
 * stop request or a fatal accept error, ends the loop, and teardown then stops and joins the I/O
 * thread, drops queued jobs and closes the runtime queue.
 */
#include "agents/hook_ingest/hook_ingest_server.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <limits>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "agents/hook_ingest/hook_http.hpp"
#include "agents/rate_limits/claude_rate_limit_store.hpp"
#include "core/time.hpp"
#include "agents/hook_ingest/claude_status_line.hpp"
#include "agents/hook_ingest/hook_status_runtime.hpp"
#include "agents/hook_ingest/session_event.hpp"
#include "platform/connection_limiter.hpp"

namespace mivora {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// ---- small pieces ------------------------------------------------------------------------------

http::response<http::string_body> plain_text_response(std::string text) {
    // Version 11 means HTTP/1.1. write() later overwrites the status and version from the request
    // being answered.
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::content_type, kPlainTextContentType);
    res.body() = std::move(text);
    return res;
}

// Used outside this file. Examples: "abc-1_X" passes, "a b" fails on the space, and an id of 129
// letters fails on length.
bool is_valid_session_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Matching on the header name ignores case, so "X-Mivora-Token" counts too. Any request without
// the header is refused.
bool has_ingest_token(const http::fields& headers, std::string_view token) {
    // Fields iterate in the order they were received; only the first token header counts.
    for (const auto& f : headers) {
        if (!beast::iequals(f.name_string(), kIngestTokenHeader)) continue;
        const std::string_view value = f.value();
        // The lengths are compared first because CRYPTO_memcmp reads exactly token.size() bytes
        // from both sides. It also takes the same time wherever the bytes differ.
        return value.size() == token.size() && CRYPTO_memcmp(value.data(), token.data(), token.size()) == 0;
    }
    return false;
}

// The stopper is copied under the lock and called outside it, so closing the job queue never
// happens while mutex_ is held. A stop that comes before attach only sets the flag, and attach
// then refuses.
void HookIngestServerControl::stop() {
    std::function<void()> stopper;
    {
        std::lock_guard lock(mutex_);
        stop_requested_ = true;
        stopper = stopper_;
    }
    if (stopper) stopper();
}

bool HookIngestServerControl::stop_requested() const {
    std::lock_guard lock(mutex_);
    return stop_requested_;
}

// A false result tells the server loop to close its own queue at once, so a stop that comes before
// start-up still ends the server.
bool HookIngestServerControl::attach(std::function<void()> stopper) {
    std::lock_guard lock(mutex_);
    if (stop_requested_) return false;
    stopper_ = std::move(stopper);
    return true;
}

// Drops the stopper and the shared state that its capture keeps alive. A later stop() only sets
// the flag.
void HookIngestServerControl::detach() {
    std::lock_guard lock(mutex_);
    stopper_ = nullptr;
}

namespace {

// The two routes whose requests go through the JobQueue. The runtime route never becomes a job.
enum class HookRoute { SessionEvents, ClaudeRateLimits };

// A plain-text reply. The body is a short code such as "ok" or "bad_json".
struct HookAnswer {
    http::status status = http::status::ok;
    std::string body;
};

// The answer callback holds a shared_ptr to its Connection, so a queued job keeps that connection
// alive until the job is answered or dropped.
struct HookJob {
    HookRoute route;
    std::string body;
    std::function<void(HookAnswer)> answer;
};

// Complete hook requests in arrival order, for the server thread.
class JobQueue {
public:
    // Fails once the queue is closed, and the caller then closes the connection. The waiter is
    // notified after the lock is released.
    bool push(HookJob job) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
        return true;
    }
    // Blocks until there is work or the queue is closed. Once closed, it returns nullopt even if
    // jobs remain, and clear() drops those jobs.
    std::optional<HookJob> pop() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
        if (closed_) return std::nullopt;
        HookJob job = std::move(jobs_.front());
        jobs_.pop_front();
        return job;
    }
    // Wakes every waiter so that a blocked pop() can see closed_ and return.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    // Drops what is still queued (outside the lock: a job holds its connection).
    void clear() {
        // The swapped-out jobs are destroyed when this function returns, after the lock is
        // released, and any connection held only by those jobs goes with them.
        std::deque<HookJob> dropped;
        {
            std::lock_guard lock(mutex_);
            dropped.swap(jobs_);
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<HookJob> jobs_;
    bool closed_ = false;
};

// Shared through a shared_ptr by the loop, the Acceptor, every Connection and the stop callback,
// so it lives as long as the last of them.
struct ServerShared {
    std::string token;
    HookIngestLimits limits;
    JobQueue jobs;
    std::shared_ptr<RuntimeRequestQueue> runtime_queue;
};

// The interim reply sent to a client that asked for "Expect: 100-continue" before it sends the
// body.
constexpr std::string_view kContinueResponse = "HTTP/1.1 100 Continue\r\n\r\n";
// The longest time spent draining a connection after its final answer. The request deadline can
// shorten it further.
constexpr std::chrono::milliseconds kLingerLimit{2000};

// Compares only the error category, so every Beast HTTP parse error counts, including
// end_of_stream and partial_message. on_header singles those two out again.
bool is_http_parse_error(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category();
}

using Parser = http::request_parser<http::string_body>;

// One client connection: reads a request, routes it, and answers; one request at a time.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // The socket comes from async_accept already bound to its own strand, so every handler of this
    // connection runs in sequence.
    Connection(tcp::socket socket, std::shared_ptr<ServerShared> shared)
        : stream_(std::move(socket)), shared_(std::move(shared)) {}

    // The slot is kept for the connection's whole life. The first read is posted so that it starts
    // on the connection's strand.
    void start(ConnectionSlot slot) {
        slot_ = std::move(slot);
        net::post(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
    }

    // Closes a connection that made way for a newer one (from any thread).
    static void close_later(const std::weak_ptr<Connection>& weak) {
        auto self = weak.lock();
        if (!self) return;
        net::post(self->stream_.get_executor(), [self] { self->close(); });
    }

private:
    void read_header() {
        // A fresh parser is made for every request because a Beast parser handles one message
        // only, and the runtime hand-off may also have moved it away.
        parser_ = std::make_unique<Parser>();
        parser_->header_limit(16 * 1024);
        // Each route sets its own limit once the head is known. (An empty limit would compare below
        // every declared length in this Beast version.)
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        // With the defaults this is min(3000, 10000) = 3000 ms for the whole head, counted from
        // accept or from the previous answer.
        stream_.expires_after(std::min(shared_->limits.head_deadline, shared_->limits.request_deadline));
        http::async_read_header(stream_, buffer_, *parser_,
                                beast::bind_front_handler(&Connection::on_header, shared_from_this()));
    }

    // Malformed heads get a 400 reply and are closed. A timeout, a reset, or a client that closed
    // cleanly between requests (end_of_stream) is closed with no reply.
    void on_header(error_code ec, std::size_t) {
        if (ec) {
            if (is_http_parse_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message)
                reject(http::status::bad_request, "bad_request");
            else
                close();
            return;
        }
        // Tells the limiter through the slot that this connection has sent a request head.
        slot_.mark_active();
        const auto& req = parser_->get();
        // Replies reuse the request's HTTP version, for example 10 for an HTTP/1.0 client.
        version_ = req.version();
        const std::string_view target = req.target();

        // The runtime route is tested before the method, token and Origin checks, so none of those
        // checks runs for it here.
        if (target == kRuntimeRoute) {
            hand_off_runtime_request();
            return;
        }
        std::optional<HookRoute> route;
        if (req.method() == http::verb::post) {
            if (target == kSessionEventsRoute) route = HookRoute::SessionEvents;
            else if (target == kClaudeRateLimitsRoute) route = HookRoute::ClaudeRateLimits;
        }
        // A wrong method on a hook path is also a 404, for example GET /internal/session-events.
        if (!route) return reject(http::status::not_found, "not_found");
        // The checks run in a fixed order: an unknown route gets 404, then a missing or wrong
        // token gets 401, then an Origin header gets 403.
        if (!has_ingest_token(req, shared_->token)) return reject(http::status::unauthorized, "unauthorized");
        // Pages in a browser never reach the hook routes.
        if (req.find(http::field::origin) != req.end()) return reject(http::status::forbidden, "origin_not_allowed");
        read_body(*route);
    }

    void read_body(HookRoute route) {
        const std::size_t cap = shared_->limits.max_body_bytes;
        // A declared length over the cap is refused before any body is read. With the default cap
        // of 1048576, a Content-Length of 2000000 gets a 400 reply. Chunked bodies are caught by
        // the body_limit set next, which makes the read fail.
        if (auto declared = parser_->content_length(); declared && *declared > cap)
            return reject(http::status::bad_request, "bad_request");
        parser_->body_limit(cap);
        // The parser is already done when the head announced no body, for example with
        // Content-Length: 0. The job is then queued without any further read.
        if (parser_->is_done()) return queue_job(route);
        // The body gets its own full request deadline, which replaces the head deadline.
        stream_.expires_after(shared_->limits.request_deadline);
        // Such a client holds back its body until it receives the interim reply, so the reply is
        // written before the rest is read.
        if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
            net::async_write(stream_, net::buffer(kContinueResponse.data(), kContinueResponse.size()),
                             [self = shared_from_this(), route](error_code ec, std::size_t) {
                                 if (ec) return self->close();
                                 self->read_rest(route);
                             });
            return;
        }
        read_rest(route);
    }

    // Reads whatever of the body is not already in buffer_, up to the body_limit that read_body
    // set.
    void read_rest(HookRoute route) {
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this(), route](error_code ec, std::size_t) {
            // When a beast::tcp_stream times out it closes its socket, so no reply can be written.
            if (ec == beast::error::timeout) return self->close();  // the stream is closed already
            // Any other failure, including a body over body_limit, gets a 400 reply and is closed.
            if (ec) return self->reject(http::status::bad_request, "bad_request");
            self->queue_job(route);
        });
    }

    void queue_job(HookRoute route) {
        // The wait for the server thread is not the client's time.
        stream_.expires_never();
        // keep_alive_ is recorded before the body is moved out. The reply is written only later,
        // from the posted handler.
        keep_alive_ = parser_->get().keep_alive();
        // The callback runs on the server thread, so it posts the write back to the connection's
        // executor instead of touching the stream directly.
        HookJob job{route, std::move(parser_->get().body()), [self = shared_from_this()](HookAnswer answer) {
                        net::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
                            self->write(answer.status, std::move(answer.body), self->keep_alive_);
                        });
                    }};
        // A closed queue means the server is shutting down, so the connection is closed without a
        // reply.
        if (!shared_->jobs.push(std::move(job))) close();
    }

    // The factory passed to try_push detaches the raw descriptor from Asio (-1 if the release
    // fails). It moves the buffer, which may already hold body bytes, and the parser into the
    // pending request, and leaves this Connection with no socket.
    void hand_off_runtime_request() {
        const auto& queue = shared_->runtime_queue;
        const bool queued = queue && queue->try_push([this] {
            stream_.expires_never();
            tcp::socket socket = stream_.release_socket();
            error_code ec;
            const int fd = socket.release(ec);
            return std::make_unique<PendingRuntimeRequest>(std::make_unique<PendingRuntimeRequest::Connection>(
                ec ? -1 : fd, std::move(buffer_), std::move(parser_), shared_->limits.request_deadline));
        });
        // With no queue, or a queue that refuses, the client gets a 503 with the runtime_busy JSON
        // body and the connection closes.
        if (!queued) reject(http::status::service_unavailable, std::string(kRuntimeBusyBody));
    }

    // Answers and closes: the rest of the request is not read.
    void reject(http::status status, std::string body) { write(status, std::move(body), false); }

    // The reply is kept in a shared_ptr captured by the handler because async_write needs it alive
    // until the write completes.
    void write(http::status status, std::string body, bool keep_alive) {
        auto res = std::make_shared<http::response<http::string_body>>(plain_text_response(std::move(body)));
        res->result(status);
        res->version(version_);
        res->keep_alive(keep_alive);
        // Sets Content-Length from the body, so that a keep-alive client can find where the reply
        // ends.
        res->prepare_payload();
        // Writing the reply gets a full request deadline.
        stream_.expires_after(shared_->limits.request_deadline);
        http::async_write(stream_, *res, [self = shared_from_this(), res, keep_alive](error_code ec, std::size_t) {
            if (ec) return self->close();  // a failed answer is dropped
            // Without keep-alive, the connection half-closes and drains instead of resetting, so
            // the client can still read the reply.
            if (!keep_alive) return self->linger_close();
            // After a keep-alive reply, the next request starts over with a new parser and the
            // head deadline.
            self->read_header();
        });
    }

    // Closes after the answer without resetting the connection: stop sending, then read and drop
    // what the client still sends until it closes (or a short limit passes).
    void linger_close() {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // With the defaults this is min(2000, 10000) = 2000 ms.
        stream_.expires_after(std::min(kLingerLimit, shared_->limits.request_deadline));
        drain();
    }

    void drain() {
        // Reads into sink_ and throws the bytes away until EOF, an error or the deadline, and then
        // closes.
        stream_.async_read_some(net::buffer(sink_), [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->close();
            self->drain();
        });
    }

    // Errors are ignored, so closing a socket that has already failed is harmless.
    void close() {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::unique_ptr<Parser> parser_;
    std::shared_ptr<ServerShared> shared_;
    // Holding the slot is what counts this connection against the limiter, and the slot is
    // released when the Connection is destroyed.
    ConnectionSlot slot_;
    // Used for replies written before a head has been parsed.
    unsigned version_ = 11;
    // Written on the strand before the job is pushed and read in the posted write.
    bool keep_alive_ = true;
    // Scratch space for drain(). Its contents are never read.
    std::array<char, 8192> sink_{};
};

// The shortest wait before accepting again after a transient failure.
constexpr std::chrono::milliseconds kRetryPause{100};

// Running out of descriptors, buffers or memory, aborted handshakes and interruptions are treated
// as passing. ENFILE and EPROTO are matched as raw system error values.
bool is_transient_accept_error(const error_code& ec) {
    return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
           ec == net::error::connection_aborted || ec == net::error::try_again || ec == net::error::interrupted ||
           (ec.category() == boost::system::system_category() && (ec.value() == ENFILE || ec.value() == EPROTO));
}

// Accepts connections until the listener fails for good; then it closes the job queue, which ends
// the request loop.
class Acceptor {
public:
    Acceptor(net::io_context& ioc, tcp::acceptor& acceptor, std::shared_ptr<ServerShared> shared)
        : ioc_(ioc), acceptor_(acceptor), shared_(std::move(shared)), retry_(ioc),
          limiter_("hook endpoint", listener_connection_cap(shared_->limits.max_connections)) {}

    // Each accepted socket gets a new strand on the single io_context. operation_aborted, from the
    // acceptor being closed at shutdown, ends the loop quietly.
    void accept() {
        acceptor_.async_accept(net::make_strand(ioc_), [this](error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted) return;
            if (ec) {
                if (!is_transient_accept_error(ec)) {
                    // A lasting listener failure closes the job queue, which ends the server loop
                    // in run().
                    shared_->jobs.close();
                    return;
                }
                // Out of descriptors or memory for a moment: try again shortly.
                const int error = ec.category() == boost::system::system_category() ? ec.value() : 0;
                // The wait is the larger of the limiter's answer and 100 ms. For example, a
                // limiter answer of 20 ms still waits 100 ms.
                const auto pause = std::max(limiter_.accept_failed(acceptor_.native_handle(), error), kRetryPause);
                retry_.expires_after(pause);
                // A cancelled wait, when the io_context is stopped or the timer destroyed, does
                // not resume accepting.
                retry_.async_wait([this](error_code wait_ec) {
                    if (!wait_ec) accept();
                });
                return;
            }
            limiter_.accepted();
            auto connection = std::make_shared<Connection>(std::move(socket), shared_);
            // The eviction callback holds only a weak pointer, so the limiter never keeps a
            // connection alive.
            if (auto slot = limiter_.admit([weak = std::weak_ptr<Connection>(connection)] { Connection::close_later(weak); }))
                connection->start(std::move(*slot));
            // A refused connection closes with its object, here.
            accept();
        });
    }

private:
    net::io_context& ioc_;
    tcp::acceptor& acceptor_;
    std::shared_ptr<ServerShared> shared_;
    net::steady_timer retry_;
    ConnectionLimiter limiter_;
};

// Without an app there is nowhere to report, so nothing happens. The id carries the current time
// while the dedupe key stays fixed.
void report_start_failure(host::App* app, const std::string& cause) {
    if (!app) return;
    const std::int64_t now = now_unix_ms();
    const SessionEvent event = make_session_event(
        {
            .id = fmt::format("hook-ingest-fail:{}", now),
            .source = "hook_ingest",
            .session_id = "__system__",
            .project_path = "",
            .session_name = "Mivora 系统",
            .created_at = now,
            .dedupe_key = "hook-ingest-fail",
            .metadata = json{{"kind", "ingest_startup_failure"}},
        },
        {
            .event_type = SessionEventType::HookError,
            .severity = SessionEventSeverity::Error,
            .title = "Hook 接收服务启动失败",
            .body = fmt::format("Hook 接收服务启动失败: {}", cause),
            .requires_attention = true,
            .actionable = false,
        });
    emit_session_event(*app, event);
}

// Runs on the server thread, one job at a time. A session event with a good payload is answered
// "ok" even without a status runtime or app. A rate-limit body without a store or app, or one the
// store refuses, is answered "bad_json". Any std::exception is answered 400 "bad_request".
HookAnswer handle_job(const HookIngestServerState& state, const HookJob& job) {
    try {
        if (job.route == HookRoute::SessionEvents) {
            auto payload = parse_hook_ingress_payload(job.body);
            if (!payload) return {http::status::bad_request, "bad_json"};
            if (state.status_runtime && state.app) state.status_runtime->apply_hook_event(*state.app, *payload);
            return {http::status::ok, "ok"};
        }
        if (!state.rate_limits || !state.app) return {http::status::bad_request, "bad_json"};
        if (!ingest_claude_status_line(*state.app, *state.rate_limits, job.body))
            return {http::status::bad_request, "bad_json"};
        return {http::status::ok, "ok"};
    } catch (const std::exception&) {
        return {http::status::bad_request, "bad_request"};
    }
}

}  // namespace

class HookIngestServerLoop {
public:
    static void run(HookIngestServerState state) {
        // A concurrency hint of 1 matches the single I/O thread started below.
        net::io_context ioc{1};
        tcp::acceptor acceptor(ioc);
        error_code ec;
        // On success the acceptor owns the descriptor. On failure it is still the server's, so it
        // is closed here.
        acceptor.assign(tcp::v4(), state.listener_fd, ec);
        if (ec) {
            if (state.listener_fd >= 0) ::close(state.listener_fd);
            report_start_failure(state.app, ec.message());
            return;
        }
        (void)acceptor.local_endpoint(ec);
        if (ec) {
            report_start_failure(state.app, ec.message());
            return;
        }

        auto shared = std::make_shared<ServerShared>();
        shared->token = state.config ? state.config->token : std::string();
        shared->limits = state.limits;
        // The queue is created even with no launcher, so that hand-offs have a target.
        shared->runtime_queue = std::make_shared<RuntimeRequestQueue>();
        if (state.start_runtime_workers) {
            try {
                // A launcher that throws leaves the queue with no workers, and the server keeps
                // running.
                state.start_runtime_workers(shared->runtime_queue);
            } catch (const std::exception&) {
                // Without workers every runtime request is answered 503.
            }
        }

        // If a stop came first, the queue is closed right away and the loop below ends at its
        // first pop.
        if (state.control && !state.control->attach([shared] { shared->jobs.close(); })) shared->jobs.close();

        // The Acceptor and its handlers live on this stack frame, so the I/O thread has to be
        // joined before this function returns.
        Acceptor accepting(ioc, acceptor, shared);
        accepting.accept();
        // All network handlers run on this thread. The current thread handles only jobs.
        std::thread io([&ioc] { ioc.run(); });

        // The request loop: hook requests one at a time, in the order they arrived.
        while (auto job = shared->jobs.pop()) {
            HookAnswer answer = handle_job(state, *job);
            // Posts the reply to the connection, which writes it on its own strand.
            job->answer(std::move(answer));
        }

        // From here a stop() only sets the flag.
        if (state.control) state.control->detach();
        net::post(ioc, [&acceptor] {
            error_code ignored;
            acceptor.close(ignored);
        });
        // Stopping the context and joining the thread comes before the Acceptor and the acceptor
        // go out of scope.
        ioc.stop();
        io.join();
        // Runs after the join, so no handler can push while the remaining jobs are dropped along
        // with the connections they hold.
        shared->jobs.clear();
        // Closing the runtime queue lets its workers end.
        shared->runtime_queue->close();
    }
};

void run_hook_ingest_server(HookIngestServerState state) { HookIngestServerLoop::run(std::move(state)); }

// The descriptor is copied before the state is moved, so the listener can still be closed if
// creating the thread throws. The detached thread then owns the state.
Unit start_hook_ingest_server(HookIngestServerState state) {
    const int fd = state.listener_fd;
    try {
        std::thread(run_hook_ingest_server, std::move(state)).detach();
    } catch (const std::exception&) {
        if (fd >= 0) ::close(fd);
        return fail("failed to spawn thread");
    }
    return {};
}

}  // namespace mivora
