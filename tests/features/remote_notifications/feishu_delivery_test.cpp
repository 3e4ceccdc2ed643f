/*
 * Drives Feishu delivery against a local HTTPS server whose certificate names the official webhook
 * host. start() builds the server and installs the outside override. The override's connect-to
 * entry sends port 443 of that host to the server's address, and its CA file makes the server's
 * certificate trusted; TearDown removes the override after each fixture test. The server passes a
 * running attempt count to each test's answer, so tests can check how many requests the retry
 * policy made.
 */
#include "features/remote_notifications/feishu_delivery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

#include "core/http_client.hpp"
#include "core/time.hpp"
#include "database/database.hpp"
#include "database/settings_access.hpp"
#include "features/remote_notifications/remote_notification_commands.hpp"
#include "support/loopback_http.hpp"
#include "support/loopback_tls.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {

using testing::CannedResponse;
using testing::LoopbackProxy;
using testing::LoopbackTlsServer;
using testing::SeenRequest;

constexpr const char* kToken = "c0ffee00-feed-token";
constexpr const char* kSecret = "SECsigning-secret";

// A fake Feishu: an HTTPS server whose certificate names the official host, reached through the
// test override's connect-to mapping, as the application's own clients reach it in end-to-end runs.
class FeishuDeliveryTest : public ::testing::Test {
protected:
    // The counter is incremented before the answer runs, so the first request sees 1. It is atomic
    // because the server answers requests away from the test's own code.
    void start(std::function<CannedResponse(int attempt)> answer) {
        server = std::make_unique<LoopbackTlsServer>(
            [this, answer = std::move(answer)](const SeenRequest&) { return answer(++attempts); }, "127.0.0.2",
            std::string(kFeishuWebhookHost));
        ASSERT_TRUE(server->ok());
        OutsideOverride redirection;
        // Calling start again replaces the override, so each new server gets a mapping to its own
        // port.
        redirection.connect_to = {fmt::format("{}:443:127.0.0.2:{}", kFeishuWebhookHost, server->port())};
        redirection.ca_file = server->ca_file();
        http::set_outside_override(redirection);
    }
    void TearDown() override { http::set_outside_override(std::nullopt); }

    Unit deliver(const ResolvedNetworkProxy& proxy = direct()) {
        FeishuDeliveryOptions options;
        // A short retry pause keeps the retry cases fast. The fixed clock makes the signed
        // timestamp reproducible for the body comparison.
        options.retry_pause = std::chrono::milliseconds(20);
        options.unix_seconds = [] { return std::int64_t{1700000000}; };
        return deliver_feishu_notification(credentials, payload, proxy, options);
    }

    // Proxy mode is disabled for both fields with no address, so requests go straight to the
    // mapped address.
    static ResolvedNetworkProxy direct() { return ResolvedNetworkProxy{"disabled", "disabled", {}, {}, "", {}}; }
    static CannedResponse answer(int status, std::string body) { return CannedResponse{status, {}, std::move(body)}; }
    // The answer that counts as delivered: status 200 with code 0.
    static CannedResponse ok() { return answer(200, R"({"code":0,"msg":"success","data":{}})"); }

    static void expect_no_secret(const std::string& text) {
        EXPECT_EQ(text.find(kToken), std::string::npos) << text;
        EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    }

    using OutsideOverride = http::OutsideOverride;
    // The token and secret are distinct strings, so that expect_no_secret can search for each.
    FeishuCredentials credentials{std::string("https://open.feishu.cn/open-apis/bot/v2/hook/") + kToken, kSecret};
    FeishuNotificationPayload payload{"test", "Mivora", {{"Channel", "Feishu"}}};
    std::atomic<int> attempts{0};
    std::unique_ptr<LoopbackTlsServer> server;
};

