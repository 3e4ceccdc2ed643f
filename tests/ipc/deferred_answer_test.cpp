// Bodies that return at once and answer later through their Answer handle.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "ipc/command_table.hpp"
#include "support/invocation.hpp"
#include "support/test_app.hpp"

namespace mivora {
namespace {

using testing::AnswerProbe;
using testing::make_invocation;

struct Size {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
};

}  // namespace

template <>
struct JsonRecord<Size> {
    static constexpr std::string_view name = "Size";
    static constexpr auto fields = std::make_tuple(field("rows", &Size::rows), field("cols", &Size::cols));
};

namespace {

class DeferredAnswerTest : public ::testing::Test {
protected:
    void SetUp() override {
        app = testing::make_test_app();
        ASSERT_TRUE(app);
        // Keeps every copy it is told to make; answers nothing itself.
        table.sync("later",
                   [this](std::string text, int copies, ipc::Answer<std::string> answer) -> Result<ipc::Pending> {
                       std::lock_guard lock(mutex);
                       last_text = text;
                       for (int i = 0; i < copies; ++i) kept.push_back(answer);
                       return ipc::Pending{};
                   },
                   ipc::arg<std::string>("text"), ipc::arg<int>("copies"), ipc::answer_later<std::string>());
        table.sync("refuses", [](ipc::Answer<void>) -> Result<ipc::Pending> { return fail("会话不存在"); },
                   ipc::answer_later<void>());
        table.sync("throws",
                   [](ipc::Answer<void> answer) -> Result<ipc::Pending> {
                       auto copy = answer;
                       throw std::runtime_error("boom");
                   },
                   ipc::answer_later<void>());
        table.sync("done_at_once",
                   [](ipc::Answer<void> answer) -> Result<ipc::Pending> {
                       answer.resolve();
                       answer.reject("too late");
                       return ipc::Pending{};
                   },
                   ipc::answer_later<void>());
        table.sync("size_later",
                   [](std::uint16_t rows, ipc::Answer<Size> answer) -> Result<ipc::Pending> {
                       std::thread([answer, rows]() mutable { answer.resolve(Size{rows, 80}); }).detach();
                       return ipc::Pending{};
                   },
                   ipc::arg<std::uint16_t>("rows"), ipc::answer_later<Size>());
        table.async("async_later",
                    [](ipc::Answer<int> answer) -> Result<ipc::Pending> {
                        answer.settle(Result<int>(fail("written: no")));
                        return ipc::Pending{};
                    },
                    ipc::answer_later<int>());
    }

    std::unique_ptr<host::App> app;
    ipc::CommandTable table;
    TaskRuntime runtime{2, 2};
    std::mutex mutex;
    std::string last_text;
    std::vector<ipc::Answer<std::string>> kept;
};

TEST_F(DeferredAnswerTest, TheBodyReturnsAtOnceAndAnyThreadAnswersOnce) {
    AnswerProbe probe;
    auto inv = make_invocation(app.get(), "later", json{{"text", "x"}, {"copies", 2}}, probe);
    ASSERT_TRUE(table.dispatch(inv, runtime));
    EXPECT_EQ(probe.current().count, 0);

    std::vector<ipc::Answer<std::string>> copies;
    {
        std::lock_guard lock(mutex);
        copies = kept;
        kept.clear();
    }
    ASSERT_EQ(copies.size(), 2u);
    std::thread worker([copies]() mutable {
        copies[1].resolve("written");
        copies[0].reject("late");
        copies[0].resolve("later still");
    });
    worker.join();
    auto answer = probe.wait();
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.body, "\"written\"");
    EXPECT_EQ(answer.count, 1);
    EXPECT_TRUE(copies[0].answered());

    AnswerProbe record;
    auto sized = make_invocation(app.get(), "size_later", json{{"rows", 24}}, record);
    ASSERT_TRUE(table.dispatch(sized, runtime));
    EXPECT_EQ(record.wait().body, R"({"rows":24,"cols":80})");

    AnswerProbe from_task;
    auto async_inv = make_invocation(app.get(), "async_later", json::object(), from_task);
    ASSERT_TRUE(table.dispatch(async_inv, runtime));
    EXPECT_EQ(from_task.wait().body, json("written: no").dump());

    AnswerProbe at_once;
    auto once = make_invocation(app.get(), "done_at_once", json::object(), at_once);
    ASSERT_TRUE(table.dispatch(once, runtime));
    EXPECT_EQ(at_once.current().body, "null");
    EXPECT_EQ(at_once.current().count, 1);
}

TEST_F(DeferredAnswerTest, TheLastCopyToGoAnswersAnUnansweredCall) {
    AnswerProbe probe;
    auto inv = make_invocation(app.get(), "later", json{{"text", "x"}, {"copies", 2}}, probe);
    ASSERT_TRUE(table.dispatch(inv, runtime));
    std::vector<ipc::Answer<std::string>> copies;
    {
        std::lock_guard lock(mutex);
        copies.swap(kept);
    }
    copies.pop_back();
    EXPECT_EQ(probe.current().count, 0) << "a copy is still held";
    copies.clear();
    // The invocation (and its responder) is still alive: the handle answered by itself.
    auto answer = probe.current();
    EXPECT_EQ(answer.count, 1);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, json(host::unanswered_call_text("later")).dump());

    // A body that kept no copy at all leaves the call answered the same way, at once.
    AnswerProbe forgotten;
    auto none = make_invocation(app.get(), "later", json{{"text", "y"}, {"copies", 0}}, forgotten);
    ASSERT_TRUE(table.dispatch(none, runtime));
    EXPECT_EQ(forgotten.current().body, json(host::unanswered_call_text("later")).dump());
}

TEST_F(DeferredAnswerTest, FailuresBeforeOrInTheBodyKeepTheirOwnText) {
    struct Case {
        std::string command;
        json payload;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"refuses", json::object(), "会话不存在"},
        {"throws", json::object(), "command throws failed: boom"},
        {"later", json{{"text", "x"}}, "invalid args `copies` for command `later`: command later missing required key copies"},
        {"later", json{{"copies", 1}}, "invalid args `text` for command `later`: command later missing required key text"},
    };
    for (const auto& c : cases) {
        AnswerProbe probe;
        {
            auto inv = make_invocation(app.get(), c.command, c.payload, probe);
            ASSERT_TRUE(table.dispatch(inv, runtime));
        }
        auto answer = probe.current();
        EXPECT_EQ(answer.count, 1) << c.command;
        EXPECT_FALSE(answer.ok) << c.command;
        EXPECT_EQ(answer.body, json(c.error).dump()) << c.command << " " << c.payload.dump();
    }
    std::lock_guard lock(mutex);
    EXPECT_TRUE(kept.empty());
}

}  // namespace
}  // namespace mivora
