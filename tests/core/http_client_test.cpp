/*
 * Tests the HTTP client and its builder against loopback HTTP and TLS servers and a recording
 * proxy from the test support code. make_client builds each client and reports a failed build as a
 * test failure. The tests check what the server recorded (targets, headers) or what the proxy
 * logged (request lines or CONNECT targets). They cover proxy choice by scheme and bypass list,
 * ignoring inherited proxy variables, failure kinds, redirect limits, head-only requests,
 * concurrent send_all and loopback-only clients.
 */
#include "core/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "support/loopback_http.hpp"
#include "support/loopback_tls.hpp"

namespace mivora {
namespace {

using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::LoopbackHttpServer;
using testing::LoopbackProxy;
using testing::SeenRequest;

http::HttpClient make_client(http::HttpClientBuilder builder = {}) {
    auto client = builder.build();
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error());
    return std::move(*client);
}

TEST(HttpClientTest, SendsRequestsAndReadsAnswers) {
    // The handler echoes method and body and answers 201 only for POST, so each response shows
    // what the client sent.
    LoopbackHttpServer server([](const SeenRequest& r) {
        CannedResponse c;
        c.status = r.method == "POST" ? 201 : 200;
        c.headers = {{"X-Reply", "yes"}};
        c.body = r.method + ":" + r.body;
        return c;
    });
    ASSERT_TRUE(server.ok());
    http::HttpClientBuilder builder;
    builder.user_agent("mivora-test");
    auto client = make_client(builder);

    auto got = client.get(server.url("/a?b=c"), {{"X-Custom", "1"}});
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "GET:");
    // Header lookup on the response ignores case; the server sent "X-Reply".
    EXPECT_EQ(got->header("x-reply"), "yes");

    auto posted = client.post(server.url("/p"), {{"Content-Type", "application/json"}}, R"({"k":1})");
    ASSERT_TRUE(posted.has_value()) << posted.error().message;
    EXPECT_EQ(posted->status, 201);
    EXPECT_EQ(posted->body, R"(POST:{"k":1})");

    // Requests are recorded in arrival order, so index 0 is the GET. The builder's user agent goes
    // out with the per-call headers.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/a?b=c");
    EXPECT_EQ(seen[0].header("X-Custom"), "1");
    EXPECT_EQ(seen[0].header("User-Agent"), "mivora-test");
    EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
}

// The inherited proxy variables must never reach a client: with no proxy configured it connects
// directly, although the environment names a proxy that does not exist.
TEST(HttpClientTest, IgnoresProxyVariablesOfOurEnvironment) {
    // Every proxy variable names a closed local port, so any request that used one would fail to
    // connect instead of reaching the server on 127.0.0.2.
    LoopbackHttpServer server([](const SeenRequest&) { return CannedResponse{204}; }, "127.0.0.2");
    ASSERT_TRUE(server.ok());
    const std::string dead = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
    testing::ScopedEnvironment env({{"http_proxy", dead}, {"HTTP_PROXY", dead}, {"https_proxy", dead},
                                    {"HTTPS_PROXY", dead}, {"ALL_PROXY", dead}, {"all_proxy", dead},
                                    {"no_proxy", ""}, {"NO_PROXY", ""}});
    auto client = make_client();
    // proxy_for gives the proxy URL the client would use for a target; empty means a direct
    // connection.
    EXPECT_EQ(client.proxy_for(server.url()), "");
    auto got = client.get(server.url("/direct"));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->status, 204);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/direct");  // origin form: no proxy in between
}

TEST(HttpClientTest, ProxiesBySchemeAndHonoursTheBypassList) {
    LoopbackHttpServer server([](const SeenRequest&) { return CannedResponse{200, {}, "target"}; }, "127.0.0.2");
    LoopbackProxy proxy;
    ASSERT_TRUE(server.ok() && proxy.ok());

    auto through = std::move(http::HttpClientBuilder()).proxy(http::ProxyScope::Http, proxy.url(), "localhost");
    ASSERT_TRUE(through.has_value()) << through.error();
    auto client = make_client(*through);
    EXPECT_EQ(client.proxy_for("https://example.org/"), "");  // the HTTPS side has no proxy
    auto got = client.get(server.url("/via"));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->body, "target");
    ASSERT_EQ(proxy.seen().size(), 1u);
    // A proxied plain-http request uses the absolute URL as its target, which the proxy logs after
    // the method.
    EXPECT_EQ(proxy.seen()[0], "GET " + server.url("/via"));

    auto bypassed = std::move(http::HttpClientBuilder()).proxy(http::ProxyScope::All, proxy.url(), "127.0.0.2");
    ASSERT_TRUE(bypassed.has_value());
    auto direct = make_client(*bypassed).get(server.url("/bypass"));
    ASSERT_TRUE(direct.has_value()) << direct.error().message;
    EXPECT_EQ(proxy.seen().size(), 1u);
    EXPECT_EQ(server.requests().back().target, "/bypass");
}