TEST_F(FeishuDeliveryTest, PostsTheSignedCardAsJson) {
    start([](int) { return ok(); });
    ASSERT_TRUE(deliver()) << "delivery failed";
    auto seen = server->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, std::string("/open-apis/bot/v2/hook/") + kToken);
    // The Host header still names the official host, although the connection went to the loopback
    // address.
    EXPECT_EQ(seen[0].header("host"), "open.feishu.cn");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    // The expected body is built and signed locally with the same fixed timestamp, so it must
    // match byte for byte.
    json expected = build_feishu_card_message(payload);
    add_feishu_signature(expected, 1700000000, kSecret);
    EXPECT_EQ(seen[0].body, to_json_text(expected));

    // Without a secret, no timestamp and no signature.
    credentials.signing_secret.reset();
    ASSERT_TRUE(deliver());
    auto body = json::parse(server->requests().back().body);
    EXPECT_FALSE(body.contains("timestamp"));
    EXPECT_FALSE(body.contains("sign"));
    credentials.signing_secret = "";
    ASSERT_TRUE(deliver());
    EXPECT_FALSE(json::parse(server->requests().back().body).contains("sign"));
}

TEST_F(FeishuDeliveryTest, RetriesOnceOnlyAfterAServerErrorOrNoAnswer) {
    struct Case {
        const char* name;
        std::function<CannedResponse(int)> answer;
        int attempts;
        const char* error;  // null: delivered
    };
    // Only a 5xx status or no answer is retried, and only once; the error reflects the last
    // attempt, so two 502s report the second body's code 9002 and 'busy 2'. A 4xx status, a
    // non-zero code in a 200, a missing or non-numeric code and a redirect are each final after
    // one attempt. A bad code is reported as -1, keeping msg when present. The redirect is not
    // followed and counts as a rejection with the body's code 0 and no message.
    const Case cases[] = {
        {"502 then 200", [](int n) { return n == 1 ? answer(502, "bad gateway") : ok(); }, 2, nullptr},
        {"502 twice", [](int n) { return answer(502, fmt::format(R"({{"code":{},"msg":"busy {}"}})", 9000 + n, n)); }, 2,
         "Feishu rejected the notification (9002): busy 2"},
        {"502 twice, not JSON", [](int) { return answer(502, "<html>bad gateway</html>"); }, 2, "Invalid Feishu response: "},
        {"400", [](int) { return answer(400, R"({"code":9499,"msg":"Bad Request"})"); }, 1,
         "Feishu rejected the notification (9499): Bad Request"},
        {"200 with a code", [](int) { return answer(200, R"({"code":19021,"msg":"sign match fail or timestamp is not within one hour from current time"})"); },
         1, "Feishu rejected the notification (19021): sign match fail or timestamp is not within one hour from current time"},
        {"200 without code", [](int) { return answer(200, R"({"StatusCode":0})"); }, 1,
         "Feishu rejected the notification (-1): unknown error"},
        {"200 with a text code", [](int) { return answer(200, R"({"code":"0","msg":"odd"})"); }, 1,
         "Feishu rejected the notification (-1): odd"},
        {"a redirect is not followed",
         [](int) { return CannedResponse{302, {{"Location", "https://127.0.0.2:1/elsewhere"}}, R"({"code":0})"}; }, 1,
         "Feishu rejected the notification (0): unknown error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // attempts is shared across rows, so it is reset before each row starts its server.
        attempts = 0;
        start(c.answer);
        auto delivered = deliver();
        EXPECT_EQ(attempts.load(), c.attempts);
        if (!c.error) {
            EXPECT_TRUE(delivered) << delivered.error();
        } else {
            ASSERT_FALSE(delivered);
            EXPECT_TRUE(delivered.error().starts_with(c.error)) << delivered.error();
        }
        // Both attempts carry the same message.
        auto seen = server->requests();
        // When a retry happened, it resent the same body.
        if (seen.size() == 2) {
            EXPECT_EQ(seen[0].body, seen[1].body);
        }
        // Destroying the server here lets the next row's start build a fresh one on a new port.
        server.reset();
    }
}

TEST_F(FeishuDeliveryTest, NoAnswerTwiceReportsTheCauseWithoutTheAddress) {
    start([](int) { return ok(); });
    const auto port = server->port();
    // The port is now closed, and the mapping below still points at it, so connections are
    // refused.
    server.reset();  // nobody listens there any more
    OutsideOverride redirection;
    redirection.connect_to = {fmt::format("{}:443:127.0.0.2:{}", kFeishuWebhookHost, port)};
    http::set_outside_override(redirection);
    auto delivered = deliver();
    ASSERT_FALSE(delivered);
    EXPECT_TRUE(delivered.error().starts_with("Failed to reach Feishu: ")) << delivered.error();
    // The connection error text must carry neither the token from the URL nor the secret.
    expect_no_secret(delivered.error());
}

TEST_F(FeishuDeliveryTest, WithAProxyTheCardPassesIt) {
    start([](int) { return ok(); });
    LoopbackProxy proxy;
    ASSERT_TRUE(proxy.ok());
    // A custom proxy is set for both fields. The proxy sees a single CONNECT line, which shows
    // that it tunnels the TLS connection rather than reading the request.
    ResolvedNetworkProxy through{"custom", "custom", proxy.url(), proxy.url(), "", {}};
    auto delivered = deliver(through);
    ASSERT_TRUE(delivered) << delivered.error();
    ASSERT_EQ(proxy.seen().size(), 1u);
    EXPECT_TRUE(proxy.seen()[0].starts_with("CONNECT ")) << proxy.seen()[0];
    EXPECT_EQ(server->requests().size(), 1u);

    // A proxy that is not there: both attempts fail before any answer.
    ResolvedNetworkProxy gone{"custom", "custom", "http://127.0.0.1:1", "http://127.0.0.1:1", "", {}};
    auto failed = deliver(gone);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to reach Feishu: ")) << failed.error();
}

TEST_F(FeishuDeliveryTest, AForeignStoredAddressIsNeverContacted) {
    start([](int) { return ok(); });
    // A stored address with a non-default port is checked again at delivery time. It is refused
    // before any connection, so the server never sees a request.
    credentials.webhook_url = "https://open.feishu.cn:8443/open-apis/bot/v2/hook/x";
    auto delivered = deliver();
    ASSERT_FALSE(delivered);
    EXPECT_EQ(delivered.error(), "Only official Feishu v2 webhook URLs are supported");
    EXPECT_EQ(attempts.load(), 0);
}

TEST_F(FeishuDeliveryTest, SecretsAreHiddenInEveryText) {
    const std::string text = fmt::format("failed at {} with {} and {}", credentials.webhook_url, kToken, kSecret);
    // The whole URL, the bare token and the secret are each removed, while the surrounding text
    // stays.
    const std::string hidden = without_feishu_secrets(text, credentials);
    expect_no_secret(hidden);
    EXPECT_TRUE(hidden.starts_with("failed at ")) << hidden;
}

// The command's whole path: the stored proxy setting, the stored entry, the delivery.
TEST_F(FeishuDeliveryTest, SendCommandDeliversTheStoredChannel) {
    testing::TempDir dir;
    // A fresh database holding the proxy mode setting, which the command reads to choose its
    // route.
    auto db = open_database(dir.path() / "db");
    ASSERT_TRUE(db) << db.error();
    {
        auto conn = (*db)->lock();
        ASSERT_TRUE(write_setting(conn.get(), "network.proxyMode", "disabled"));
    }
    FeishuCredentialStore store(dir.path() / "entry", std::make_shared<platform::DataProtection>(
                                                          std::make_unique<platform::KeyFileKeySource>(dir.path() / "key")));
    TaskRuntime runtime(2, 2);
    FeishuDeliveryOptions options;
    options.retry_pause = std::chrono::milliseconds(20);
    start([](int) { return ok(); });

    // A valid payload with no stored entry fails as not configured.
    auto unconfigured = send_remote_notification(store, "feishu", payload, **db, runtime, options);
    ASSERT_FALSE(unconfigured);
    EXPECT_EQ(unconfigured.error(), "Feishu webhook is not configured");

    // With nothing stored, an invalid payload still reports the title error, so the payload is
    // checked before the stored entry is looked up.
    auto invalid = send_remote_notification(store, "feishu", FeishuNotificationPayload{"test", "", {}}, **db, runtime, options);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "Feishu notification title must contain 1 to 80 characters");

    auto later = send_remote_notification(store, "telegram", payload, **db, runtime, options);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "Remote notification provider 'telegram' is not supported yet");
    // None of the failed sends reached the server.
    EXPECT_EQ(attempts.load(), 0);

    ASSERT_TRUE(save_remote_notification_credentials(store, "feishu", credentials.webhook_url, std::string(kSecret)));
    const auto before = now_unix_ms();
    auto sent = send_remote_notification(store, "feishu", payload, **db, runtime, options);
    ASSERT_TRUE(sent) << sent.error();
    // deliveredAt is in Unix milliseconds and is taken no earlier than just before the send.
    EXPECT_GE(sent->delivered_at, before);
    EXPECT_EQ(attempts.load(), 1);
    EXPECT_EQ(to_json_text(JsonCodec<FeishuSendResult>::write(*sent)),
              fmt::format(R"({{"deliveredAt":{}}})", sent->delivered_at));
    runtime.shutdown();
}

