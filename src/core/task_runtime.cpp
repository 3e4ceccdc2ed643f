#include "core/task_runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

namespace mivora {

struct TaskRuntime::Pools {
    Pools(std::size_t task_threads, std::size_t blocking_threads) : tasks(task_threads), blocking(blocking_threads) {}
    boost::asio::thread_pool tasks;
    boost::asio::thread_pool blocking;
};

TaskRuntime::TaskRuntime(std::size_t task_threads, std::size_t blocking_threads)
    : pools_(std::make_unique<Pools>(task_threads, blocking_threads)) {}

TaskRuntime::~TaskRuntime() { shutdown(); }

TaskRuntime& TaskRuntime::shared() {
    static TaskRuntime runtime(std::max<std::size_t>(4, std::thread::hardware_concurrency()), 64);
    return runtime;
}

void TaskRuntime::spawn(std::function<void()> fn) { boost::asio::post(pools_->tasks, std::move(fn)); }

void TaskRuntime::spawn_blocking(std::function<void()> fn) { boost::asio::post(pools_->blocking, std::move(fn)); }

void TaskRuntime::shutdown() {
    pools_->tasks.stop();
    pools_->blocking.stop();
    pools_->tasks.join();
    pools_->blocking.join();
}

}  // namespace mivora