// For https the client opens a CONNECT tunnel to host and port and runs TLS inside it, so the
// proxy sees only the CONNECT line and never the path.
TEST(HttpClientTest, HttpsRequestsTunnelThroughTheProxy) {
    testing::LoopbackTlsServer server([](const SeenRequest& r) { return CannedResponse{200, {}, "secret " + r.target}; });
    LoopbackProxy proxy;
    ASSERT_TRUE(server.ok() && proxy.ok());
    auto builder = std::move(http::HttpClientBuilder().timeout(5s).ca_file(server.ca_file()))
                       .proxy(http::ProxyScope::Https, proxy.url(), "");
    ASSERT_TRUE(builder.has_value());
    auto got = make_client(*builder).get(server.url("/tunnelled"));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->body, "secret /tunnelled");
    ASSERT_EQ(proxy.seen().size(), 1u);
    EXPECT_EQ(proxy.seen()[0], "CONNECT 127.0.0.2:" + std::to_string(server.port()));

    // Without the test's trust anchor the same server is refused.
    auto untrusted = std::move(http::HttpClientBuilder().timeout(5s)).proxy(http::ProxyScope::Https, proxy.url(), "");
    auto refused = make_client(*untrusted).get(server.url("/"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, http::ErrorKind::Connect) << refused.error().message;
}

// Both addresses are refused when the proxy is set, before any request; the error for the ftp
// address names its scheme.
TEST(HttpClientTest, RefusesProxyAddressesItCannotUse) {
    EXPECT_FALSE(std::move(http::HttpClientBuilder()).proxy(http::ProxyScope::All, "http://[bad", "").has_value());
    auto ftp = std::move(http::HttpClientBuilder()).proxy(http::ProxyScope::All, "ftp://proxy:21", "");
    ASSERT_FALSE(ftp.has_value());
    EXPECT_NE(ftp.error().find("ftp"), std::string::npos);
}

// One failure scenario: a server handler, a change to the builder, and the error kind the request
// must end with.
struct FailureCase {
    std::string name;
    std::function<CannedResponse(const SeenRequest&)> handler;
    std::function<void(http::HttpClientBuilder&)> configure;
    http::ErrorKind kind;
};

TEST(HttpClientTest, ClassifiesFailures) {
    // A 3 s delay against a 200 ms timeout, an endless chain of "x"-appending redirects against a
    // limit of 3, and a 5000-byte body against a 1000-byte cap. The cap overrun is reported as
    // Request.
    std::vector<FailureCase> cases = {
        {"slow answer", [](const SeenRequest&) { return CannedResponse{200, {}, "", 3s}; },
         [](http::HttpClientBuilder& b) { b.timeout(200ms); }, http::ErrorKind::Timeout},
        {"endless redirects",
         [](const SeenRequest& r) { return CannedResponse{302, {{"Location", r.target + "x"}}, ""}; },
         [](http::HttpClientBuilder& b) { b.max_redirects(3); }, http::ErrorKind::Redirect},
        {"answer over the size cap", [](const SeenRequest&) { return CannedResponse{200, {}, std::string(5000, 'a')}; },
         [](http::HttpClientBuilder& b) { b.max_response_bytes(1000); }, http::ErrorKind::Request},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server(c.handler);
        http::HttpClientBuilder builder;
        c.configure(builder);
        auto got = make_client(builder).get(server.url("/r"));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, c.kind) << got.error().message;
        EXPECT_FALSE(got.error().message.empty());
    }

    // A refused connection is Connect and carries no HTTP status, since no response arrived.
    auto refused = make_client().get("http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, http::ErrorKind::Connect);
    EXPECT_FALSE(refused.error().status.has_value());

    // A space in the host and a port above 65535 are rejected before connecting, as Configuration.
    auto bad_url = make_client().get("http://exa mple.org:99999/");
    ASSERT_FALSE(bad_url.has_value());
    EXPECT_EQ(bad_url.error().kind, http::ErrorKind::Configuration);

    // A header value holding CR LF is refused as Configuration before any connection, so port 1 is
    // never tried.
    auto bad_header = make_client().get("http://127.0.0.1:1/", {{"X-Evil", "a\r\nInjected: 1"}});
    ASSERT_FALSE(bad_header.has_value());
    EXPECT_EQ(bad_header.error().kind, http::ErrorKind::Configuration);

    // Only http and https, also after a redirect.
    LoopbackHttpServer to_file([](const SeenRequest&) { return CannedResponse{302, {{"Location", "file:///etc/passwd"}}, ""}; });
    // The redirect target is a file: URL and is refused as Redirect, so the scheme rule holds on
    // every hop.
    auto redirected = make_client().get(to_file.url("/"));
    ASSERT_FALSE(redirected.has_value());
    EXPECT_EQ(redirected.error().kind, http::ErrorKind::Redirect);
}