TEST(OutsideOverrideTest, ReadsTheFileOrRefusesToGoOutside) {
    // A single string under an address name is read as a one-element list, as npmRegistry shows.
    auto parsed = http::parse_outside_override(
        R"({"addresses":{"updater":["https://127.0.0.1:1/a.json","https://127.0.0.1:1/b.json"],"npmRegistry":"http://127.0.0.1:2"},)"
        R"("connectTo":["open.feishu.cn:443:127.0.0.2:3"],"caFile":"/tmp/ca.pem"})");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->addresses.at("updater").size(), 2u);
    EXPECT_EQ(parsed->addresses.at("npmRegistry"), std::vector<std::string>{"http://127.0.0.1:2"});
    EXPECT_EQ(parsed->connect_to, std::vector<std::string>{"open.feishu.cn:443:127.0.0.2:3"});
    EXPECT_EQ(parsed->ca_file, "/tmp/ca.pem");
    EXPECT_TRUE(http::parse_outside_override("{}")->empty());

    // Refused shapes: a non-object top level, invalid JSON, addresses that are not an object or
    // hold a number, non-string connect-to items, and a non-string CA file.
    for (const char* bad : {"[]", "not json", R"({"addresses":[]})", R"({"addresses":{"updater":5}})",
                            R"({"connectTo":[1]})", R"({"caFile":true})"})
        EXPECT_FALSE(http::parse_outside_override(bad)) << bad;

    testing::TempDir dir;
    std::ofstream(dir.path() / "bad.json") << "{";
    for (auto path : {dir.path() / "bad.json", dir.path() / "missing.json"}) {
        // A bad or missing file does not make reading fail; it yields an override that carries a
        // problem text.
        auto broken = http::read_outside_override(path.string());
        EXPECT_TRUE(broken.problem.starts_with("the outside-address override ")) << broken.problem;
        // With a problem override installed, building an outside client fails with that text,
        // while loopback clients still build.
        http::set_outside_override(broken);
        auto client = http::HttpClientBuilder().build();
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error(), broken.problem);
        EXPECT_TRUE(http::HttpClientBuilder().loopback().build());  // this machine stays reachable
    }
    http::set_outside_override(*parsed);
    EXPECT_EQ(http::outside_addresses("updater").front(), "https://127.0.0.1:1/a.json");
    // A name the override does not list yields no addresses.
    EXPECT_TRUE(http::outside_addresses("qoderReleases").empty());
    auto client = http::HttpClientBuilder().build();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->options().connect_to, parsed->connect_to);
    EXPECT_EQ(client->options().ca_file, "/tmp/ca.pem");
    // Loopback clients do not get the connect-to mapping.
    EXPECT_TRUE(http::HttpClientBuilder().loopback().build()->options().connect_to.empty());
    // This test has no fixture TearDown, so it removes the override itself.
    http::set_outside_override(std::nullopt);
}

}  // namespace
}  // namespace mivora
