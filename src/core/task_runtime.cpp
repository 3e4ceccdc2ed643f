#include "core/task_runtime.hpp"

#include <algorithm>
#include <thread>

namespace mivora {

TaskRuntime::TaskRuntime(std::size_t task_threads, std::size_t blocking_threads)
    : tasks_(task_threads), blocking_(blocking_threads) {}

TaskRuntime::~TaskRuntime() { shutdown(); }

TaskRuntime& TaskRuntime::shared() {
    static TaskRuntime runtime(std::max<std::size_t>(4, std::thread::hardware_concurrency()), 64);
    return runtime;
}

void TaskRuntime::spawn(std::function<void()> fn) { boost::asio::post(tasks_, std::move(fn)); }

void TaskRuntime::spawn_blocking(std::function<void()> fn) { boost::asio::post(blocking_, std::move(fn)); }

void TaskRuntime::shutdown() {
    tasks_.stop();
    blocking_.stop();
    tasks_.join();
    blocking_.join();
}

}  // namespace mivora
