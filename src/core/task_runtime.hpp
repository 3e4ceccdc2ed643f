#pragma once
// The task runtime: worker threads for asynchronous command tasks and a larger pool for blocking
// work (files, git, SQLite, child processes). Both pools start a thread only when a job finds none
// idle, up to their limit, and a thread that has had nothing to do for a while ends: an idle
// application holds none of them.
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/result.hpp"

namespace mivora {

// How long a pool thread without work waits for the next job before it ends.
inline constexpr std::chrono::milliseconds kPoolThreadKeepAlive{10'000};

class TaskRuntime {
public:
    // At most `task_threads` task workers and `blocking_threads` blocking workers at a time; a job
    // that finds every worker of its pool busy at the limit waits for the next one that is done.
    TaskRuntime(std::size_t task_threads, std::size_t blocking_threads,
                std::chrono::milliseconds keep_alive = kPoolThreadKeepAlive);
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

    // Threads of both pools that are running now (busy or waiting for work).
    std::size_t thread_count() const;

    // Drops the jobs that have not started, waits for the running ones and ends every thread;
    // later jobs are dropped.
    void shutdown();

    class Pool;

private:
    std::shared_ptr<Pool> tasks_;
    std::shared_ptr<Pool> blocking_;
};

}  // namespace mivora
