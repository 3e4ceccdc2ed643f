/*
 * Tests the application update feature: semantic version parsing and precedence, reading an update
 * manifest for one platform, and check_application_update, which queries every configured
 * endpoint, picks the newest offer and registers download handles for the calling window. Feeds
 * are loopback HTTP servers on distinct loopback addresses, so error lines, each prefixed by its
 * host, can be told apart; a loopback proxy and a loopback TLS server cover the proxy modes and
 * tunnelling. UpdateCheckTest builds a test app with its main window, points options at its own
 * UpdateResourceTable unless a test clears it, and calls the check through NetworkProxySettings
 * whose mode defaults to "disabled". Configuration and proxy errors are returned before any
 * request is sent.
 */
#include "features/application_update/application_update.hpp"

#include <gtest/gtest.h>

#include <set>

#include "features/application_update/semantic_version.hpp"
#include "support/loopback_http.hpp"
#include "support/loopback_tls.hpp"
#include "support/invocation.hpp"
#include "support/test_app.hpp"

namespace mivora {
namespace {

using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::LoopbackHttpServer;
using testing::LoopbackProxy;
using testing::SeenRequest;

// ---- versions --------------------------------------------------------------------------------------

TEST(UpdateVersionTest, ParsesSemanticVersions) {
    // The canonical text equals the input: build metadata and hyphens inside prerelease
    // identifiers are kept.
    const std::vector<std::pair<std::string, std::string>> good = {
        {"1.8.39", "1.8.39"}, {"0.0.0", "0.0.0"}, {"1.0.0-alpha.1+build.5", "1.0.0-alpha.1+build.5"},
        {"1.0.0+0001", "1.0.0+0001"}, {"10.20.30-rc-1", "10.20.30-rc-1"}};
    for (const auto& [text, canonical] : good) {
        auto v = parse_semantic_version(text);
        ASSERT_TRUE(v.has_value()) << text << ": " << v.error();
        EXPECT_EQ(v->to_string(), canonical);
    }
    // Refused: missing parts, a "v" prefix, leading zeros in a number or numeric prerelease
    // identifier, an empty prerelease, build or identifier, non-digits, a trailing space, an
    // underscore, and a major part too large to hold.
    for (const char* bad : {"", "1", "1.2", "v1.2.3", "01.2.3", "1.2.3-01", "1.2.3-", "1.2.3+", "1.2.3-a..b", "1.2.x",
                            "1.2.3 ", "1.2.3-a_b", "99999999999999999999.0.0"})
        EXPECT_FALSE(parse_semantic_version(bad).has_value()) << bad;
}

TEST(UpdateVersionTest, OrdersByPrecedence) {
    // Each neighbour is strictly higher: numeric identifiers compare as numbers (beta.2 < beta.11)
    // and below alphanumeric ones (alpha.1 < alpha.beta), a prerelease ranks below its release,
    // and minor 9 < 10.
    const std::vector<std::string> ascending = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                                "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                                "1.9.0",        "1.10.0",        "2.0.0"};
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        auto a = parse_semantic_version(ascending[i]).value();
        auto b = parse_semantic_version(ascending[i + 1]).value();
        EXPECT_TRUE(compare_precedence(a, b) < 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_TRUE(compare_precedence(b, a) > 0);
    }
    // Build metadata takes no part in precedence.
    EXPECT_TRUE(compare_precedence(parse_semantic_version("1.0.0+a").value(), parse_semantic_version("1.0.0+b").value()) == 0);
}

// ---- manifests -------------------------------------------------------------------------------------

json manifest(const std::string& version, const std::string& url, const std::string& signature = "sig") {
    // Builds the per-platform form, with an entry for this build's default target plus a Windows
    // entry, so the reader has to pick by target key.
    return json{{"version", version},
                {"notes", "Notes for " + version},
                {"pub_date", "2025-01-01T00:00:00Z"},
                {"platforms", {{default_update_target(), {{"url", url}, {"signature", signature}}},
                               {"windows-x86_64", {{"url", "https://elsewhere/x.exe"}, {"signature", "w"}}}}}};
}

TEST(UpdateManifestTest, OffersOnlyNewerVersionsForThisPlatform) {
    // Passes linux-x86_64 explicitly, so the field checks hold only when that is also the default
    // target whose entry manifest() fills.
    auto newer = read_update_manifest(manifest("1.9.0", "https://h/p.tar.gz"), "1.8.39", "linux-x86_64");
    if (default_update_target() == "linux-x86_64") {
        ASSERT_TRUE(newer.has_value()) << newer.error();
        ASSERT_TRUE(newer->has_value());
        EXPECT_EQ((*newer)->version, "1.9.0");
        EXPECT_EQ((*newer)->current_version, "1.8.39");
        EXPECT_EQ((*newer)->body, "Notes for 1.9.0");
        EXPECT_EQ((*newer)->download_url, "https://h/p.tar.gz");
        EXPECT_EQ((*newer)->signature, "sig");
    }
    auto target = default_update_target();
    // Equal, older, a prerelease of the current version and "v0.9.0" all give a value holding no
    // update, not an error.
    for (const char* same_or_older : {"1.8.39", "1.8.38", "1.8.39-rc.1", "v0.9.0"}) {
        auto r = read_update_manifest(manifest(same_or_older, "https://h/p"), "1.8.39", target);
        ASSERT_TRUE(r.has_value()) << same_or_older << ": " << r.error();
        EXPECT_FALSE(r->has_value()) << same_or_older;
    }
    // A "v" prefix is accepted on the manifest's version and dropped, though
    // parse_semantic_version refuses it.
    auto prefixed = read_update_manifest(manifest("v2.0.0", "https://h/p"), "1.8.39", target);
    ASSERT_TRUE(prefixed.has_value() && prefixed->has_value());
    EXPECT_EQ((*prefixed)->version, "2.0.0");

    // The flat form puts url and signature at the top level; with no notes the body stays empty.
    auto flat = read_update_manifest(json{{"version", "2.0.0"}, {"url", "https://h/flat"}, {"signature", "s"}}, "1.0.0", target);
    ASSERT_TRUE(flat.has_value() && flat->has_value());
    EXPECT_EQ((*flat)->download_url, "https://h/flat");
    EXPECT_FALSE((*flat)->body.has_value());

    // A target absent from platforms is an error that names the target.
    auto other_platform = read_update_manifest(manifest("2.0.0", "https://h/p"), "1.0.0", "linux-riscv64");
    ASSERT_FALSE(other_platform.has_value());
    EXPECT_NE(other_platform.error().find("linux-riscv64"), std::string::npos);

    // A non-object, a non-string version, a two-part version and an empty platforms object are all
    // errors.
    EXPECT_FALSE(read_update_manifest(json::array(), "1.0.0", target).has_value());
    EXPECT_FALSE(read_update_manifest(json{{"version", 2}}, "1.0.0", target).has_value());
    EXPECT_FALSE(read_update_manifest(json{{"version", "2.0"}}, "1.0.0", target).has_value());
    EXPECT_FALSE(read_update_manifest(json{{"version", "2.0.0"}, {"platforms", json::object()}}, "1.0.0", target).has_value());
}

// ---- the check -------------------------------------------------------------------------------------

// One update source served on a loopback address of its own, so failure lines name distinct hosts.
struct Feed {
    // Every request is answered with a fresh call to answer; the server listens on the given
    // loopback address.
    explicit Feed(std::string address, std::function<CannedResponse()> answer)
        : server([answer](const SeenRequest&) { return answer(); }, std::move(address)) {}
    std::string endpoint() const { return server.url("/latest.json"); }
    LoopbackHttpServer server;
};

// A 200 JSON manifest answered after an optional delay, which lets a test fix which feed answers
// first.
CannedResponse offer(const std::string& version, const std::string& url, const std::string& signature = "sig",
                     std::chrono::milliseconds delay = 0ms) {
    CannedResponse c{200, {{"Content-Type", "application/json"}}, manifest(version, url, signature).dump()};
    c.delay = delay;
    return c;
}

class UpdateCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        app = testing::make_test_app();
        ASSERT_TRUE(app);
        window = app->get_window("main");
        ASSERT_TRUE(window);
    }

