#pragma once
// The guarded network access of the skill marketplace. Every marketplace request goes through
// `fetch_marketplace_resource` on a client built here; nothing else of the marketplace sends one.
//
// - https only, port 443, no user information, domain names only (`check_skill_preview_url`);
// - redirects are followed by our own loop (the client itself follows none), each target checked
//   by `skill_preview_redirect_policy`: at most four redirects, and with the host restriction on,
//   only to the four known marketplace hosts;
// - a request that goes direct (no proxy for its target, or the target is on the no-proxy list) is
//   resolved by `public_only_resolve`, pinned to those addresses, and every socket is checked
//   against them again when it is opened; through a proxy the URL checks still hold;
// - bodies are capped: a declared length above the cap ends the attempt before the body is read,
//   and the collected body never grows past the cap.
//
// Threads: every function may be called from any thread; a client may carry several fetches at
// once. `fetch_marketplace_resource` blocks its caller for the attempts and the waits between them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>

#include "core/http_client.hpp"
#include "core/result.hpp"
#include "core/web_url.hpp"
#include "database/database.hpp"

namespace mivora {

// The base addresses of the marketplace, fixed at build time. Tests replace them through the
// outside-address override under the names "marketplace.api", "marketplace.raw", "marketplace.web"
// and "marketplace.service".
struct MarketplaceEndpoints {
    std::string api_base;
    std::string raw_base;
    std::string web_base;
    std::string marketplace_base;
};
MarketplaceEndpoints marketplace_endpoints();
// Their four host names, in field order.
std::vector<std::string> known_marketplace_hosts();

// The host of the discovery schema identifier ("marketplace.schema" in the override).
std::string discovery_schema_host();

struct MarketSkill {
    std::string repository;
    std::string slug;
    std::string name;
    std::string description;
    std::optional<std::uint64_t> installs;
};

bool is_public_ip_address(const in_addr& address);
bool is_public_ip_address(const in6_addr& address);
// An address literal ("192.0.2.1", "2400::1", "[2400::1]"); false for anything that is not one.
bool is_public_ip_address(std::string_view literal);

// Tests only: addresses in these blocks ("127.0.0.0/8") count as admitted by the public-only
// resolver and the socket check. Empty (the default) admits nothing beyond public addresses. The
// test-only outside-address override may add blocks under the name "marketplace.admitted".
void set_marketplace_test_admitted_blocks(std::vector<std::string> blocks);

Result<WebUrl> check_skill_preview_url(const WebUrl& url);

// `location` resolved against `base`: absolute, scheme-relative, absolute-path and relative forms
// ("./" and ".." are left to the URL parser's path rules).
Result<WebUrl> join_web_url(const WebUrl& base, std::string_view location);

Result<void> validate_github_repository(std::string_view repository);
Result<void> validate_skill_resource_path(std::string_view path);
Result<void> validate_market_skill_ref(const MarketSkill& skill);
Result<void> validate_github_skill_ref(const MarketSkill& skill);

// Answers whether the redirect to `target` is followed, `visited` addresses having been visited in
// this chain (the first request's counts as one).
using RedirectPolicy = std::function<bool(std::size_t visited, const WebUrl& target)>;
RedirectPolicy skill_preview_redirect_policy(bool restrict_hosts);

// The addresses of `host`, all public (or test-admitted), in resolution order; else an error text.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;
Result<std::vector<std::string>> public_only_resolve(const std::string& host);

// The time and waiting of a fetch; tests inject both.
struct FetchClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep;  // default: blocks the calling thread
};

class MarketplaceClient {
public:
    MarketplaceClient(http::HttpClient client, bool restrict_hosts, bool public_only)
        : client_(std::move(client)), restrict_hosts_(restrict_hosts), public_only_(public_only) {}
    const http::HttpClientOptions& options() const { return client_.options(); }
    // The proxy a request to `url` goes through; "" when it goes direct (no proxy, or no-proxy host).
    std::string proxy_for(const WebUrl& url) const;
    bool restricts_hosts() const { return restrict_hosts_; }
    bool public_only() const { return public_only_; }
    // One request with our redirect loop; `timeout` for the whole chain.
    http::HttpOutcome get(const WebUrl& url, std::size_t limit, std::chrono::milliseconds timeout) const;

    Resolver resolver;  // public_only_resolve unless a test replaces it

private:
    http::HttpClient client_;
    bool restrict_hosts_;
    bool public_only_;
};

// The marketplace client: the stored proxy, host restriction on; direct requests public-only.
Result<MarketplaceClient> build_marketplace_http_client(Database& database);
// The same with an already resolved proxy record applied by the caller (tests, benches).
Result<MarketplaceClient> build_marketplace_http_client(http::HttpClientBuilder builder);
// The open-web client: never a proxy, public-only resolution, host restriction off.
Result<MarketplaceClient> build_open_web_http_client();

struct RequestFailure {
    std::string message;
    bool retryable = false;
};
RequestFailure describe_request_failure(std::string_view label, const http::HttpError& error);

Result<std::string> fetch_marketplace_resource(const WebUrl& url, const MarketplaceClient& client, std::size_t limit,
                                               const FetchClock& clock = {});

// "Service returned HTTP {}" text's status part: "503 Service Unavailable".
std::string http_status_text(std::uint16_t status);

}  // namespace mivora
