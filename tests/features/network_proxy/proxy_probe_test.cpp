/*
 * Tests the network probe. test_network_proxy finds one named target in the options and picks a
 * route from the mode (disabled, custom or system), then sends one GET and returns a result
 * record. Loopback HTTP and TLS servers and a recording proxy answer the probes. Each test passes
 * its own targets, timeout and system-proxy snapshot through NetworkProxyTestOptions. Bad calls
 * come back as the error side of the expected, and network failures come back as a record with
 * success false and an error kind.
 */
#include "features/network_proxy/proxy_probe.hpp"

#include <gtest/gtest.h>

#include "support/loopback_http.hpp"
#include "support/loopback_tls.hpp"
#include "core/web_url.hpp"

namespace mivora {
namespace {

using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::LoopbackHttpServer;
using testing::LoopbackProxy;
using testing::SeenRequest;

// A settings value with only the mode and the custom proxy URL set.
NetworkProxySettings settings_of(std::string mode, std::string custom = "") {
    NetworkProxySettings s;
    s.mode = std::move(mode);
    s.custom_proxy_url = std::move(custom);
    return s;
}

// Probes aim at 127.0.0.2, which is not on the built-in bypass list, so a configured proxy is used.
NetworkProxyTestOptions aimed_at(const std::string& url) {
    // There is one target, a 5 s limit and an empty system-proxy snapshot, so the machine's own
    // proxy settings never reach a test.
    NetworkProxyTestOptions o;
    o.targets = {{"github", url}};
    o.timeout = 5s;
    o.system_proxy = [] { return platform::SystemProxySnapshot{}; };
    return o;
}

// Fixes the order of the built-in table and each entry's https scheme and path; the last check
// shows that entry 1 keeps its trailing "/" when serialized.
TEST(ProxyProbeTest, TheTargetTableHoldsSevenHttpsAddresses) {
    const auto& targets = default_network_test_targets();
    ASSERT_EQ(targets.size(), 7u);
    const std::vector<std::pair<std::string, std::string>> paths = {
        {"googleOAuth", "/token"}, {"github", "/"}, {"openai", "/v1/models"}, {"claude", "/v1/messages"},
        {"gemini", "/v1beta/models"}, {"glm", "/api/paas/v4"}, {"qwen", "/api/v1/services/aigc/text-generation/generation"}};
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(targets[i].first, paths[i].first);
        auto url = parse_web_url(targets[i].second);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->scheme, "https");
        EXPECT_EQ(url->path, paths[i].second);
    }
    EXPECT_TRUE(parse_web_url(targets[1].second)->serialize().ends_with(".com/"));  // "github" ends in "/"
}

// Each call fails during validation, so the server sees no request. Target names are matched case
// by case ("GitHub" is unknown). The other cases are a non-HTTP scheme, a URL that cannot parse, a
// custom mode with a whitespace-only proxy, and a SOCKS proxy.
TEST(ProxyProbeTest, RejectsCallsBeforeSendingAnything) {
    LoopbackHttpServer server([](const SeenRequest&) { return CannedResponse{}; }, "127.0.0.2");
    auto options = aimed_at(server.url("/"));
    options.targets.push_back({"ftp", "ftp://127.0.0.2/"});
    options.targets.push_back({"broken", "http://[::1/"});

    EXPECT_EQ(test_network_proxy("GitHub", settings_of("disabled"), options).error(), "未知的网络测试目标");
    EXPECT_EQ(test_network_proxy("ftp", settings_of("disabled"), options).error(), "测试地址必须使用 HTTP 或 HTTPS");
    EXPECT_TRUE(test_network_proxy("broken", settings_of("disabled"), options).error().starts_with("测试地址无效: "));
    EXPECT_EQ(test_network_proxy("github", settings_of("custom", "  "), options).error(), "请输入代理地址");
    EXPECT_EQ(test_network_proxy("github", settings_of("custom", "socks5://h:1"), options).error(),
              "首版仅支持 HTTP 和 HTTPS 代理");
    EXPECT_TRUE(server.requests().empty());
}