    // The system proxy stub returns an empty snapshot, so no system proxy applies to these checks.
    ApplicationUpdateOptions options_for(std::vector<std::string> endpoints) {
        ApplicationUpdateOptions o;
        o.updater_config = json{{"endpoints", endpoints}, {"pubkey", "test"}};
        o.current_version = "1.8.39";
        o.resources = &resources;
        o.system_proxy = [] { return platform::SystemProxySnapshot{}; };
        return o;
    }

    Result<std::optional<UpdateMetadata>> check(const ApplicationUpdateOptions& o, std::string mode = "disabled",
                                                std::string custom = "") {
        NetworkProxySettings s;
        s.mode = std::move(mode);
        s.custom_proxy_url = std::move(custom);
        return check_application_update(s, window, o);
    }

    // Splits an error on '\n' into a set, so the order in which sources fail doesn't matter.
    std::set<std::string> lines_of(const std::string& text) {
        std::set<std::string> lines;
        std::size_t start = 0;
        while (true) {
            auto nl = text.find('\n', start);
            lines.insert(text.substr(start, nl - start));
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
        return lines;
    }

    std::unique_ptr<host::App> app;
    std::shared_ptr<host::Window> window;
    UpdateResourceTable resources;
};

// The second feed is configured first but answers 300 ms later; the first to answer becomes the
// primary, and the same version with the same signature from the other host becomes the alternate
// with its own handle.
TEST_F(UpdateCheckTest, SameSignedReleaseFromBothSourcesBecomesTheAlternate) {
    Feed first("127.0.0.1", [] { return offer("1.9.0", "https://one.example/Mivora_1.9.0.tar.gz"); });
    Feed second("127.0.0.3", [] { return offer("1.9.0", "https://two.example/Mivora_1.9.0.tar.gz", "sig", 300ms); });
    auto result = check(options_for({second.endpoint(), first.endpoint()}));
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value());
    const auto& m = **result;
    EXPECT_EQ(m.version, "1.9.0");
    EXPECT_EQ(m.current_version, "1.8.39");
    EXPECT_EQ(m.body, "Notes for 1.9.0");
    EXPECT_EQ(m.host, "one.example");  // the first to answer, not the first configured
    // raw_json is the primary's manifest as served.
    EXPECT_EQ(m.raw_json, manifest("1.9.0", "https://one.example/Mivora_1.9.0.tar.gz"));
    ASSERT_TRUE(m.alternate.has_value());
    EXPECT_EQ(m.alternate->host, "two.example");
    EXPECT_NE(m.alternate->rid, m.rid);
    EXPECT_EQ(resources.get(*window, m.rid)->download_url, "https://one.example/Mivora_1.9.0.tar.gz");
    EXPECT_EQ(resources.get(*window, m.alternate->rid)->download_url, "https://two.example/Mivora_1.9.0.tar.gz");

