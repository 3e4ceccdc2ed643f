#pragma once
// A real host application whose main loop runs on a thread of its own, reached over its bridge
// socket the way a window's page reaches it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "host/app.hpp"
#include "support/test_app.hpp"
#include "support/ws_client.hpp"

namespace mivora::testing {

// The origin the bridge admits pages from.
inline std::string page_origin(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// Opens the bridge socket of window `label`'s page and reads its greeting, which names the window.
inline std::unique_ptr<WsClient> connect_page(host::App& app, const std::string& label) {
    auto client = std::make_unique<WsClient>();
    const auto window = app.get_window(label);
    EXPECT_TRUE(window) << label;
    if (!window) return client;
    const auto port = app.bridge_port();
    EXPECT_TRUE(client->connect(port, window->credential(), page_origin(port))) << label;
    auto hello = client->read_type("hello");
    EXPECT_TRUE(hello) << label;
    if (hello) {
        EXPECT_EQ(to_json_text(*hello), R"({"t":"hello","label":")" + label + R"(","protocol":1})");
    }
    return client;
}

// Set `app` up in SetUp and call `run_loop()`; the loop is stopped and joined after the test.
class BridgeAppTest : public ::testing::Test {
protected:
    void run_loop() {
        loop = std::thread([this] { app->run(nullptr); });
    }
    void TearDown() override {
        if (!loop.joinable()) return;
        app->exit(0);
        loop.join();
    }

    std::unique_ptr<WsClient> connect(const std::string& label) { return connect_page(*app, label); }

    std::unique_ptr<host::App> app;
    std::thread loop;
};

}  // namespace mivora::testing