// The handler redirects while the target is under 4 characters, so "/" takes exactly three hops,
// which max_redirects(3) allows. effective_url is the last URL fetched.
TEST(HttpClientTest, FollowsRedirectsUpToTheLimit) {
    LoopbackHttpServer server([](const SeenRequest& r) {
        if (r.target.size() < 4) return CannedResponse{301, {{"Location", r.target + "x"}}, ""};
        return CannedResponse{200, {}, "landed at " + r.target};
    });
    http::HttpClientBuilder builder;
    builder.max_redirects(3);
    auto got = make_client(builder).get(server.url("/"));  // "/" -> "/x" -> "/xx" -> "/xxx"
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "landed at /xxx");
    EXPECT_EQ(got->effective_url, server.url("/xxx"));

    // With a limit of 0 the first 301 comes back as the answer instead of an error.
    builder.max_redirects(0);
    auto unfollowed = make_client(builder).get(server.url("/"));
    ASSERT_TRUE(unfollowed.has_value());
    EXPECT_EQ(unfollowed->status, 301);
}

// A head-only request ends when the final head is in, even if the body never comes.
TEST(HttpClientTest, HeadOnlyRequestsDoNotWaitForTheBody) {
    // The redirect carries a body the client must skip, and the final 404 sends its head, then
    // stalls without sending its 100-byte body.
    LoopbackHttpServer server([](const SeenRequest& r) {
        if (r.target == "/") return CannedResponse{302, {{"Location", "/final"}}, "redirect body"};
        CannedResponse c{404, {}, std::string(100, 'b')};
        c.stall_after_head = true;
        return c;
    });
    http::HttpClientBuilder builder;
    builder.timeout(20s);
    http::HttpRequest request;
    request.url = server.url("/");
    // head_only makes send return once the final head arrives, with an empty body; head_at records
    // when that head came in.
    request.head_only = true;
    auto started = std::chrono::steady_clock::now();
    auto got = make_client(builder).send(request);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->status, 404);
    EXPECT_TRUE(got->body.empty());
    EXPECT_GE(got->head_at, started);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // far below the 20 s limit
}

TEST(HttpClientTest, SendAllRunsTogetherAndReportsInFinishingOrder) {
    LoopbackHttpServer slow([](const SeenRequest&) { return CannedResponse{200, {}, "slow", 400ms}; });
    LoopbackHttpServer fast([](const SeenRequest&) { return CannedResponse{200, {}, "fast"}; });
    auto client = make_client();
    std::vector<http::HttpClient::Job> jobs;
    // Each job pairs a client pointer with a request of method, URL, headers, optional body and
    // head_only flag; the third job targets a closed port.
    jobs.push_back({&client, {"GET", slow.url("/"), {}, std::nullopt, false}});
    jobs.push_back({&client, {"GET", fast.url("/"), {}, std::nullopt, false}});
    jobs.push_back({&client, {"GET", "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()), {}, std::nullopt, false}});
    std::vector<std::pair<std::size_t, std::string>> finished;
    // The callback runs once per job with that job's index as each finishes, so the 400 ms job
    // comes last; a failure is recorded by its error kind name.
    http::HttpClient::send_all(jobs, [&](std::size_t index, http::HttpOutcome outcome) {
        finished.emplace_back(index, outcome ? outcome->body : std::string(http::error_kind_name(outcome.error().kind)));
    });
    ASSERT_EQ(finished.size(), 3u);
    EXPECT_EQ(finished.back(), (std::pair<std::size_t, std::string>{0, "slow"}));
    std::map<std::size_t, std::string> by_index(finished.begin(), finished.end());
    EXPECT_EQ(by_index[1], "fast");
    EXPECT_EQ(by_index[2], "connect");
}

// loopback() overrides the configured proxy for every scheme, so the request goes direct and the
// proxy sees nothing.
TEST(HttpClientTest, LoopbackClientsNeverUseAProxy) {
    LoopbackProxy proxy;
    auto builder = std::move(http::HttpClientBuilder()).proxy(http::ProxyScope::All, proxy.url(), "");
    ASSERT_TRUE(builder.has_value());
    builder->loopback();
    LoopbackHttpServer server([](const SeenRequest&) { return CannedResponse{}; }, "127.0.0.2");
    auto got = make_client(*builder).get(server.url("/"));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_TRUE(proxy.seen().empty());
}

}  // namespace
}  // namespace mivora