    auto as_json = write_json_of(m);
    // The alternate is written as a two-element array of handle and host.
    EXPECT_EQ(as_json["alternate"], json::array({m.alternate->rid, "two.example"}));
    EXPECT_EQ(as_json["rid"], m.rid);
    EXPECT_EQ(as_json["currentVersion"], "1.8.39");
}

// Equal versions with different signatures are not paired: the first to answer wins alone.
TEST_F(UpdateCheckTest, DifferentSignaturesAreNotPaired) {
    Feed first("127.0.0.1", [] { return offer("1.9.0", "https://one.example/a", "sig-a"); });
    Feed second("127.0.0.3", [] { return offer("1.9.0", "https://two.example/b", "sig-b", 200ms); });
    auto result = check(options_for({first.endpoint(), second.endpoint()}));
    ASSERT_TRUE(result.has_value() && result->has_value()) << (result ? "" : result.error());
    EXPECT_EQ((*result)->host, "one.example");
    EXPECT_FALSE((*result)->alternate.has_value());
}

// With only one feed succeeding, the alternate is derived by mapping the offered URL to the other
// download template, in both directions, keeping the signature.
TEST_F(UpdateCheckTest, TheOtherDownloadLocationIsDerivedFromTheTemplates) {
    const std::string code_hosting = "https://github.com/mivora-app/mivora/releases/download/v1.9.0/Mivora_1.9.0_x64-setup.exe";
    const std::string former = "https://download.bravelin.example/releases/Bravelin_1.9.0_x64-setup.exe";
    for (const auto& [offered, derived, derived_host] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {code_hosting, former, "download.bravelin.example"}, {former, code_hosting, "github.com"}}) {
        SCOPED_TRACE(offered);
        Feed only("127.0.0.1", [offered] { return offer("1.9.0", offered); });
        // Answers 500, so any alternate can only come from the derivation.
        Feed failing("127.0.0.3", [] { return CannedResponse{500, {}, "down"}; });
        auto result = check(options_for({only.endpoint(), failing.endpoint()}));
        ASSERT_TRUE(result.has_value() && result->has_value()) << (result ? "" : result.error());
        ASSERT_TRUE((*result)->alternate.has_value());
        EXPECT_EQ((*result)->alternate->host, derived_host);
        auto alternate = resources.get(*window, (*result)->alternate->rid);
        ASSERT_TRUE(alternate.has_value());
        EXPECT_EQ(alternate->download_url, derived);
        EXPECT_EQ(alternate->signature, "sig");
    }
}

