#pragma once
// The task runtime: worker threads for asynchronous command tasks and a larger pool for blocking
// work (files, git, SQLite, child processes).
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/result.hpp"

namespace mivora {

class TaskRuntime {
public:
    TaskRuntime(std::size_t task_threads, std::size_t blocking_threads);
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // The process-wide runtime, made on first use.
    static TaskRuntime& shared();

    // Runs `fn` detached on a task worker.
    void spawn(std::function<void()> fn);

    // Runs `fn` detached on the blocking pool.
    void spawn_blocking(std::function<void()> fn);

    // Runs `fn` on the blocking pool and waits for its result. A worker that fails (throws) gives
    // "{label}后台任务失败: {cause}".
    template <class T>
    Result<T> run_blocking(std::string_view label, std::function<Result<T>()> fn) {
        auto promise = std::make_shared<std::promise<Result<T>>>();
        auto future = promise->get_future();
        std::string owned_label(label);
        spawn_blocking([promise, fn = std::move(fn), owned_label]() mutable {
            try {
                promise->set_value(fn());
            } catch (const std::exception& ex) {
                promise->set_value(fail(owned_label + "后台任务失败: " + ex.what()));
            } catch (...) {
                promise->set_value(fail(owned_label + "后台任务失败: unknown failure"));
            }
        });
        return future.get();
    }

    void shutdown();

private:
    // The two thread pools (Boost.Asio's), kept out of this header: it is included by every command.
    struct Pools;
    std::unique_ptr<Pools> pools_;
};

}  // namespace mivora
