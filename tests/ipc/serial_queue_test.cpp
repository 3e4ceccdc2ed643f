// The serial queue, and sync rows that queue their bodies on it: the dispatching thread is free at
// once, and the bodies run one at a time in arrival order.
#include "ipc/serial_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/gate.hpp"
#include "support/invocation.hpp"
#include "support/test_app.hpp"

namespace mivora {
namespace {

using namespace std::chrono_literals;
using testing::AnswerProbe;
using testing::Gate;
using testing::make_invocation;

TEST(SerialQueue, RunsJobsOneAtATimeInTheOrderQueued) {
    // A pool of several blocking workers, so that jobs could overlap if the queue let them.
    TaskRuntime runtime(1, 4);
    ipc::SerialQueue queue(runtime);
    std::mutex mutex;
    std::vector<int> ran;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 200; ++i)
        queue.post([&, i] {
            if (inside.fetch_add(1) != 0) overlapped = true;
            if (i % 20 == 0) std::this_thread::sleep_for(1ms);
            {
                std::lock_guard lock(mutex);
                ran.push_back(i);
            }
            inside.fetch_sub(1);
            if (i == 50) throw std::runtime_error("a job that throws");
        });
    ASSERT_TRUE(queue.wait_idle(10s));
    EXPECT_FALSE(overlapped.load());
    std::vector<int> expected(200);
    for (int i = 0; i < 200; ++i) expected[i] = i;
    EXPECT_EQ(ran, expected) << "a throwing job stops nothing behind it";
}

TEST(SerialQueue, WaitIdleGivesUpWhileAJobIsStillRunning) {
    TaskRuntime runtime(1, 2);
    ipc::SerialQueue queue(runtime);
    Gate gate;
    queue.post([&] { gate.pass(); });
    EXPECT_FALSE(queue.wait_idle(50ms));
    gate.open();
    EXPECT_TRUE(queue.wait_idle(10s));
}

class QueuedRowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        using namespace ipc;
        // "store" and "read" are one family: their bodies share the queue. "slow" waits at the gate.
        table.sync("store", queued(queue, [this](std::string value) -> Unit {
                       std::lock_guard lock(mutex);
                       stored = std::move(value);
                       return {};
                   }),
                   answer_later<void>(), arg<std::string>("value"));
        table.sync("read", queued(queue, [this]() -> Result<std::string> {
                       std::lock_guard lock(mutex);
                       if (stored.empty()) return fail("nothing stored");
                       return stored;
                   }),
                   answer_later<std::string>());
        table.sync("slow", queued(queue, [this]() -> Unit {
                       gate.pass();
                       return {};
                   }),
                   answer_later<void>());
        table.sync("throws", queued(queue, []() -> Unit { throw std::runtime_error("boom"); }), answer_later<void>());
        table.sync("noop", [](std::optional<int>) -> Unit { return {}; }, arg<std::optional<int>>("unused"));
    }

    void TearDown() override {
        gate.open();
        EXPECT_TRUE(queue.wait_idle(10s));
    }

    void dispatch(const std::string& command, json payload, AnswerProbe& probe, host::App* app = nullptr) {
        auto inv = make_invocation(app, command, std::move(payload), probe);
        ASSERT_TRUE(table.dispatch(inv, runtime));
    }

    TaskRuntime runtime{1, 4};
    ipc::SerialQueue queue{runtime};
    ipc::CommandTable table;
    Gate gate;
    std::mutex mutex;
    std::string stored;
};

TEST_F(QueuedRowsTest, AReadQueuedAfterAStoreSeesIt) {
    AnswerProbe slow, store, read, noop;
    dispatch("slow", json::object(), slow);
    // Dispatching returns while the family's queue is busy; the calls wait there, not here.
    dispatch("store", {{"value", "first"}}, store);
    dispatch("read", json::object(), read);
    dispatch("noop", json::object(), noop);
    EXPECT_EQ(noop.current().count, 1) << "a sync row outside the queue is answered at once";
    EXPECT_EQ(store.current().count, 0);
    EXPECT_EQ(read.current().count, 0);

    gate.open();
    EXPECT_EQ(slow.wait().body, "null");
    EXPECT_EQ(store.wait().body, "null");
    auto answer = read.wait();
    ASSERT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(answer.body, json("first").dump());
}

TEST_F(QueuedRowsTest, AnswersAreTheBodysOwnOnesAndArgumentsAreReadAtOnce) {
    // A bad argument is answered by the dispatcher, even while the queue is busy; nothing is queued.
    AnswerProbe slow, missing;
    dispatch("slow", json::object(), slow);
    dispatch("store", json::object(), missing);
    EXPECT_EQ(missing.current().body,
              json("invalid args `value` for command `store`: command store missing required key value").dump());
    gate.open();

    AnswerProbe refused, thrown;
    dispatch("read", json::object(), refused);
    EXPECT_EQ(refused.wait().body, json("nothing stored").dump());
    EXPECT_FALSE(refused.current().ok);

    dispatch("throws", json::object(), thrown);
    EXPECT_EQ(thrown.wait().body, json("command throws failed: boom").dump());
    EXPECT_FALSE(thrown.current().ok);
    EXPECT_TRUE(queue.wait_idle(10s));
    EXPECT_EQ(thrown.current().count, 1);
    EXPECT_EQ(missing.current().count, 1);
}

// Through a running host: while a queued body waits, the main loop answers other calls.
TEST_F(QueuedRowsTest, AWaitingBodyDoesNotHoldTheMainLoop) {
    host::AppBuilder builder;
    builder.invoke_handler([this](host::Invocation& inv) { return table.dispatch(inv, runtime); });
    auto app = testing::make_test_app(std::move(builder));
    ASSERT_TRUE(app);
    std::thread loop([&] { app->run(nullptr); });

    AnswerProbe slow, noop;
    app->deliver_invocation(make_invocation(app.get(), "slow", json::object(), slow));
    app->deliver_invocation(make_invocation(app.get(), "noop", json::object(), noop));
    EXPECT_EQ(noop.wait(5s).count, 1) << "the main loop is held by a body that waits";
    EXPECT_EQ(slow.current().count, 0);
    gate.open();
    EXPECT_EQ(slow.wait().body, "null");

    app->exit(0);
    loop.join();
}

}  // namespace
}  // namespace mivora
