#include "core/task_runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace mivora {

// Jobs in order of arrival and the threads that run them. Each thread holds the pool, so the last
// one to end may outlive the runtime that made it.
class TaskRuntime::Pool : public std::enable_shared_from_this<Pool> {
public:
    Pool(std::size_t limit, std::chrono::milliseconds keep_alive) : limit_(std::max<std::size_t>(1, limit)), keep_alive_(keep_alive) {}

    void post(std::function<void()> job) {
        std::unique_lock lock(mutex_);
        if (stopping_) return;
        queue_.push_back(std::move(job));
        // A waiting thread for every job not yet taken: wake one. Otherwise a new thread, unless
        // the pool is at its limit and the job waits for a busy thread to finish.
        if (idle_ >= queue_.size()) {
            lock.unlock();
            work_.notify_one();
            return;
        }
        if (threads_ >= limit_) return;
        ++threads_;
        lock.unlock();
        try {
            std::thread([self = shared_from_this()] { self->work(); }).detach();
        } catch (const std::system_error&) {
            // No thread to be had now: the job waits for a running thread or the next one started.
            lock.lock();
            --threads_;
            ended_.notify_all();
        }
    }

    std::size_t threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

    void shutdown() {
        std::deque<std::function<void()>> dropped;
        std::unique_lock lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        work_.notify_all();
        ended_.wait(lock, [&] { return threads_ == 0; });
        lock.unlock();
        // Destroyed without the lock: a dropped job's captures may post to this pool again.
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (queue_.empty() && !stopping_) {
                ++idle_;
                work_.wait_for(lock, keep_alive_, [&] { return !queue_.empty() || stopping_; });
                --idle_;
            }
            if (stopping_ || queue_.empty()) break;
            auto job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
        --threads_;
        ended_.notify_all();
    }

    const std::size_t limit_;
    const std::chrono::milliseconds keep_alive_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

TaskRuntime::TaskRuntime(std::size_t task_threads, std::size_t blocking_threads, std::chrono::milliseconds keep_alive)
    : tasks_(std::make_shared<Pool>(task_threads, keep_alive)), blocking_(std::make_shared<Pool>(blocking_threads, keep_alive)) {}

TaskRuntime::~TaskRuntime() { shutdown(); }

TaskRuntime& TaskRuntime::shared() {
    static TaskRuntime runtime(std::max<std::size_t>(4, std::thread::hardware_concurrency()), 64);
    return runtime;
}

void TaskRuntime::spawn(std::function<void()> fn) { tasks_->post(std::move(fn)); }

void TaskRuntime::spawn_blocking(std::function<void()> fn) { blocking_->post(std::move(fn)); }

std::size_t TaskRuntime::thread_count() const { return tasks_->threads() + blocking_->threads(); }

void TaskRuntime::shutdown() {
    tasks_->shutdown();
    blocking_->shutdown();
}

}  // namespace mivora