// 1.10.0 beats 1.9.0 though it answers later and sorts lower as text; the versions differ, so
// there is no alternate.
TEST_F(UpdateCheckTest, HighestVersionWinsNumerically) {
    Feed first("127.0.0.1", [] { return offer("1.9.0", "https://one.example/a"); });
    Feed second("127.0.0.3", [] { return offer("1.10.0", "https://two.example/b", "sig", 200ms); });
    auto result = check(options_for({first.endpoint(), second.endpoint()}));
    ASSERT_TRUE(result.has_value() && result->has_value()) << (result ? "" : result.error());
    EXPECT_EQ((*result)->version, "1.10.0");
    EXPECT_EQ((*result)->host, "two.example");
    EXPECT_FALSE((*result)->alternate.has_value());
}

// One source saying "not newer" makes the result "no update" even though another source is broken.
TEST_F(UpdateCheckTest, NoUpdateFromOneSourceOutweighsFailuresOfOthers) {
    Feed equal("127.0.0.1", [] { return offer("1.8.39", "https://one.example/a"); });
    Feed broken("127.0.0.3", [] { return CannedResponse{200, {}, "{not json"}; });
    auto result = check(options_for({equal.endpoint(), broken.endpoint()}));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_FALSE(result->has_value());

    // 204 with no body also means no update.
    Feed none("127.0.0.1", [] { return CannedResponse{204}; });
    auto no_content = check(options_for({none.endpoint()}));
    ASSERT_TRUE(no_content.has_value()) << no_content.error();
    EXPECT_FALSE(no_content->has_value());
}

// When every source fails, the error holds one line per source, prefixed by its host.
TEST_F(UpdateCheckTest, AllSourcesFailingRejectsWithOneLineEach) {
    Feed malformed("127.0.0.1", [] { return CannedResponse{200, {}, "{\"version\":"}; });
    // A closed port gives a connection failure.
    const std::string unreachable = "http://127.0.0.3:" + std::to_string(testing::closed_loopback_port()) + "/latest.json";
    auto result = check(options_for({malformed.endpoint(), unreachable}));
    ASSERT_FALSE(result.has_value());
    auto lines = lines_of(result.error());
    ASSERT_EQ(lines.size(), 2u) << result.error();
    bool json_line = false, connect_line = false;
    for (const auto& line : lines) {
        json_line = json_line || (line.starts_with("127.0.0.1: ") && line.find("not valid JSON") != std::string::npos);
        connect_line = connect_line || (line.starts_with("127.0.0.3: ") && line.size() > 11);
    }
    EXPECT_TRUE(json_line && connect_line) << result.error();

    // A single feed offering a two-part version fails with its host's line.
    Feed bad_version("127.0.0.1", [] {
        return CannedResponse{200, {}, json{{"version", "1.9"}, {"url", "https://h/x"}, {"signature", "s"}}.dump()};
    });
    auto unparsable = check(options_for({bad_version.endpoint()}));
    ASSERT_FALSE(unparsable.has_value());
    EXPECT_TRUE(unparsable.error().starts_with("127.0.0.1: ")) << unparsable.error();
}

