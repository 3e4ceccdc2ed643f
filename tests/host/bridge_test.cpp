#include "host/bridge.hpp"

#include <gtest/gtest.h>

#include "host/app.hpp"
#include "support/bridge_app.hpp"

namespace mivora {
namespace {

using testing::WsClient;

class BridgeTest : public testing::BridgeAppTest {
protected:
    void SetUp() override {
        host::AppBuilder builder;
        builder.invoke_handler([](host::Invocation& inv) {
            if (inv.command == "echo") {
                inv.responder->resolve_json(to_json_text(json{{"label", inv.window->label()}, {"payload", inv.payload}}));
                return true;
            }
            if (inv.command == "raw") {
                inv.responder->resolve_bytes(inv.bytes_payload.value_or("none"));
                return true;
            }
            return false;
        });
        app = testing::make_test_app(std::move(builder), {"main", "project:abc"});
        ASSERT_TRUE(app);
        port = app->bridge_port();
        run_loop();
    }

    std::string origin() const { return testing::page_origin(port); }
    std::string credential(const std::string& label) const { return app->get_window(label)->credential(); }

    std::uint16_t port = 0;
};

TEST_F(BridgeTest, RefusesForeignHostsOriginsAndCredentials) {
    EXPECT_EQ(testing::http_get(port, "/index.html", "evil.example").status, 421u);
    EXPECT_EQ(testing::http_get(port, "/index.html", "127.0.0.1:1").status, 421u);
    EXPECT_NE(testing::http_get(port, "/index.html", "localhost:" + std::to_string(port)).status, 421u);

    struct Case {
        std::string credential, origin;
    };
    const std::vector<Case> refused = {
        {credential("main"), ""},
        {credential("main"), "http://evil.example"},
        {credential("main"), "http://127.0.0.1:" + std::to_string(port + 1)},
        {credential("main"), "https://127.0.0.1:" + std::to_string(port)},
        {"", origin()},
        {std::string(32, '0'), origin()},
        {credential("main").substr(0, 31), origin()},
    };
    const std::string host = "127.0.0.1:" + std::to_string(port);
    for (const auto& c : refused) {
        EXPECT_EQ(testing::upgrade_status(port, "/bridge?w=" + c.credential, host, c.origin), 403u)
            << c.origin << " " << c.credential;
        WsClient client;
        EXPECT_FALSE(client.connect(port, c.credential, c.origin));
    }
    EXPECT_EQ(testing::upgrade_status(port, "/bridge?w=" + credential("main"), "evil.example", origin()), 421u);
    EXPECT_EQ(testing::upgrade_status(port, "/elsewhere?w=" + credential("main"), host, origin()), 404u);
    EXPECT_EQ(testing::upgrade_status(port, "/bridge?w=" + credential("main"), host, origin()), 101u);
}

TEST_F(BridgeTest, TheCredentialNamesTheCallingWindow) {
    for (const std::string label : {"main", "project:abc"}) {
        auto client = connect(label);
        // Whatever the page claims, the window is the one its credential names.
        client->send(R"({"t":"invoke","id":7,"cmd":"echo","args":{"windowLabel":"main","x":1}})");
        auto result = client->read_type("result");
        ASSERT_TRUE(result);
        EXPECT_EQ((*result)["id"], 7);
        EXPECT_EQ((*result)["ok"], true);
        EXPECT_EQ((*result)["value"]["label"], label);
    }
}

TEST_F(BridgeTest, UnknownCommandsAndMalformedFramesLeaveTheSocketUsable) {
    auto client = connect("main");
    client->send(R"({"t":"invoke","id":1,"cmd":"nope"})");
    auto unknown = client->read_type("result");
    ASSERT_TRUE(unknown);
    EXPECT_EQ((*unknown)["ok"], false);
    EXPECT_EQ((*unknown)["error"], "Command nope not found");

    for (const char* bad : {"not json", "[1,2]", R"({"t":5})", R"({"t":"invoke","cmd":"echo"})",
                            R"({"t":"invoke","id":-1,"cmd":"echo"})", R"({"t":"listen"})", R"({"t":"mystery"})",
                            R"({"t":"emit","event":""})", "{\"t\":\"invoke\",\"id\":1,\"cmd\":\"echo\"} trailing"}) {
        client->send(bad);
        auto error = client->read_type("error");
        ASSERT_TRUE(error) << bad;
        EXPECT_FALSE((*error)["message"].get<std::string>().empty());
        EXPECT_EQ(error->begin().key(), "t") << "the frame leads with its type";
    }
    for (const char* bytes : {"42", "\"AAH\"", "\"AA=H\"", "\"A===\"", "\"AB==\"", "\"AA!A\"", "\"AAAA=\""}) {
        client->send(std::string(R"({"t":"invoke","id":2,"cmd":"raw","bytes":)") + bytes + "}");
        auto bad_bytes = client->read_type("result");
        ASSERT_TRUE(bad_bytes) << bytes;
        EXPECT_EQ((*bad_bytes)["id"], 2);
        EXPECT_EQ((*bad_bytes)["ok"], false) << bytes;
    }

    client->send(R"({"t":"invoke","id":3,"cmd":"echo","args":{"a":1}})");
    auto ok = client->read_type("result");
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["id"], 3);
    EXPECT_EQ((*ok)["value"]["payload"]["a"], 1);
}

TEST_F(BridgeTest, BytesTravelAsBinaryFramesBothWays) {
    auto client = connect("main");
    client->send(R"({"t":"invoke","id":9,"cmd":"raw","bytes":"AAH/"})");
    bool binary = false;
    auto frame = client->read(&binary);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(binary);
    ASSERT_GE(frame->size(), 4u);
    const std::size_t header_length = (static_cast<unsigned char>((*frame)[0]) << 24) |
                                      (static_cast<unsigned char>((*frame)[1]) << 16) |
                                      (static_cast<unsigned char>((*frame)[2]) << 8) | static_cast<unsigned char>((*frame)[3]);
    auto header = json::parse(frame->substr(4, header_length));
    EXPECT_EQ(header["id"], 9);
    EXPECT_EQ(frame->substr(4 + header_length), std::string("\x00\x01\xff", 3));
}

TEST_F(BridgeTest, ANewSocketForAWindowReplacesTheOldWithItsCloseCode) {
    auto first = connect("main");
    auto second = connect("main");
    EXPECT_FALSE(first->read());
    EXPECT_TRUE(first->closed_by_peer());
    EXPECT_EQ(first->close_code(), host::kCloseReplaced);
    second->send(R"({"t":"invoke","id":1,"cmd":"echo"})");
    EXPECT_TRUE(second->read_type("result"));

    ASSERT_TRUE(app->get_window("main")->destroy());
    EXPECT_FALSE(second->read());
    EXPECT_EQ(second->close_code(), host::kCloseWindowGone);
}

TEST_F(BridgeTest, OversizeFramesCloseOnlyThatSocket) {
    auto big = connect("main");
    auto other = connect("project:abc");
    big->send(std::string(host::kMaxInboundFrame + 16, ' '));
    std::error_code ec;
    EXPECT_FALSE(big->read(nullptr, &ec));
    EXPECT_TRUE(ec);
    other->send(R"({"t":"invoke","id":1,"cmd":"echo"})");
    EXPECT_TRUE(other->read_type("result"));
}

TEST_F(BridgeTest, EventsReachOnlyListeningWindowsAndEmitToOneLabel) {
    auto main = connect("main");
    auto project = connect("project:abc");
    main->send(R"({"t":"listen","event":"tick"})");
    project->send(R"({"t":"listen","event":"tick"})");
    // A round trip makes sure both subscriptions are in place.
    main->send(R"({"t":"invoke","id":1,"cmd":"echo"})");
    project->send(R"({"t":"invoke","id":1,"cmd":"echo"})");
    ASSERT_TRUE(main->read_type("result"));
    ASSERT_TRUE(project->read_type("result"));

    ASSERT_TRUE(app->emit_to("project:abc", "tick", json(1)));
    ASSERT_TRUE(app->emit("tick", json(2)));
    auto first = project->read_type("event");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["payload"], 1);
    auto second = project->read_type("event");
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["payload"], 2);
    auto only = main->read_type("event");
    ASSERT_TRUE(only);
    EXPECT_EQ((*only)["payload"], 2) << "emit_to reached another window";

    // A page's emit to a label reaches that label only.
    project->send(R"({"t":"emit","event":"tick","target":"main","payload":"from project"})");
    auto relayed = main->read_type("event");
    ASSERT_TRUE(relayed);
    EXPECT_EQ((*relayed)["payload"], "from project");

    // Web messages go to one window, in order.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(app->post_web_message("main", json(i)));
    for (int i = 0; i < 50; ++i) {
        auto m = main->read_type("message");
        ASSERT_TRUE(m);
        EXPECT_EQ((*m)["payload"], i);
    }
}

TEST_F(BridgeTest, ServesTheEmbeddedPageWithItsPolicy) {
    auto reply = testing::http_get(port, "/", "127.0.0.1:" + std::to_string(port));
    auto assets = host::embedded_assets();
    if (assets.empty()) {
        // A build without the web interface has no entry page to fall back to.
        EXPECT_EQ(reply.status, 500u);
        return;
    }
    EXPECT_EQ(reply.status, 200u);
    EXPECT_NE(std::string(reply.headers["Content-Security-Policy"]).find("default-src 'self'"), std::string::npos);
    EXPECT_TRUE(reply.headers["Access-Control-Allow-Origin"].empty());
}

}  // namespace
}  // namespace mivora
