/*
 * Checks the guards around marketplace network access: which addresses count as public, which
 * preview URLs, repository and skill references and resource paths pass, and how
 * fetch_marketplace_resource retries, caps bodies, follows redirects and refuses private
 * resolution. The table tests call the validators directly. The MarketplaceServer fixture runs a
 * loopback TLS server for market.test that replays a queue of canned responses, and passes a
 * FetchClock whose sleep only records the waits. Search, listing and page summaries then run over
 * the same fixture, whose summary cache is cleared around each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "features/skill_marketplace/marketplace_guard.hpp"
#include "features/skill_marketplace/marketplace_search.hpp"
#include "features/skill_marketplace/fake_market_host.hpp"
#include "support/loopback_tls.hpp"

namespace mivora {
namespace {

using testing::CannedResponse;
using testing::LoopbackTlsServer;
using testing::SeenRequest;

TEST(MarketplaceAddresses, PublicAddressTable) {
    struct Case {
        const char* address;
        bool is_public;
    };
    const Case cases[] = {
        {"0.1.2.3", false},        {"10.1.1.1", false},       {"100.64.0.1", false},   {"100.128.0.1", true},
        {"127.0.0.1", false},      {"169.254.1.1", false},    {"172.16.0.1", false},   {"172.32.0.1", true},
        {"192.0.0.8", false},      {"192.0.2.1", false},      {"192.88.99.1", false},  {"192.168.1.1", false},
        {"198.18.0.1", false},     {"198.19.255.255", false}, {"198.20.0.1", true},    {"198.51.100.1", false},
        {"203.0.113.9", false},    {"224.0.0.1", false},      {"255.255.255.255", false}, {"8.8.8.8", true},
        {"::ffff:192.168.1.1", false}, {"::ffff:8.8.8.8", true}, {"fd00::1", false},   {"fe80::1", false},
        {"::1", false},            {"::", false},             {"ff02::1", false},      {"2001:db8::1", false},
        {"2001:1ff::1", false},    {"2002::1", false},        {"3fff::1", false},      {"2400::1", true},
        {"2606:4700::1111", true}, {"not an address", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_public_ip_address(std::string_view(c.address)), c.is_public) << c.address;
}

TEST(MarketplaceAddresses, PreviewUrlTable) {
    struct Case {
        const char* url;
        bool accepted;
    };
    const Case cases[] = {
        {"https://example.org/a", true},      {"https://example.org:443/a", true},
        {"https://example.org:8443/a", false}, {"http://example.org/a", false},
        {"https://user@example.org/", false}, {"https://:pw@example.org/", false},
        {"https://localhost/", false},        {"https://127.0.0.1/", false},
        {"https://[2400::1]/", false},        {"https://8.8.8.8/", false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_web_url(c.url);
        ASSERT_TRUE(parsed) << c.url;
        auto checked = check_skill_preview_url(*parsed);
        EXPECT_EQ(checked.has_value(), c.accepted) << c.url;
        if (!checked) {
            // Every refusal shares one message, so a caller cannot tell which rule failed.
            EXPECT_EQ(checked.error(), "Unsupported skill preview URL");
        }
    }
}

TEST(MarketplaceReferences, SkillReferenceAndRepositoryTables) {
    struct Case {
        const char* repository;
        const char* slug;
        const char* error;  // "" passes
    };
    const std::string long_part(101, 'a');
    const std::string longest_part(100, 'a');
    // A source is either owner/repository or a single host name; a third component, an empty part,
    // a leading dot or a space refuses it. A slug with a slash gets the identifier error, while
    // ".." and the empty slug reach the resource path check and echo the slug in its message.
    const std::vector<Case> cases = {
        {"octo/tools", "pdf", ""},
        {"docs.example.org", "pdf", ""},
        {"Octo-1/tools_2.x", "pdf", ""},
        {"octo/tools/x", "pdf", "Invalid skill source"},
        {"", "pdf", "Invalid skill source"},
        {"octo/", "pdf", "Invalid skill source"},
        {".octo/tools", "pdf", "Invalid skill source"},
        {"octo/to ols", "pdf", "Invalid skill source"},
        {"octo/tools", "a/b", "Invalid skill identifier"},
        {"octo/tools", "..", "Unsupported skill resource path: .."},
        {"octo/tools", "", "Unsupported skill resource path: "},
    };
    for (const auto& c : cases) {
        auto checked = validate_market_skill_ref(MarketSkill{c.repository, c.slug, "n", "d", std::nullopt});
        EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.repository << " " << c.slug;
    }
    // Each part may hold at most 100 characters: 100 passes and 101 fails.
    EXPECT_FALSE(validate_market_skill_ref(MarketSkill{"octo/" + long_part, "pdf", "", "", {}}));
    EXPECT_TRUE(validate_market_skill_ref(MarketSkill{"octo/" + longest_part, "pdf", "", "", {}}));

    // A GitHub repository takes exactly two parts and may end in .git; a host name such as
    // site.example, which the general reference accepts, is refused here and through
    // validate_github_skill_ref.
    for (const char* ok : {"octo/tools", "octo/tools.git"}) EXPECT_TRUE(validate_github_repository(ok)) << ok;
    for (const char* bad : {"octo", "octo/tools/x", ".octo/tools", "octo/", "site.example"}) {
        auto checked = validate_github_repository(bad);
        ASSERT_FALSE(checked) << bad;
        EXPECT_EQ(checked.error(), "Invalid GitHub repository");
    }
    EXPECT_EQ(validate_github_skill_ref(MarketSkill{"docs.example.org", "pdf", "", "", {}}).error(),
              "Invalid GitHub repository");
}

TEST(MarketplaceReferences, ResourcePathTable) {
    // COM0 and LPT10 fall outside the reserved device names, and 1024 bytes is the longest
    // accepted path.
    const std::vector<std::string> passing = {"skills/pdf/SKILL.md", ".github/workflows/a.yml", "console.md", "COM0",
                                              "LPT10", ".gitignore", std::string(1024, 'a')};
    // Refusals cover empty, dot and dot-dot components, leading and trailing slashes, reserved
    // device names in any case and with an extension in any component, a .git component in any
    // case, a trailing dot or space, colons, backslashes, control bytes, wildcards, the empty path
    // and 1025 bytes.
    const std::vector<std::string> refused = {"a//b", "/a", "a/", "a/./b", "a/../b", "docs/aux.txt", "Con", "nul.md",
                                              "COM1.txt", "lpt9", ".git/config", ".GIT", "notes.", "notes ", "a:b",
                                              "a\\b", "a\tb", "a\xC2\x85" "b", "a*b", std::string(1025, 'a'), ""};
    for (const auto& path : passing) EXPECT_TRUE(validate_skill_resource_path(path)) << path;
    for (const auto& path : refused) {
        auto checked = validate_skill_resource_path(path);
        ASSERT_FALSE(checked) << path;
        // The message ends with the path exactly as given.
        EXPECT_EQ(checked.error(), "Unsupported skill resource path: " + path);
    }
}

// The four endpoints on one fake host, connected to a loopback TLS server.
class MarketplaceServer : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<LoopbackTlsServer>([this](const SeenRequest& r) { return handler(r); }, "127.0.0.2",
                                                      "market.test");
        ASSERT_TRUE(server_->ok());
        testing::redirect_marketplace(testing::marketplace_redirection(*server_));
        skill_summary_cache().clear();
    }
    void TearDown() override {
        testing::undo_marketplace_redirect();
        skill_summary_cache().clear();
    }

    // Runs on the server thread. Each request takes the front response, but the last one stays and
    // answers every later request; count_ also counts requests answered with 404.
    CannedResponse handler(const SeenRequest& request) {
        std::lock_guard lock(mutex_);
        ++count_;
        if (responses_.empty()) return CannedResponse{404, {}, "none"};
        auto response = responses_.front();
        if (responses_.size() > 1) responses_.erase(responses_.begin());
        (void)request;
        return response;
    }
    void answer(std::vector<CannedResponse> responses) {
        std::lock_guard lock(mutex_);
        responses_ = std::move(responses);
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

    // Builds a new client for each call; a build failure is reported through EXPECT_TRUE with its
    // error.
    MarketplaceClient client() {
        auto built = build_marketplace_http_client(http::HttpClientBuilder());
        EXPECT_TRUE(built) << (built ? "" : built.error());
        return std::move(*built);
    }
    // Clears waits_ first, so after a call it holds only that fetch's backoff waits; the recording
    // sleep means retries cost no real time. The limit defaults to 1024 bytes.
    Result<std::string> fetch(std::string_view path, std::size_t limit = 1024) {
        waits_.clear();
        FetchClock clock;
        clock.sleep = [this](std::chrono::milliseconds wait) { waits_.push_back(wait); };
        return fetch_marketplace_resource(*parse_web_url("https://market.test" + std::string(path)), client(), limit,
                                          clock);
    }

    std::unique_ptr<LoopbackTlsServer> server_;
    std::mutex mutex_;
    std::vector<CannedResponse> responses_;
    int count_ = 0;
    std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(MarketplaceServer, RetriesOnlyWhatIsTransient) {
    // One 503 and then success gives a single wait of 250 ms before the second attempt.
    answer({{503, {}, "busy"}, {200, {}, "hello"}});
    auto body = fetch("/a");
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, "hello");
    EXPECT_EQ(waits_, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250)});

    // A lasting 503 uses three attempts with waits of 250 and 500 ms, the wait doubling each time,
    // and the error names the status text, the host and the attempt count.
    answer({{503, {}, "busy"}});
    EXPECT_EQ(fetch("/a").error(), "Service returned HTTP 503 Service Unavailable (host: market.test, attempts: 3)");
    EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250), std::chrono::milliseconds(500)}));

    const char* limited = "Service rate limit reached; please retry later (host: market.test, attempts: 1)";
    // A 429, or a 403 whose x-ratelimit-remaining is 0, is a rate limit that ends at the first
    // attempt; a 403 with 10 remaining is an ordinary 403, also not retried, so the last call
    // records no wait.
    answer({{429, {}, ""}});
    EXPECT_EQ(fetch("/a").error(), limited);
    answer({{403, {{"x-ratelimit-remaining", "0"}}, ""}});
    EXPECT_EQ(fetch("/a").error(), limited);
    answer({{403, {{"x-ratelimit-remaining", "10"}}, ""}});
    EXPECT_EQ(fetch("/a").error(), "Service returned HTTP 403 Forbidden (host: market.test, attempts: 1)");
    EXPECT_TRUE(waits_.empty());
}

TEST_F(MarketplaceServer, BodiesAreCappedDeclaredOrChunked) {
    // The cap is inclusive: 1024 bytes pass and 1025 fail.
    const std::string cap(1024, 'x');
    answer({{200, {}, cap}});
    EXPECT_EQ(fetch("/a").value(), cap);  // exactly the cap passes
    const char* too_large = "Remote response exceeds the size limit (host: market.test, attempts: 1)";
    answer({{200, {}, cap + "y"}});
    EXPECT_EQ(fetch("/a").error(), too_large);
    // Chunked bodies declare no length, so the cap is applied to what arrives: 300000 bytes over a
    // 200000 limit fail, while 150000 pass whole.
    answer({{200, {{"Transfer-Encoding", "chunked"}}, std::string(300'000, 'z')}});
    EXPECT_EQ(fetch("/a", 200'000).error(), too_large);
    answer({{200, {{"Transfer-Encoding", "chunked"}}, std::string(150'000, 'z')}});
    EXPECT_EQ(fetch("/a", 200'000).value().size(), 150'000u);
}

TEST_F(MarketplaceServer, RedirectsAreFollowedByThePolicy) {
    auto hop = [](std::string target) { return CannedResponse{302, {{"Location", std::move(target)}}, ""}; };
    // Four hops, given as an absolute path, a full same-host https URL, a scheme-relative URL and
    // a relative path, are all followed; the fifth response ends the chain.
    answer({hop("/b"), hop("https://market.test/c"), hop("//market.test/d"), hop("e"), {200, {}, "end"}});
    EXPECT_EQ(fetch("/a").value(), "end");  // four redirects

    // Five hops exceed the limit and fail with the redirect error, still counted as one attempt.
    answer({hop("/b"), hop("/c"), hop("/d"), hop("/e"), hop("/f"), {200, {}, "end"}});
    EXPECT_EQ(fetch("/a").error(),
              "Network request failed: Unsafe or excessive skill preview redirect (host: market.test, attempts: 1)");

    // Requests are counted across the next two fetches: an off-host target and a downgrade to http
    // are refused when read, so each fetch asks only for /a.
    const int before = count();
    answer({hop("https://elsewhere.example/x"), {200, {}, "never"}});
    EXPECT_EQ(fetch("/a").error(),
              "Network request failed: Unsafe or excessive skill preview redirect (host: market.test, attempts: 1)");
    answer({hop("http://market.test/x"), {200, {}, "never"}});
    EXPECT_FALSE(fetch("/a"));
    EXPECT_EQ(count() - before, 2);  // refused targets are never requested

    // Called directly, the policy takes the hop number and the target: with false it lets hop 4 go
    // to another host and refuses hop 5; with true even hop 1 to another host is refused.
    auto policy = skill_preview_redirect_policy(false);
    EXPECT_TRUE(policy(4, *parse_web_url("https://elsewhere.example/")));
    EXPECT_FALSE(policy(5, *parse_web_url("https://elsewhere.example/")));
    EXPECT_FALSE(skill_preview_redirect_policy(true)(1, *parse_web_url("https://elsewhere.example/")));
}

TEST_F(MarketplaceServer, PrivateResolutionIsRefusedAndNotRetried) {
    set_marketplace_test_admitted_blocks({});  // the loopback server is no longer admitted
    answer({{200, {}, "secret"}});
    // The refusal comes from resolution, so no request reaches the server, no wait is recorded and
    // the attempt count stays at 1.
    EXPECT_EQ(fetch("/a").error(),
              "Network request failed: Skill preview must resolve only to public addresses (host: market.test, attempts: 1)");
    EXPECT_EQ(count(), 0);
    EXPECT_TRUE(waits_.empty());

    EXPECT_EQ(public_only_resolve("127.0.0.1").error(), "Skill preview must resolve only to public addresses");
    EXPECT_TRUE(public_only_resolve("8.8.8.8"));
    // One private and one public address: refused as a whole.
    auto client_with_mixed = client();
    // This resolver does the check itself with is_public_ip_address, and the fetch must report
    // failure when the resolver fails.
    client_with_mixed.resolver = [](const std::string&) -> Result<std::vector<std::string>> {
        std::vector<std::string> found = {"8.8.8.8", "192.168.1.1"};
        if (!std::all_of(found.begin(), found.end(), [](const auto& a) { return is_public_ip_address(a); }))
            return fail("Skill preview must resolve only to public addresses");
        return found;
    };
    FetchClock clock;
    clock.sleep = [](auto) {};
    EXPECT_FALSE(fetch_marketplace_resource(*parse_web_url("https://market.test/a"), client_with_mixed, 10, clock));
}

TEST(MarketplaceAddresses, TheOutsideOverrideMayAdmitBlocks) {
    // Emptying the test blocks leaves the outside override as the only source of admitted blocks.
    set_marketplace_test_admitted_blocks({});
    http::OutsideOverride redirection;
    redirection.addresses["marketplace.admitted"] = {"127.0.0.0/8"};
    http::set_outside_override(redirection);
    EXPECT_TRUE(public_only_resolve("127.0.0.1"));
    EXPECT_FALSE(public_only_resolve("10.0.0.1"));  // only the blocks it names
    // An override with no entries admits nothing, and nullopt removes the override so that later
    // tests see the default.
    http::set_outside_override(http::OutsideOverride{});
    EXPECT_FALSE(public_only_resolve("127.0.0.1"));
    http::set_outside_override(std::nullopt);
}

TEST_F(MarketplaceServer, TheBudgetEndsTheRetries) {
    answer({{503, {}, ""}});
    auto start = std::chrono::steady_clock::now();
    auto now = start;
    FetchClock clock;
    clock.now = [&] { return now; };
    // Each sleep moves the fake clock 20 seconds, so elapsed time passes the retry budget and the
    // error names the timeout instead of the 503.
    clock.sleep = [&](std::chrono::milliseconds) { now += std::chrono::seconds(20); };
    auto body = fetch_marketplace_resource(*parse_web_url("https://market.test/a"), client(), 100, clock);
    EXPECT_EQ(body.error(), "Response from market.test timed out after retries");
}

TEST_F(MarketplaceServer, SearchListingAndSummaries) {
    // The other/x entry does not start with its source acme/tools and is dropped. The rest sort by
    // installs, highest first: top has 7, then zip and pdf, which tie at 5.
    answer({{200, {}, R"({"skills":[
        {"id":"acme/tools/pdf","source":"acme/tools","name":"b","installs":5},
        {"id":"other/x","source":"acme/tools","name":"skipped","installs":9},
        {"skillId":"zip","source":"acme/tools","name":"a","installs":5},
        {"source":"acme/tools","skillId":"top","name":"z","installs":7}],"hasMore":true})"}});
    // The blank query counts as no query, and the page number goes into the all-time listing path.
    auto listing = search_skill_marketplace(client(), "   ", 4);
    ASSERT_TRUE(listing) << listing.error();
    ASSERT_EQ(listing->skills.size(), 3u);
    EXPECT_EQ(listing->skills[0].slug, "top");
    EXPECT_EQ(listing->skills[1].slug, "zip");  // equal installs by name
    EXPECT_EQ(listing->skills[2].slug, "pdf");
    EXPECT_TRUE(listing->limited);
    // hasMore becomes limited, and next_page is 5, one past the requested page.
    EXPECT_EQ(listing->next_page, 5u);
    EXPECT_EQ(server_->requests().back().target, "/api/skills/all-time/4");

    // A real query takes no page, so page 2 is refused; 201 characters is over the length limit.
    EXPECT_EQ(search_skill_marketplace(client(), "pdf tools", 2).error(), "Search pagination is not supported");
    EXPECT_EQ(search_skill_marketplace(client(), std::string(201, 'q'), std::nullopt).error(), "Search query is too long");
    const int before = count();
    // Trimmed to the single character q, the query is answered with an empty list and no request.
    auto one = search_skill_marketplace(client(), " q ", std::nullopt);
    ASSERT_TRUE(one);
    EXPECT_TRUE(one->skills.empty());
    EXPECT_EQ(count(), before);  // no request

    answer({{200, {}, R"({"skills":[]})"}});
    // Page 0 with a query goes to the search endpoint: the space becomes + and & becomes %26, with
    // a fixed limit of 50.
    ASSERT_TRUE(search_skill_marketplace(client(), "pdf tools&x", 0));
    EXPECT_EQ(server_->requests().back().target, "/api/search?q=pdf+tools%26x&limit=50");
    answer({{200, {}, "<html>"}});
    // A body that is not JSON fails with the host named and a parser message appended.
    EXPECT_TRUE(search_skill_marketplace(client(), "pdf", 0).error().starts_with("Invalid market.test search response: "));

    // Both summaries are answered by this one kept response, and the &amp; in its content is
    // decoded in the description.
    answer({{200, {}, R"(<meta name="description" content="Reads &amp; writes PDFs">)"}});
    std::vector<MarketSkill> skills = {{"acme/tools", "pdf", "", "", {}}, {"acme/tools", "zip", "", "", {}}};
    auto summaries = get_marketplace_skill_summaries(client(), skills);
    ASSERT_TRUE(summaries);
    ASSERT_EQ(summaries->size(), 2u);
    EXPECT_EQ((*summaries)[0].description, "Reads & writes PDFs");
    const int after = count();
    ASSERT_TRUE(get_marketplace_skill_summaries(client(), skills));
    EXPECT_EQ(count(), after);  // served from the cache
    // 25 entries are over the request limit and are refused as a whole.
    EXPECT_EQ(get_marketplace_skill_summaries(client(), std::vector<MarketSkill>(25, skills[0])).error(),
              "Too many skill summaries requested");
}

}  // namespace
}  // namespace mivora
