/*
 * Implements the worker side of a runtime request after the hook server hands it over, and the
 * bounded queue that carries it. Each request owns a Connection with its own io_context: every
 * read or write is started asynchronously and then driven to completion on the calling worker
 * thread by run_once, with the stream's expiry set to the connection's deadline before each
 * operation. The body is read lazily and at most once. respond writes a single answer and closes,
 * draining unread input when the request was not fully parsed. The queue counts receivers under
 * its mutex so that try_push can refuse when no worker exists.
 */
#include "agents/hook_ingest/runtime_request_queue.hpp"

#include <unistd.h>

#include <array>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "agents/hook_ingest/hook_http.hpp"

namespace mivora {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Runs one asynchronous operation on the request's own context until it completes.
template <class Start>
boost::system::error_code run_once(net::io_context& ioc, Start&& start) {
    // Seeded with would_block so that a context that runs out of work without calling the handler
    // still yields an error, not success.
    boost::system::error_code result = net::error::would_block;
    start([&result](boost::system::error_code ec, std::size_t) { result = ec; });
    // A previous run() leaves the context stopped; without restart the next run() would return at
    // once and the handler would never fire.
    ioc.restart();
    ioc.run();
    return result;
}

}  // namespace

PendingRuntimeRequest::Connection::Connection(int socket_fd, beast::flat_buffer buffered,
                                              std::unique_ptr<HookRequestParser> head_parser,
                                              std::chrono::milliseconds io_deadline)
    : buffer(std::move(buffered)), parser(std::move(head_parser)), deadline(io_deadline) {
    boost::system::error_code ec;
    // On failure the descriptor is closed here and the connection is marked closed, so read_body
    // reports Failed, respond does nothing and the destructor does not close again.
    stream.socket().assign(tcp::v4(), socket_fd, ec);
    if (ec) {
        ::close(socket_fd);
        closed = true;
    }
}

