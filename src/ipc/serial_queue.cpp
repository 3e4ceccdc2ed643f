/*
 * Runs queued jobs one at a time, in posting order, on the blocking pool. At most one drain task
 * is live per queue. post starts it when none is, and it ends itself when it finds the list empty.
 * Both checks use one mutex, so every job is taken by exactly one drain.
 */
#include "ipc/serial_queue.hpp"

#include <future>

namespace mivora::ipc {

SerialQueue::SerialQueue(TaskRuntime& runtime) : runtime_(runtime), state_(std::make_shared<State>()) {}

void SerialQueue::post(std::function<void()> job) {
    bool start = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.push_back(std::move(job));
        // exchange returns the old flag, so only the poster that turns draining from false to true
        // spawns a drain; later posters just append.
        start = !std::exchange(state_->draining, true);
    }
    // The drain holds its own reference to the state, so it keeps running after the queue object
    // is gone.
    if (start) runtime_.spawn_blocking([state = state_] { drain(state); });
}

bool SerialQueue::wait_idle(std::chrono::milliseconds limit) {
    auto reached = std::make_shared<std::promise<void>>();
    auto done = reached->get_future();
    // A marker job that fulfils a promise; it runs only after every earlier job. On timeout the
    // marker stays queued and runs later, and the shared promise lives as long as it does.
    post([reached] { reached->set_value(); });
    return done.wait_for(limit) == std::future_status::ready;
}

void SerialQueue::drain(const std::shared_ptr<State>& state) {
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(state->mutex);
            // The flag is cleared under the same lock post tests it under, so a job posted just
            // after this check starts a fresh drain rather than being stranded.
            if (state->jobs.empty()) {
                state->draining = false;
                return;
            }
            job = std::move(state->jobs.front());
            state->jobs.pop_front();
        }
        try {
            // The job runs outside the lock, so it may itself post to this queue without
            // deadlocking.
            job();
        } catch (...) {
            // A job answers its own failures; one that throws anyway does not stop the queue.
        }
    }
}

}  // namespace mivora::ipc
