#pragma once
// A serial queue: jobs that run one at a time, in the order they were queued, on the task runtime's
// blocking pool.
//
// It is how a command family keeps its calls in arrival order without running them on the main
// thread. Its sync rows (dispatched one after another, in arrival order) only read their arguments
// and queue the body here; the body answers when it has run:
//
//     t.sync("save_persistent_settings", queued(stored_settings_queue(), save_persistent_settings),
//            answer_later<std::uint64_t>(), state<Database>("database"), arg<...>("settings"), ...);
//
// A row that needs no order among its calls is simply async.
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/task_runtime.hpp"
#include "ipc/command_table.hpp"

namespace mivora::ipc {

class SerialQueue {
public:
    explicit SerialQueue(TaskRuntime& runtime = TaskRuntime::shared());
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Queues `job` behind every job queued before it. A job that throws is dropped and the next one
    // runs.
    void post(std::function<void()> job);

    // Waits until every job queued before this call has run; false when `limit` passed first.
    bool wait_idle(std::chrono::milliseconds limit);

private:
    struct State {
        std::mutex mutex;
        std::deque<std::function<void()>> jobs;
        bool draining = false;  // a drain is queued on the pool or running there
    };
    static void drain(const std::shared_ptr<State>& state);

    TaskRuntime& runtime_;
    // Shared with the running drain, which may outlive the queue object.
    std::shared_ptr<State> state_;
};

// A row body that queues `body` on `queue` and answers the call with body's outcome once it has
// run. The row lists `answer_later<T>()` first (T: what body's Result holds), then body's
// parameters in their order; they are read on the dispatching thread as usual. A body that throws
// is answered as the table answers a body that throws.
template <class Body>
auto queued(SerialQueue& queue, Body body) {
    return [&queue, body = std::move(body)](auto answer, auto... params) -> Result<Pending> {
        queue.post([answer, body, ... params = std::move(params)]() mutable {
            try {
                answer.settle(body(std::move(params)...));
            } catch (const std::exception& ex) {
                const auto& responder = answer.state()->responder;
                answer.reject(fmt::format("command {} failed: {}", responder ? responder->command() : "", ex.what()));
            }
        });
        return Pending{};
    };
}

}  // namespace mivora::ipc