PendingRuntimeRequest::PendingRuntimeRequest(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

PendingRuntimeRequest::~PendingRuntimeRequest() {
    // A request dropped without respond still has its socket shut down and closed, but without
    // draining.
    if (!connection_->closed) close_connection(false);
}

std::string_view PendingRuntimeRequest::method() const { return connection_->header().method_string(); }

std::string_view PendingRuntimeRequest::target() const { return connection_->header().target(); }

std::optional<std::string_view> PendingRuntimeRequest::field(std::string_view name) const {
    const auto& head = connection_->header();
    if (auto found = head.find(name); found != head.end()) return std::string_view(found->value());
    return std::nullopt;
}

std::vector<std::string_view> PendingRuntimeRequest::fields(std::string_view name) const {
    std::vector<std::string_view> values;
    const auto& head = connection_->header();
    for (auto [it, end] = head.equal_range(name); it != end; ++it) values.emplace_back(it->value());
    return values;
}

std::optional<std::uint64_t> PendingRuntimeRequest::declared_length() const {
    if (auto length = connection_->parser->content_length()) return *length;
    return std::nullopt;
}

PendingRuntimeRequest::BodyRead PendingRuntimeRequest::read_body(std::size_t limit) {
    Connection& c = *connection_;
    if (c.closed) return {BodyStatus::Failed, {}};
    if (!c.body_read) {
        // The declared length is checked before any body byte is read: with limit 32768 and
        // Content-Length 40000 the result is TooLarge at once.
        if (auto length = declared_length(); length && *length > limit) return {BodyStatus::TooLarge, {}};
        // The parser is already done when the head carries no body or when the buffered bytes
        // already held all of it.
        if (!c.parser->is_done()) {
            if (beast::iequals(c.header()[http::field::expect], "100-continue")) {
                http::response<http::empty_body> go_on{http::status::continue_, c.header().version()};
                c.stream.expires_after(c.deadline);
                if (run_once(c.ioc, [&](auto handler) { http::async_write(c.stream, go_on, std::move(handler)); }))
                    return {BodyStatus::Failed, {}};
            }
            // Covers bodies with no declared length, such as chunked ones: Beast fails with
            // body_limit once more than `limit` bytes arrive.
            c.parser->body_limit(limit);
            c.stream.expires_after(c.deadline);
            auto ec = run_once(c.ioc,
                               [&](auto handler) { http::async_read(c.stream, c.buffer, *c.parser, std::move(handler)); });
            if (ec == http::error::body_limit) return {BodyStatus::TooLarge, {}};
            if (ec) return {BodyStatus::Failed, {}};
        }
        // Set only after a complete read, so later calls return the parsed body without touching
        // the socket.
        c.body_read = true;
    }
    return {BodyStatus::Ok, c.parser->get().body()};
}

void PendingRuntimeRequest::respond(unsigned status, std::string_view content_type, std::string body) {
    Connection& c = *connection_;
    if (c.closed) return;
    http::response<http::string_body> res{static_cast<http::status>(status), c.header().version()};
    res.set(http::field::content_type, content_type);
    res.body() = std::move(body);
    // One answer per connection: keep-alive is off because close_connection always follows, and
    // prepare_payload sets Content-Length from the body.
    res.keep_alive(false);
    res.prepare_payload();
    c.stream.expires_after(c.deadline);
    (void)run_once(c.ioc, [&](auto handler) { http::async_write(c.stream, res, std::move(handler)); });
    // Drains when the parser has not finished, that is, when the body was never read or was
    // refused, so unread client bytes may remain.
    close_connection(!c.parser->is_done());
}

void PendingRuntimeRequest::close_connection(bool drain) {
    Connection& c = *connection_;
    // Set first so that any later respond or read_body returns at once and the destructor skips
    // closing.
    c.closed = true;
    boost::system::error_code ignored;
    // Ends the response stream for the client while reads stay possible for the drain below.
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (drain) {
        // Read what the client still sends until it closes, so that closing with unread data does
        // not reset the connection before the answer arrives.
        std::array<char, 16 * 1024> sink;
        // The expiry is set once for the whole loop, so the total drain is bounded: a 10 s
        // deadline gives 2 s, a 500 ms deadline gives 500 ms.
        c.stream.expires_after(std::min<std::chrono::milliseconds>(c.deadline, std::chrono::seconds(2)));
        for (;;) {
            auto ec =
                run_once(c.ioc, [&](auto handler) { c.stream.async_read_some(net::buffer(sink), std::move(handler)); });
            // End of stream, timeout and any other error all end the drain.
            if (ec) break;
        }
    }
    c.stream.socket().close(ignored);
}

bool RuntimeRequestQueue::try_push(const std::function<std::unique_ptr<PendingRuntimeRequest>()>& make) {
    {
        std::lock_guard lock(mutex_);
        // make runs under the lock and only after every check passes, so on false no request is
        // built and the caller still holds its connection.
        if (closed_ || receivers_ == 0 || items_.size() >= capacity_) return false;
        items_.push_back(make());
    }
    // Notified after the lock is released; one item needs only one waiter.
    cv_.notify_one();
    return true;
}

void RuntimeRequestQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // Every waiting worker must wake and see the queue closed, not just one.
    cv_.notify_all();
}

std::size_t RuntimeRequestQueue::queued() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::size_t RuntimeRequestQueue::receivers() const {
    std::lock_guard lock(mutex_);
    return receivers_;
}

std::unique_ptr<PendingRuntimeRequest> RuntimeRequestQueue::pop() {
    std::unique_lock lock(mutex_);
    // After close, items are still handed out until none remain.
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    // The queue can be empty here only when it is closed, which tells the worker to stop.
    if (items_.empty()) return nullptr;
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
}

RuntimeQueueReceiver::RuntimeQueueReceiver(std::shared_ptr<RuntimeRequestQueue> queue) : queue_(std::move(queue)) {
    // Counted under the queue's own mutex so that try_push sees the count consistently; the held
    // shared_ptr keeps the queue alive while the receiver exists.
    std::lock_guard lock(queue_->mutex_);
    ++queue_->receivers_;
}

RuntimeQueueReceiver::~RuntimeQueueReceiver() {
    std::lock_guard lock(queue_->mutex_);
    --queue_->receivers_;
}

}  // namespace mivora
