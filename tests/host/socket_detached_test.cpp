// The host tells its owner when a window's page lost its bridge socket, and only then: a socket
// that another page of the same window replaced is no loss.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "host/app.hpp"
#include "host/bridge.hpp"
#include "support/bridge_app.hpp"

namespace mivora {
namespace {

using namespace std::chrono_literals;

class SocketDetachedTest : public testing::BridgeAppTest {
protected:
    void SetUp() override {
        app = testing::make_test_app({}, {"main", "project:a"});
        ASSERT_TRUE(app);
        app->on_socket_detached([this](host::App& a, const std::string& label) {
            std::lock_guard lock(mutex);
            detached.push_back(label);
            on_main.push_back(a.on_main_thread());
        });
        run_loop();
    }

    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return detached;
    }

    // Waits until the main loop has run everything queued so far.
    void settle() {
        std::promise<void> done;
        app->run_on_main([&] { done.set_value(); });
        done.get_future().wait_for(10s);
    }

    bool eventually(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    std::mutex mutex;
    std::vector<std::string> detached;
    std::vector<bool> on_main;
};

TEST_F(SocketDetachedTest, ADroppedOrClosedSocketIsReportedOnceWithItsWindowOnTheMainThread) {
    auto main = connect("main");
    auto other = connect("project:a");
    main->drop();
    ASSERT_TRUE(eventually([&] { return seen().size() == 1; }));
    EXPECT_EQ(seen(), std::vector<std::string>{"main"});

    // A clean closing handshake is a loss as well.
    other->close();
    ASSERT_TRUE(eventually([&] { return seen().size() == 2; }));
    settle();
    EXPECT_EQ(seen(), (std::vector<std::string>{"main", "project:a"}));
    std::lock_guard lock(mutex);
    EXPECT_EQ(on_main, (std::vector<bool>{true, true}));
}

TEST_F(SocketDetachedTest, AReplacedSocketIsNoLossButTheReplacementsEndIs) {
    auto first = connect("main");
    auto second = connect("main");
    // The first page is told it was replaced and its socket ends; the window still has a page.
    while (first->read()) {
    }
    EXPECT_EQ(first->close_code(), host::kCloseReplaced);
    settle();
    EXPECT_TRUE(seen().empty());

    second->drop();
    ASSERT_TRUE(eventually([&] { return seen().size() == 1; }));
    EXPECT_EQ(seen(), std::vector<std::string>{"main"});
}

TEST_F(SocketDetachedTest, ADestroyedWindowLosesItsSocket) {
    auto page = connect("project:a");
    ASSERT_TRUE(app->get_window("project:a")->destroy());
    ASSERT_TRUE(eventually([&] { return seen().size() == 1; }));
    settle();
    EXPECT_EQ(seen(), std::vector<std::string>{"project:a"});
    // A window whose page never connected has nothing to lose.
    ASSERT_TRUE(app->get_window("main")->destroy());
    settle();
    EXPECT_EQ(seen(), std::vector<std::string>{"project:a"});
}

}  // namespace
}  // namespace mivora