// Statuses 401 and 404 also count as success, since any HTTP answer proves the route works. A URL
// given without a path comes back with "/". The request has a fixed User-Agent, no Authorization
// header and no body.
TEST(ProxyProbeTest, AnyAnswerMeansReachable) {
    for (int status : {200, 401, 404}) {
        LoopbackHttpServer server([status](const SeenRequest&) { return CannedResponse{status, {}, "body"}; }, "127.0.0.2");
        auto result = test_network_proxy("github", settings_of("disabled"), aimed_at(server.url()));
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->target, "github");
        EXPECT_EQ(result->url, server.url("/"));
        EXPECT_TRUE(result->success);
        EXPECT_EQ(result->status_code, status);
        EXPECT_EQ(result->route, "direct");
        EXPECT_FALSE(result->proxy_url.has_value());
        EXPECT_FALSE(result->error_kind.has_value());
        EXPECT_FALSE(result->error.has_value());
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& seen = requests[0];
        EXPECT_EQ(seen.method, "GET");
        EXPECT_EQ(seen.header("User-Agent"), "Mivora network diagnostics");
        EXPECT_FALSE(seen.header("Authorization").has_value());
        EXPECT_TRUE(seen.body.empty());
    }
}

// The record shows the proxy as a full URL, and the proxy saw an absolute-form request line, as a
// plain-HTTP request through a forward proxy uses.
TEST(ProxyProbeTest, CustomProxyCarriesTheRequest) {
    LoopbackHttpServer server([](const SeenRequest&) { return CannedResponse{204}; }, "127.0.0.2");
    LoopbackProxy proxy;
    // Host and port without a scheme: taken as an HTTP proxy.
    auto result = test_network_proxy("github", settings_of("custom", proxy.address()), aimed_at(server.url("/probe")));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->success);
    EXPECT_EQ(result->status_code, 204);
    EXPECT_EQ(result->route, "proxy");
    EXPECT_EQ(result->proxy_url, proxy.url());
    ASSERT_EQ(proxy.seen().size(), 1u);
    EXPECT_EQ(proxy.seen()[0], "GET " + server.url("/probe"));
}

// For an HTTPS target the proxy sees only a CONNECT to host and port. TLS runs inside the tunnel
// and trusts the server through ca_file. A 404 still counts as success.
TEST(ProxyProbeTest, HttpsTargetsGoThroughAProxyTunnel) {
    testing::LoopbackTlsServer server([](const SeenRequest&) { return CannedResponse{404}; });
    LoopbackProxy proxy;
    auto options = aimed_at(server.url("/v1/models"));
    options.ca_file = server.ca_file();
    auto result = test_network_proxy("github", settings_of("custom", proxy.url()), options);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->success) << result->error.value_or("");
    EXPECT_EQ(result->status_code, 404);
    EXPECT_EQ(result->route, "proxy");
    ASSERT_EQ(proxy.seen().size(), 1u);
    EXPECT_EQ(proxy.seen()[0], "CONNECT 127.0.0.2:" + std::to_string(server.port()));
}

// The snapshot gives separate http and https entries. The https one is port 1, where nothing
// listens, and the probe still succeeds, so the connection used only the http entry.
TEST(ProxyProbeTest, SystemProxyIsUsedAndShown) {
    LoopbackHttpServer server([](const SeenRequest&) { return CannedResponse{}; }, "127.0.0.2");
    LoopbackProxy proxy;
    auto options = aimed_at(server.url());
    options.system_proxy = [&] {
        platform::SystemProxySnapshot s;
        s.manual_enabled = true;
        s.server = "http=" + proxy.address() + ";https=127.0.0.1:1";
        return s;
    };
    auto result = test_network_proxy("github", settings_of("system"), options);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->success);
    EXPECT_EQ(result->route, "proxy");
    EXPECT_EQ(result->proxy_url, "http://127.0.0.1:1");  // the HTTPS address is the one shown
    EXPECT_EQ(proxy.seen().size(), 1u);                  // the plain-HTTP target used the HTTP address
}

