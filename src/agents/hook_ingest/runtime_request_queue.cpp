#include "agents/hook_ingest/runtime_request_queue.hpp"

#include <unistd.h>

#include <array>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace mivora {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Runs one asynchronous operation on the request's own context until it completes.
template <class Start>
boost::system::error_code run_once(net::io_context& ioc, Start&& start) {
    boost::system::error_code result = net::error::would_block;
    start([&result](boost::system::error_code ec, std::size_t) { result = ec; });
    ioc.restart();
    ioc.run();
    return result;
}

}  // namespace

PendingRuntimeRequest::PendingRuntimeRequest(int socket_fd, beast::flat_buffer buffer, std::unique_ptr<Parser> parser,
                                             std::chrono::milliseconds io_deadline)
    : stream_(ioc_), buffer_(std::move(buffer)), parser_(std::move(parser)), deadline_(io_deadline) {
    boost::system::error_code ec;
    stream_.socket().assign(tcp::v4(), socket_fd, ec);
    if (ec) {
        ::close(socket_fd);
        closed_ = true;
    }
}

PendingRuntimeRequest::~PendingRuntimeRequest() {
    if (!closed_) close_connection(false);
}

std::optional<std::uint64_t> PendingRuntimeRequest::declared_length() const {
    if (auto length = parser_->content_length()) return *length;
    return std::nullopt;
}

PendingRuntimeRequest::BodyRead PendingRuntimeRequest::read_body(std::size_t limit) {
    if (closed_) return {BodyStatus::Failed, {}};
    if (!body_read_) {
        if (auto length = declared_length(); length && *length > limit) return {BodyStatus::TooLarge, {}};
        if (!parser_->is_done()) {
            if (beast::iequals(header()[http::field::expect], "100-continue")) {
                http::response<http::empty_body> go_on{http::status::continue_, header().version()};
                stream_.expires_after(deadline_);
                if (run_once(ioc_, [&](auto handler) { http::async_write(stream_, go_on, std::move(handler)); }))
                    return {BodyStatus::Failed, {}};
            }
            parser_->body_limit(limit);
            stream_.expires_after(deadline_);
            auto ec = run_once(ioc_, [&](auto handler) { http::async_read(stream_, buffer_, *parser_, std::move(handler)); });
            if (ec == http::error::body_limit) return {BodyStatus::TooLarge, {}};
            if (ec) return {BodyStatus::Failed, {}};
        }
        body_read_ = true;
    }
    return {BodyStatus::Ok, parser_->get().body()};
}

void PendingRuntimeRequest::respond(unsigned status, std::string_view content_type, std::string body) {
    if (closed_) return;
    http::response<http::string_body> res{static_cast<http::status>(status), header().version()};
    res.set(http::field::content_type, content_type);
    res.body() = std::move(body);
    res.keep_alive(false);
    res.prepare_payload();
    stream_.expires_after(deadline_);
    (void)run_once(ioc_, [&](auto handler) { http::async_write(stream_, res, std::move(handler)); });
    close_connection(!parser_->is_done());
}

void PendingRuntimeRequest::close_connection(bool drain) {
    closed_ = true;
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (drain) {
        // Read what the client still sends until it closes, so that closing with unread data does
        // not reset the connection before the answer arrives.
        std::array<char, 16 * 1024> sink;
        stream_.expires_after(std::min<std::chrono::milliseconds>(deadline_, std::chrono::seconds(2)));
        for (;;) {
            auto ec = run_once(ioc_, [&](auto handler) { stream_.async_read_some(net::buffer(sink), std::move(handler)); });
            if (ec) break;
        }
    }
    stream_.socket().close(ignored);
}

bool RuntimeRequestQueue::try_push(const std::function<std::unique_ptr<PendingRuntimeRequest>()>& make) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || receivers_ == 0 || items_.size() >= capacity_) return false;
        items_.push_back(make());
    }
    cv_.notify_one();
    return true;
}

void RuntimeRequestQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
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
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return nullptr;
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
}

RuntimeQueueReceiver::RuntimeQueueReceiver(std::shared_ptr<RuntimeRequestQueue> queue) : queue_(std::move(queue)) {
    std::lock_guard lock(queue_->mutex_);
    ++queue_->receivers_;
}

RuntimeQueueReceiver::~RuntimeQueueReceiver() {
    std::lock_guard lock(queue_->mutex_);
    --queue_->receivers_;
}

}  // namespace mivora