// A feed that answers garbage fails the check with that feed's line; no handle is registered.
TEST_F(UpdateCheckTest, AFeedAnsweringGarbageFailsTheCheckAndRegistersNothing) {
    // 2 MiB of '{'; its cause is empty, so only the host prefix is checked.
    const std::string huge(2 * 1024 * 1024, '{');
    const std::vector<std::pair<CannedResponse, std::string>> cases = {
        {CannedResponse{200, {{"Content-Type", "text/html"}}, "<html><body>Bad gateway</body></html>"}, "not valid JSON"},
        {CannedResponse{200, {}, std::string("\x00\xff\xfe binary", 10)}, "not valid JSON"},
        {CannedResponse{200, {}, ""}, "not valid JSON"},
        {CannedResponse{200, {}, "[1, 2, 3]"}, "not a JSON object"},
        {CannedResponse{200, {}, R"({"version": 2, "url": "https://h/x", "signature": "s"})"}, "`version`"},
        {CannedResponse{200, {}, R"({"version": "9.0.0", "platforms": "everywhere"})"}, "`platforms`"},
        {CannedResponse{200, {}, R"({"version": "9.0.0", "url": "not an address", "signature": "s"})"}, "invalid download URL"},
        {CannedResponse{200, {}, R"({"version": "9.0.0", "url": "https://h/x"})"}, "`signature`"},
        {CannedResponse{500, {}, "{}"}, "HTTP 500"},
        {CannedResponse{200, {}, huge}, ""},
    };
    // Each case gets a fresh feed; the error carries the host prefix and the cause, and nothing is
    // added to the resource table.
    for (const auto& [response, cause] : cases) {
        Feed feed("127.0.0.1", [response] { return response; });
        auto result = check(options_for({feed.endpoint()}));
        ASSERT_FALSE(result.has_value()) << cause;
        EXPECT_TRUE(result.error().starts_with("127.0.0.1: ")) << result.error();
        EXPECT_NE(result.error().find(cause), std::string::npos) << result.error();
        EXPECT_EQ(resources.size(), 0u) << cause;
    }
}

// The slow feed would offer 2.0.0 after 5 s; with a 300 ms limit the check returns well before
// that with the quick feed's 1.9.0.
TEST_F(UpdateCheckTest, ASlowSourceIsCutOffByTheRequestLimit) {
    Feed slow("127.0.0.1", [] { return offer("2.0.0", "https://slow.example/x", "sig", 5s); });
    Feed quick("127.0.0.3", [] { return offer("1.9.0", "https://quick.example/x"); });
    auto o = options_for({slow.endpoint(), quick.endpoint()});
    o.request_timeout = 300ms;
    auto started = std::chrono::steady_clock::now();
    auto result = check(o);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);  // well before the slow answer
    ASSERT_TRUE(result.has_value() && result->has_value()) << (result ? "" : result.error());
    EXPECT_EQ((*result)->version, "1.9.0");
}

// Every error here is returned before any request; the final check shows the feed saw none.
TEST_F(UpdateCheckTest, RejectsBeforeAnyRequest) {
    Feed feed("127.0.0.1", [] { return offer("1.9.0", "https://h/x"); });
    auto o = options_for({feed.endpoint()});

    auto missing = o;
    missing.updater_config.reset();
    EXPECT_EQ(check(missing).error(), "Missing updater configuration");

    // Endpoint errors, worded exactly as listed.
    const std::vector<std::pair<json, std::string>> bad_endpoints = {
        {json{{"pubkey", "k"}}, "Invalid updater endpoints: missing field `endpoints`"},
        {json{{"endpoints", "https://h/latest.json"}}, "Invalid updater endpoints: invalid type: string \"https://h/latest.json\", expected a sequence"},
        {json{{"endpoints", json::array({5})}}, "Invalid updater endpoints: invalid type: integer `5`, expected a string"},
        {json{{"endpoints", json::array({"/relative/latest.json"})}}, "Invalid updater endpoints: invalid URL `/relative/latest.json`: relative URL without a base"},
    };
    for (const auto& [config, error] : bad_endpoints) {
        auto c = o;
        c.updater_config = config;
        EXPECT_EQ(check(c).error(), error);
    }

    auto empty = o;
    empty.updater_config = json{{"endpoints", json::array()}};
    EXPECT_EQ(check(empty).error(), "No update sources configured");

    // In custom mode an empty proxy address is refused, and so is one carrying credentials.
    EXPECT_EQ(check(o, "custom", "").error(), "请输入代理地址");
    EXPECT_EQ(check(o, "custom", "u:p@h:1").error(), "首版暂不支持需要账号密码的代理");

    // Plain HTTP is refused for anything but this machine.
    auto plain = o;
    plain.updater_config = json{{"endpoints", json::array({"http://updates.example/latest.json"})}};
    EXPECT_EQ(check(plain).error(), "The update endpoint `http://updates.example/latest.json` must use HTTPS");

    EXPECT_TRUE(feed.server.requests().empty());
}

// A custom proxy receives plain HTTP requests as a GET naming the full URL.
TEST_F(UpdateCheckTest, RequestsGoThroughTheConfiguredProxy) {
    Feed feed("127.0.0.3", [] { return offer("1.9.0", "https://h/x"); });
    LoopbackProxy proxy;
    auto result = check(options_for({feed.endpoint()}), "custom", proxy.address());
    ASSERT_TRUE(result.has_value() && result->has_value()) << (result ? "" : result.error());
    ASSERT_EQ(proxy.seen().size(), 1u);
    EXPECT_EQ(proxy.seen()[0], "GET " + feed.endpoint());

    // HTTPS manifests tunnel through it, with the certificate checked.
    testing::LoopbackTlsServer secure([](const SeenRequest&) { return offer("1.9.1", "https://h/y"); });
    auto o = options_for({secure.url("/latest.json")});
    o.ca_file = secure.ca_file();
    auto tunnelled = check(o, "custom", proxy.url());
    ASSERT_TRUE(tunnelled.has_value() && tunnelled->has_value()) << (tunnelled ? "" : tunnelled.error());
    EXPECT_EQ((*tunnelled)->version, "1.9.1");
    // HTTPS goes to the proxy as a CONNECT to the TLS server's address and port.
    EXPECT_EQ(proxy.seen().back(), "CONNECT 127.0.0.2:" + std::to_string(secure.port()));
}

// Mode "disabled": no proxy at all, although our own environment names one.
TEST_F(UpdateCheckTest, DisabledIsDirectWhateverTheEnvironmentSays) {
    Feed feed("127.0.0.3", [] { return offer("1.9.0", "https://h/x"); });
    const std::string dead = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
    // Every proxy variable points at a closed port; the feed seeing exactly one request shows the
    // check went direct.
    testing::ScopedEnvironment env({{"http_proxy", dead}, {"HTTPS_PROXY", dead}, {"ALL_PROXY", dead}, {"no_proxy", ""}});
    auto result = check(options_for({feed.endpoint()}), "disabled");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->has_value());
    EXPECT_EQ(feed.server.requests().size(), 1u);
}

// Handles land in the table the options name; installing is refused for a valid handle, and an
// unknown handle gets its own message.
TEST_F(UpdateCheckTest, HandlesBelongToTheCallingWindowAndInstallingIsUnsupported) {
    Feed feed("127.0.0.1", [] { return offer("1.9.0", "https://h/x"); });
    auto o = options_for({feed.endpoint()});
    o.resources = nullptr;  // the shared table, which the install entry point reads
    auto result = check(o);
    ASSERT_TRUE(result.has_value() && result->has_value()) << (result ? "" : result.error());
    auto rid = (*result)->rid;
    EXPECT_TRUE(UpdateResourceTable::shared().get(*window, rid).has_value());
    // A valid handle gets the unsupported constant; an unknown one gets "resource id N is
    // invalid".
    EXPECT_EQ(install_application_update(*window, rid).error(), kUpdateInstallUnsupported);
    EXPECT_EQ(install_application_update(*window, rid + 1000).error(), fmt::format("resource id {} is invalid", rid + 1000));

    // A second check registers new handles and keeps the old ones.
    auto again = check(o);
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_NE((*again)->rid, rid);
    EXPECT_TRUE(UpdateResourceTable::shared().get(*window, rid).has_value());
    // Releasing succeeds for both handles, so neither stays in the shared table.
    EXPECT_TRUE(UpdateResourceTable::shared().release(*window, rid));
    EXPECT_TRUE(UpdateResourceTable::shared().release(*window, (*again)->rid));
}

// One async command, check_application_update, with two parameters, the first named "settings".
TEST_F(UpdateCheckTest, TheCommandRowReadsSettingsAndTheCallingWindow) {
    ipc::CommandTable table;
    register_application_update_commands(table);
    ASSERT_EQ(table.entries().size(), 1u);
    EXPECT_EQ(table.entries()[0].name, "check_application_update");
    EXPECT_EQ(table.entries()[0].kind, ipc::CommandKind::Async);
    ASSERT_EQ(table.entries()[0].params.size(), 2u);
    EXPECT_EQ(table.entries()[0].params[0].key, "settings");

    TaskRuntime runtime{1, 1};
    testing::AnswerProbe probe;
    // Custom mode with no proxy address: the dispatched command fails with the same message as a
    // direct check, sent as a JSON string.
    auto inv = testing::make_invocation(app.get(), "check_application_update", json{{"settings", {{"mode", "custom"}}}},
                                        probe, window);
    ASSERT_TRUE(table.dispatch(inv, runtime));
    auto answer = probe.wait();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, json("请输入代理地址").dump());
}

// The built-in updater configuration has two HTTPS endpoints, the second on the former download
// host, plus a key of fixed length; "shell" has none.
TEST(UpdateConfigTest, BuiltInConfigurationListsTwoHttpsSourcesAndTheKey) {
    auto config = builtin_plugin_config("updater");
    ASSERT_TRUE(config.has_value());
    ASSERT_EQ((*config)["endpoints"].size(), 2u);
    EXPECT_TRUE((*config)["endpoints"][0].get<std::string>().ends_with("/releases/latest/download/latest.json"));
    EXPECT_TRUE((*config)["endpoints"][0].get<std::string>().starts_with("https://"));
    EXPECT_EQ((*config)["endpoints"][1].get<std::string>(),
              "https://" + std::string(UpdateDownloadLocations{}.former_download_host) + "/latest.json");
    EXPECT_EQ((*config)["pubkey"].get<std::string>().size(), 152u);
    EXPECT_FALSE(builtin_plugin_config("shell").has_value());
}

// An outside override replaces the updater endpoints but keeps the key; clearing it with nullopt
// brings back the two defaults.
TEST(UpdateConfigTest, TheTestOverrideReplacesTheEndpoints) {
    http::OutsideOverride redirection;
    redirection.addresses["updater"] = {"https://127.0.0.1:1/feed.json"};
    http::set_outside_override(redirection);
    auto config = builtin_plugin_config("updater");
    http::set_outside_override(std::nullopt);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ((*config)["endpoints"], json::array({"https://127.0.0.1:1/feed.json"}));
    EXPECT_EQ((*config)["pubkey"].get<std::string>().size(), 152u);
    EXPECT_EQ((*builtin_plugin_config("updater"))["endpoints"].size(), 2u);
}

}  // namespace
}  // namespace mivora
