#pragma once
// The hand-over of runtime RPC requests ("/api/v1/runtime") from the hook server to the runtime
// workers: a bounded queue of requests whose head has been read and whose body has not.
//
// The server never waits on the queue: when it is full, closed or no worker is attached, the server
// itself answers 503 with the "runtime_busy" body. A worker looks like this:
//
//     // In the launcher, before the worker threads start, so that no request finds the queue
//     // without a receiver:
//     auto receiver = std::make_shared<RuntimeQueueReceiver>(queue);
//     std::thread([receiver] {
//         while (auto request = receiver->next()) {
//             auto target = request->target();                 // also method() and field(name)
//             auto body = request->read_body(32768);           // after the token/method/Origin checks
//             request->respond(200, "application/json; charset=utf-8", "{...}");
//         }
//     }).detach();
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivora {

// One received runtime request and the means to answer it. Its connection has left the hook
// server: every call here blocks the calling worker, bounded by the request's I/O deadline.
class PendingRuntimeRequest {
public:
    // The connected socket, the bytes already buffered and the parser that holds the request head,
    // in Boost.Beast's types (defined in hook_http.hpp, which the server includes).
    struct Connection;

    explicit PendingRuntimeRequest(std::unique_ptr<Connection> connection);
    ~PendingRuntimeRequest();
    PendingRuntimeRequest(const PendingRuntimeRequest&) = delete;
    PendingRuntimeRequest& operator=(const PendingRuntimeRequest&) = delete;

    // The request head: method and target as sent, and the first field named `name` (without
    // regard to ASCII case), absent when there is none.
    std::string_view method() const;
    std::string_view target() const;
    std::optional<std::string_view> field(std::string_view name) const;
    // Every field named `name` (without regard to ASCII case), in the order they were received.
    std::vector<std::string_view> fields(std::string_view name) const;
    // The declared body length (Content-Length), when there is one.
    std::optional<std::uint64_t> declared_length() const;

    enum class BodyStatus { Ok, TooLarge, Failed };
    struct BodyRead {
        BodyStatus status = BodyStatus::Failed;
        std::string body;
    };
    // Reads the whole body, at most `limit` bytes (declared or chunked); sends "100 Continue" first
    // when the client asked for it.
    BodyRead read_body(std::size_t limit);

    // Writes the answer and closes the connection. A failure to write is ignored.
    void respond(unsigned status, std::string_view content_type, std::string body);

private:
    void close_connection(bool drain);

    std::unique_ptr<Connection> connection_;
};

class RuntimeRequestQueue {
public:
    static constexpr std::size_t kCapacity = 4;

    explicit RuntimeRequestQueue(std::size_t capacity = kCapacity) : capacity_(capacity) {}

    // Producer side. Calls `make` and queues its request only when there is room, the queue is open
    // and a receiver is attached; false otherwise (`make` is then not called).
    bool try_push(const std::function<std::unique_ptr<PendingRuntimeRequest>()>& make);
    // The producer is gone: receivers finish what is queued and then see the end.
    void close();

    std::size_t queued() const;
    std::size_t receivers() const;

private:
    friend class RuntimeQueueReceiver;
    std::unique_ptr<PendingRuntimeRequest> pop();

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<PendingRuntimeRequest>> items_;
    std::size_t receivers_ = 0;
    bool closed_ = false;
};

// A worker's end of the queue; the queue counts it as a live worker while it exists.
class RuntimeQueueReceiver {
public:
    explicit RuntimeQueueReceiver(std::shared_ptr<RuntimeRequestQueue> queue);
    ~RuntimeQueueReceiver();
    RuntimeQueueReceiver(const RuntimeQueueReceiver&) = delete;
    RuntimeQueueReceiver& operator=(const RuntimeQueueReceiver&) = delete;

    // Waits for the next request; null once the producer is gone and the queue is empty.
    std::unique_ptr<PendingRuntimeRequest> next() { return queue_->pop(); }

private:
    std::shared_ptr<RuntimeRequestQueue> queue_;
};

// Starts the runtime workers on the server's queue (called once by the server thread at start).
using RuntimeWorkerLauncher = std::function<void(const std::shared_ptr<RuntimeRequestQueue>&)>;

}  // namespace mivora
