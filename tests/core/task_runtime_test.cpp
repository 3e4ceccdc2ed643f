// The task runtime's pools: threads only for work, up to each pool's limit, ended when idle; a job
// blocked on one thread never holds up the others below the limit.
#include "core/task_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "support/gate.hpp"

namespace mivora {
namespace {

using namespace std::chrono_literals;
using testing::Gate;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::size_t process_threads() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

TEST(TaskRuntime, StartsThreadsOnlyForWorkAndEndsThemOnceIdle) {
    // (Other tests of this process may still have threads ending: the count may only go down.)
    const std::size_t before = process_threads();
    TaskRuntime runtime(4, 64, 100ms);
    EXPECT_EQ(runtime.thread_count(), 0u);
    EXPECT_LE(process_threads(), before);

    Gate gate;
    std::atomic<int> started{0};
    for (int i = 0; i < 3; ++i) runtime.spawn_blocking([&] {
        ++started;
        gate.pass();
    });
    runtime.spawn([&] {
        ++started;
        gate.pass();
    });
    ASSERT_TRUE(wait_until([&] { return started == 4; }, 10s));
    EXPECT_EQ(runtime.thread_count(), 4u);
    gate.open();
    EXPECT_TRUE(wait_until([&] { return runtime.thread_count() == 0; }, 10s));
    EXPECT_TRUE(wait_until([&] { return process_threads() <= before; }, 10s));
}

TEST(TaskRuntime, AnIdleThreadTakesTheNextJobInsteadOfANewOne) {
    TaskRuntime runtime(4, 64);
    for (int i = 0; i < 5; ++i) {
        std::promise<void> done;
        runtime.spawn_blocking([&] { done.set_value(); });
        done.get_future().wait();
        // Time for the thread that ran it to be back waiting for work.
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(runtime.thread_count(), 1u);
}

TEST(TaskRuntime, BlockedJobsHoldOnlyTheirOwnThreadsUpToTheLimit) {
    TaskRuntime runtime(2, 4);
    Gate gate;
    std::atomic<int> started{0}, finished{0};
    for (int i = 0; i < 6; ++i) runtime.spawn_blocking([&] {
        ++started;
        gate.pass();
        ++finished;
    });
    // Four run at once, each blocked; the other two wait for a thread rather than a fifth starting.
    ASSERT_TRUE(wait_until([&] { return started == 4; }, 10s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(started, 4);
    EXPECT_EQ(runtime.thread_count(), 4u);
    // The task workers are a pool of their own: blocked blocking jobs leave them free.
    std::promise<int> task;
    runtime.spawn([&] { task.set_value(7); });
    auto answer = task.get_future();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 7);
    gate.open();
    EXPECT_TRUE(wait_until([&] { return finished == 6; }, 10s));
}

TEST(TaskRuntime, ShutdownWaitsForRunningJobsAndDropsTheRest) {
    TaskRuntime runtime(1, 1);
    Gate gate;
    std::atomic<bool> first_started{false}, first_done{false}, queued_ran{false}, late_ran{false};
    runtime.spawn_blocking([&] {
        first_started = true;
        gate.pass();
        first_done = true;
    });
    runtime.spawn_blocking([&] { queued_ran = true; });
    ASSERT_TRUE(wait_until([&] { return first_started.load(); }, 10s));
    auto stopped = std::async(std::launch::async, [&] { runtime.shutdown(); });
    EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout) << "shutdown did not wait for the running job";
    gate.open();
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(first_done);
    EXPECT_FALSE(queued_ran);
    runtime.spawn_blocking([&] { late_ran = true; });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(late_ran);
    EXPECT_EQ(runtime.thread_count(), 0u);
}

TEST(TaskRuntime, RunBlockingGivesTheValueOrTheLabelledFailure) {
    TaskRuntime runtime(1, 2);
    EXPECT_EQ(runtime.run_blocking<int>("读取", [] { return Result<int>(42); }), Result<int>(42));
    auto failed = runtime.run_blocking<int>("读取", []() -> Result<int> { throw std::runtime_error("disk gone"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "读取后台任务失败: disk gone");
    auto refused = runtime.run_blocking<int>("读取", [] { return Result<int>(fail("no such file")); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no such file");
}

}  // namespace
}  // namespace mivora
