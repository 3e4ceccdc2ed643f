// The bridge's listener under a flood of local connections, with a lowered descriptor limit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "host/app.hpp"
#include "host/bridge.hpp"
#include "support/bridge_app.hpp"
#include "support/connection_flood.hpp"

namespace mivora {
namespace {

using namespace std::chrono_literals;

// With this limit the bridge holds at most 64 page connections.
constexpr rlim_t kLoweredLimit = 256;

class BridgeFloodTest : public testing::BridgeAppTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(lowered_.ok());
        host::AppBuilder builder;
        builder.invoke_handler([](host::Invocation& inv) {
            if (inv.command != "echo") return false;
            inv.responder->resolve_json(to_json_text(inv.payload));
            return true;
        });
        app = testing::make_test_app(std::move(builder));
        ASSERT_TRUE(app);
        port = app->bridge_port();
        run_loop();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    // The page's socket answers a call.
    void expect_page_answers(testing::WsClient& page, int id) {
        page.send(R"({"t":"invoke","id":)" + std::to_string(id) + R"(,"cmd":"echo","args":{"n":1}})");
        auto result = page.read_type("result");
        ASSERT_TRUE(result) << "the page's socket is gone";
        EXPECT_EQ((*result)["id"], id);
        EXPECT_EQ((*result)["ok"], true);
    }

    testing::ScopedDescriptorLimit lowered_{kLoweredLimit};
    std::uint16_t port = 0;
};

TEST_F(BridgeFloodTest, AnIdleFloodLeavesPagesDescriptorsAndTheLoopAlone) {
    struct Case {
        const char* name;
        std::string first_bytes;
    };
    const Case cases[] = {
        {"silent connections", ""},
        {"half a request head each", "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        {
            testing::ConnectionFlood flood(port, 600, c.first_bytes);
            ASSERT_EQ(flood.go(), 600u);

            auto page = connect("main");
            expect_page_answers(*page, 1);
            EXPECT_NE(testing::http_get(port, "/", host()).status, 0u) << "a page request was not answered";

            // Descriptors are left for files, terminals and their children.
            EXPECT_EQ(testing::files_that_open(32), 32u) << "no descriptor left for files";
            EXPECT_LT(testing::cpu_seconds_over_a_second(), 0.3);
        }
        // The flood's connections end with it, and with them the episode.
        std::this_thread::sleep_for(500ms);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::occurrences(log, "bridge: 64 connections open, the most it holds"), 1u) << log;
    }
}

TEST_F(BridgeFloodTest, OutOfDescriptorsTheListenerPausesAndRecovers) {
    auto page = connect("main");
    testing::expect_a_starved_listener_waits(port, "bridge");
    // The open socket lived through it, and new ones are accepted again.
    expect_page_answers(*page, 2);
    auto another = connect("main");
    expect_page_answers(*another, 3);
}

// A connected socket that sends `first_bytes` (then, when `drip`, one more byte every 200 ms).
struct SlowClient {
    const char* name;
    std::string first_bytes;
    bool drip = false;
    int fd = -1;
    std::chrono::steady_clock::time_point closed_at{};
};

TEST_F(BridgeFloodTest, SilentAndSlowClientsAreClosedAfterTheHeadDeadline) {
    auto page = connect("main");
    std::vector<SlowClient> clients = {
        {"silent", ""},
        {"half a request line", "GET /index"},
        {"a head without its end", "GET / HTTP/1.1\r\nHost: " + host() + "\r\n"},
        {"a head dripping in", "GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: ", true},
        {"half an upgrade", "GET /bridge?w=" + app->get_window("main")->credential() +
                                " HTTP/1.1\r\nHost: " + host() + "\r\nUpgrade: websocket\r\n"},
    };
    const auto start = std::chrono::steady_clock::now();
    for (auto& c : clients) {
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << c.name;
        if (!c.first_bytes.empty()) ::send(c.fd, c.first_bytes.data(), c.first_bytes.size(), MSG_NOSIGNAL);
    }
    while (std::chrono::steady_clock::now() - start < 8s) {
        bool open = false;
        for (auto& c : clients) {
            if (c.closed_at != std::chrono::steady_clock::time_point{}) continue;
            open = true;
            pollfd p{c.fd, POLLIN, 0};
            char buffer[256];
            if (::poll(&p, 1, 0) == 1 && ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0)
                c.closed_at = std::chrono::steady_clock::now();
            else if (c.drip)
                ::send(c.fd, "a", 1, MSG_NOSIGNAL);
        }
        if (!open) break;
        std::this_thread::sleep_for(200ms);
    }
    for (auto& c : clients) {
        EXPECT_NE(c.closed_at, std::chrono::steady_clock::time_point{}) << c.name << " is still open";
        if (c.closed_at != std::chrono::steady_clock::time_point{}) {
            // Not at once, and not much after the deadline (a few seconds).
            EXPECT_GT(c.closed_at - start, 1500ms) << c.name;
            EXPECT_LT(c.closed_at - start, 6s) << c.name;
        }
        ::close(c.fd);
    }
    // The page's own socket is open and answering past the deadline.
    expect_page_answers(*page, 4);
}

}  // namespace
}  // namespace mivora