// Mode "disabled" is a direct connection even when our own environment names a proxy.
TEST(ProxyProbeTest, DisabledIsDirectWhateverTheEnvironmentSays) {
    // Every proxy variable points at a closed loopback port, so a probe that read them would fail
    // to connect; success with one request at the server shows they were ignored.
    LoopbackHttpServer server([](const SeenRequest&) { return CannedResponse{}; }, "127.0.0.2");
    const std::string dead = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
    testing::ScopedEnvironment env({{"http_proxy", dead}, {"HTTPS_PROXY", dead}, {"ALL_PROXY", dead}, {"no_proxy", ""}});
    auto result = test_network_proxy("github", settings_of("disabled"), aimed_at(server.url()));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->success) << result->error.value_or("");
    EXPECT_EQ(result->route, "direct");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ProxyProbeTest, ReportsFailuresInTheRecord) {
    // A proxy that never answers: the limit (made small here) ends the probe.
    {
        // The latency must be at least 250 ms and under 3 s, which ties the end of the probe to
        // the 300 ms limit set in the options.
        LoopbackProxy silent(true);
        auto options = aimed_at("http://127.0.0.2:9/");
        options.timeout = 300ms;
        auto result = test_network_proxy("github", settings_of("custom", silent.url()), options);
        ASSERT_TRUE(result.has_value());
        EXPECT_FALSE(result->success);
        EXPECT_EQ(result->error_kind, "timeout");
        EXPECT_FALSE(result->status_code.has_value());
        EXPECT_TRUE(result->error.has_value() && !result->error->empty());
        EXPECT_GE(result->latency_ms, 250u);
        EXPECT_LT(result->latency_ms, 3000u);
        EXPECT_EQ(result->route, "proxy");
    }
    // Nothing listening.
    {
        // A refused connection to the target itself is kind "connect".
        auto options = aimed_at("http://127.0.0.2:" + std::to_string(testing::closed_loopback_port()) + "/");
        auto result = test_network_proxy("github", settings_of("disabled"), options);
        ASSERT_TRUE(result.has_value());
        EXPECT_FALSE(result->success);
        EXPECT_EQ(result->error_kind, "connect");
    }
    // A proxy that is not there.
    {
        // A dead custom proxy is also "connect", and the target never receives a request.
        LoopbackHttpServer server([](const SeenRequest&) { return CannedResponse{}; }, "127.0.0.2");
        auto dead = "127.0.0.1:" + std::to_string(testing::closed_loopback_port());
        auto result = test_network_proxy("github", settings_of("custom", dead), aimed_at(server.url()));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->error_kind, "connect");
        EXPECT_TRUE(server.requests().empty());
    }
    // More than three redirects.
    {
        // Each answer redirects to its own path plus "r". The requests go to "/", "/r", "/rr" and
        // "/rrr", and the fourth redirect is refused, so the server sees four requests.
        LoopbackHttpServer server([](const SeenRequest& r) { return CannedResponse{302, {{"Location", r.target + "r"}}, ""}; },
                                  "127.0.0.2");
        auto result = test_network_proxy("github", settings_of("disabled"), aimed_at(server.url("/")));
        ASSERT_TRUE(result.has_value());
        EXPECT_FALSE(result->success);
        EXPECT_EQ(result->error_kind, "redirect");
        EXPECT_EQ(server.requests().size(), 4u);  // the first request and three redirects
    }
    // Three redirects are fine.
    {
        // Paths shorter than 4 characters redirect: "/", "/r" and "/rr" redirect, then "/rrr" gets
        // 200, so exactly three redirects are followed.
        LoopbackHttpServer server([](const SeenRequest& r) {
            if (r.target.size() < 4) return CannedResponse{302, {{"Location", r.target + "r"}}, ""};
            return CannedResponse{200};
        }, "127.0.0.2");
        auto result = test_network_proxy("github", settings_of("disabled"), aimed_at(server.url("/")));
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->success);
        EXPECT_EQ(result->status_code, 200);
    }
}

// The head arrives and the body never does. With a 10 s limit, finishing under 5 s shows the
// timing stops at the status line and headers, and the probe does not wait for the body.
TEST(ProxyProbeTest, LatencyStopsAtTheResponseHead) {
    LoopbackHttpServer server([](const SeenRequest&) {
        CannedResponse c{200, {}, std::string(1000, 'x')};
        c.stall_after_head = true;  // the body never comes
        return c;
    }, "127.0.0.2");
    auto options = aimed_at(server.url());
    options.timeout = 10s;
    auto result = test_network_proxy("github", settings_of("disabled"), options);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->success);
    EXPECT_LT(result->latency_ms, 5000u);
}

// A default record still writes every member under camelCase names: unset optionals are null and
// success is false.
TEST(ProxyProbeTest, ResultJsonHasEveryMember) {
    NetworkProxyTestResult r;
    r.target = "github";
    r.url = "https://api.github.com/";
    r.latency_ms = 12;
    r.route = "direct";
    auto j = write_json_of(r);
    EXPECT_EQ(j, json::parse(R"({"target":"github","url":"https://api.github.com/","success":false,"statusCode":null,
                                 "latencyMs":12,"route":"direct","proxyUrl":null,"errorKind":null,"error":null})"));
}

}  // namespace
}  // namespace mivora
