// Terminal input that a child does not read holds no task worker, and a page whose socket went
// away stops holding terminal output.
#include <gtest/gtest.h>

#include <future>

#include "terminal/terminal_commands.hpp"
#include "terminal/terminal_fixture.hpp"

namespace mivora::testing {
namespace {

class TerminalInputAndSocketsTest : public TerminalFixture {};

TEST_F(TerminalInputAndSocketsTest, InputAChildNeverReadsHoldsNoWorkerAndIsAnsweredWhenTheSessionCloses) {
    auto& log = subscribe();
    spawn("stuck", {{"startupCommand", "stty raw -echo; echo READY-$((40+2)); exec sleep 600"}});
    ASSERT_TRUE(log.wait_for_text("stuck", "READY-42")) << log.text_of("stuck");

    // The first write is larger than the terminal's buffers hold, so the writer blocks on it and
    // every later call waits behind it.
    constexpr int kCalls = 64;
    std::vector<std::unique_ptr<AnswerProbe>> probes;
    std::vector<host::Invocation> invocations;
    for (int i = 0; i < kCalls; ++i) {
        probes.push_back(std::make_unique<AnswerProbe>());
        const std::string data = i == 0 ? std::string(1 << 20, 'a') : "x";
        invocations.push_back(
            make_invocation(app.get(), "pty_input", {{"sessionId", "stuck"}, {"data", data}}, *probes.back(), app->get_window("main")));
        ASSERT_TRUE(table.dispatch(invocations.back(), runtime));
    }
    for (auto& probe : probes) EXPECT_EQ(probe->current().count, 0);

    // The task workers are free: another asynchronous call is answered at once.
    std::promise<void> ran;
    runtime.spawn([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(manager->is_session_active("stuck"), true);

    ok("close_pty", {{"sessionId", "stuck"}});
    for (int i = 0; i < kCalls; ++i) {
        auto answer = probes[i]->wait(10s);
        EXPECT_EQ(answer.count, 1) << i;
        EXPECT_FALSE(answer.ok) << i;
        EXPECT_EQ(answer.body, json(std::string(kPtyInputClosed)).dump()) << i;
    }
}

TEST_F(TerminalInputAndSocketsTest, InputIsAnsweredOnceWritten) {
    auto& log = subscribe();
    spawn("echo");
    // The answer comes from the writer thread; in order, so the command runs whole.
    type("echo", "echo wr");
    type("echo", "itten-$((6*7))\r");
    EXPECT_TRUE(log.wait_for_text("echo", "written-42")) << log.text_of("echo");
    EXPECT_TRUE(ok("pty_input", {{"sessionId", "echo"}, {"data", ""}}).is_null());
}

TEST_F(TerminalInputAndSocketsTest, AWindowWhoseSocketWentLosesItsOutputSubscriptionAndItsCredit) {
    connect_terminal_output_to_window_sockets(*app);
    auto& main_log = subscribe("main", "sub-main");
    subscribe("other", "sub-other");
    spawn("busy");

    // The page stops acknowledging: deliveries pile up against its credit.
    main_log.set_auto_ack(false);
    type("busy", "for i in $(seq 1 40); do echo line-$i; done\r");
    ASSERT_TRUE(main_log.wait_for_text("busy", "line-40")) << main_log.text_of("busy");
    auto held = manager->output_subscription("main");
    ASSERT_TRUE(held);
    EXPECT_GT(held->unacked_deliveries(), 0u);

    main_log.stop();  // the page reloads: its socket goes away
    ASSERT_TRUE(eventually([&] { return manager->output_subscription("main") == nullptr; }));
    EXPECT_TRUE(held->is_closed());
    EXPECT_EQ(held->unacked_deliveries(), 0u);
    // The other window's page is untouched.
    ASSERT_TRUE(manager->output_subscription("other"));
    EXPECT_EQ(manager->output_subscription("other")->subscription_id(), "sub-other");

    // The reloaded page subscribes again and the terminal's output reaches it.
    auto& again = subscribe("main", "sub-main-2");
    type("busy", "echo back-$((2*21))\r");
    EXPECT_TRUE(again.wait_for_text("busy", "back-42")) << again.text_of("busy");
    EXPECT_EQ(manager->output_subscription("main")->subscription_id(), "sub-main-2");
}

}  // namespace
}  // namespace mivora::testing
