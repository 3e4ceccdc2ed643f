/*
 * Guards every outbound request of the skill marketplace. Repository names and resource paths are
 * checked as text, and preview URLs must be https on port 443 with a dotted host name.
 * fetch_marketplace_resource retries MarketplaceClient::get under a time budget. get follows
 * redirects itself, one hop at a time, through join_web_url and skill_preview_redirect_policy,
 * since the builders turn off the library's own redirects. On a direct connection each hop is
 * resolved by public_only_resolve, the connection is pinned to those addresses, and every socket
 * is checked again. The tables of non-public blocks are built once, and a mutex guards the list of
 * test-admitted blocks.
 */
#include "features/skill_marketplace/marketplace_guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "network/network_proxy.hpp"

namespace mivora {

namespace {

constexpr std::string_view kUserAgent = "Mivora skill marketplace";
// Also works as a marker: get compares a resolver error with this exact text to tell a refusal
// apart from a failed lookup.
constexpr std::string_view kPublicOnly = "Skill preview must resolve only to public addresses";
constexpr std::string_view kUnsafeRedirect = "Unsafe or excessive skill preview redirect";

// Takes the first address registered under `name` in the outside-address override, otherwise the
// built-in fallback.
std::string endpoint(std::string_view name, std::string_view fallback) {
    auto replaced = http::outside_addresses(name);
    return replaced.empty() ? std::string(fallback) : replaced.front();
}

bool is_ascii_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// A part is 1 to 100 of the allowed bytes and may not start with '.', which also rules out "." and
// "..".
bool valid_source_part(std::string_view part) {
    if (part.empty() || part.size() > 100 || part.front() == '.') return false;
    return std::all_of(part.begin(), part.end(), is_ascii_name_byte);
}

// Keeps empty pieces, so "a//b" gives "a", "", "b" and an empty text gives one empty piece;
// validators then refuse such empty parts.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return parts;
}

// Changes ASCII letters only, whatever the locale, so bytes of UTF-8 sequences pass through
// unchanged.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// ---- address blocks ----

struct Block {
    // Address of the block in network byte order; an IPv4 block uses only the first four bytes.
    std::array<unsigned char, 16> bytes{};
    int prefix = 0;
    bool v6 = false;
};

bool in_block(const unsigned char* address, bool v6, const Block& block) {
    if (v6 != block.v6) return false;
    int bits = block.prefix;
    for (int i = 0; bits > 0; ++i, bits -= 8) {
        unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
        if ((address[i] & mask) != (block.bytes[i] & mask)) return false;
    }
    return true;
}

// Tries IPv4 first, then IPv6. Without a '/' the block is a single address (/32 or /128);
// otherwise the text after the slash is read as a decimal prefix.
std::optional<Block> parse_block(std::string_view text) {
    auto slash = text.find('/');
    std::string address(text.substr(0, slash));
    Block block;
    if (inet_pton(AF_INET, address.c_str(), block.bytes.data()) == 1) {
        block.v6 = false;
        block.prefix = slash == std::string_view::npos ? 32 : std::stoi(std::string(text.substr(slash + 1)));
    } else if (inet_pton(AF_INET6, address.c_str(), block.bytes.data()) == 1) {
        block.v6 = true;
        block.prefix = slash == std::string_view::npos ? 128 : std::stoi(std::string(text.substr(slash + 1)));
    } else {
        return std::nullopt;
    }
    return block;
}

const std::vector<Block>& v4_special_blocks() {
    static const std::vector<Block> blocks = [] {
        std::vector<Block> out;
        for (auto text : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
                          "192.0.0.0/24", "192.0.2.0/24", "192.88.99.0/24", "192.168.0.0/16", "198.18.0.0/15",
                          "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/3"})
            out.push_back(*parse_block(text));
        return out;
    }();
    return blocks;
}

// Only consulted after is_public_ip_address has confirmed 2000::/3, so these blocks are carved out
// of that range. For example, 2001::/23 spans 2001:0000:: through 2001:01ff::.
const std::vector<Block>& v6_special_blocks() {
    static const std::vector<Block> blocks = [] {
        std::vector<Block> out;
        for (auto text : {"2001::/23", "2001:db8::/32", "2002::/16", "3fff::/20"}) out.push_back(*parse_block(text));
        return out;
    }();
    return blocks;
}

// Written by set_marketplace_test_admitted_blocks and read by test_admitted, both under
// g_admitted_mutex.
std::mutex g_admitted_mutex;
std::vector<Block> g_admitted;

// Looks in the in-process list first, under the lock. The override list is then parsed fresh on
// each call, after the lock is released.
bool test_admitted(const unsigned char* address, bool v6) {
    auto inside = [&](const Block& b) { return in_block(address, v6, b); };
    {
        std::lock_guard lock(g_admitted_mutex);
        if (std::any_of(g_admitted.begin(), g_admitted.end(), inside)) return true;
    }
    // The test-only outside-address override (end-to-end runs of the whole application) may name
    // blocks under "marketplace.admitted"; without the override this list is empty.
    for (const auto& text : http::outside_addresses("marketplace.admitted"))
        if (auto block = parse_block(text); block && inside(*block)) return true;
    return false;
}

// Public, or admitted by a test.
bool admitted_literal(std::string_view literal) {
    // A host that is not an address literal is never admitted, so callers must pass resolved
    // addresses.
    std::string text(literal);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return is_public_ip_address(v4) || test_admitted(reinterpret_cast<const unsigned char*>(&v4), false);
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return is_public_ip_address(v6) || test_admitted(v6.s6_addr, true);
    return false;
}

// Bracketed text counts as a literal without being parsed; unbracketed, only dotted IPv4 is
// recognised.
bool is_ip_literal(std::string_view host) {
    std::string text(host);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') return true;
    in_addr v4{};
    return inet_pton(AF_INET, text.c_str(), &v4) == 1;
}

// Gives an empty string for other families or a too-short length. That empty string matches no pin
// in admit_socket and is skipped by public_only_resolve.
std::string socket_address_text(const void* address, std::size_t length) {
    char buffer[INET6_ADDRSTRLEN] = {};
    const auto* sa = static_cast<const sockaddr*>(address);
    if (sa->sa_family == AF_INET && length >= sizeof(sockaddr_in))
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buffer, sizeof buffer);
    else if (sa->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6))
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buffer, sizeof buffer);
    return buffer;
}

// NO_PROXY matching as libcurl does it: "*", or a host equal to an entry or ending in "." + entry.
bool bypasses_proxy(std::string_view no_proxy, std::string_view host) {
    for (auto entry : split(no_proxy, ',')) {
        while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (entry.front() == '.') entry.remove_prefix(1);
        std::string e = ascii_upper(entry), h = ascii_upper(host);
        // Entries are trimmed of spaces, lose one leading '.', and compare case-insensitively.
        // ".example.com" matches "example.com" and "api.example.com" but not "badexample.com".
        if (h == e || (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.')) return true;
    }
    return false;
}

}  // namespace

Result<WebUrl> join_web_url(const WebUrl& base, std::string_view location) {
    auto colon = location.find(':');
    auto first_special = location.find_first_of("/?#");
    if (colon != std::string_view::npos && (first_special == std::string_view::npos || colon < first_special))
        return parse_web_url(location);
    std::string origin = base.scheme + "://" + base.host_or_empty() + (base.port ? ":" + std::to_string(*base.port) : "");
    if (location.starts_with("//")) return parse_web_url(base.scheme + ":" + std::string(location));
    if (location.starts_with("/")) return parse_web_url(origin + std::string(location));
    std::string directory = base.path.substr(0, base.path.rfind('/') + 1);
    if (location.starts_with("?")) directory = base.path;
    return parse_web_url(origin + directory + std::string(location));
}

namespace {
}  // namespace

// Each of the four bases can be replaced through its own override name.
MarketplaceEndpoints marketplace_endpoints() {
    return {endpoint("marketplace.api", "https://api.github.com"),
            endpoint("marketplace.raw", "https://raw.githubusercontent.com"),
            endpoint("marketplace.web", "https://github.com"),
            endpoint("marketplace.service", "https://skills.sh")};
}

// A base that does not parse still adds an empty entry, so the list always has four hosts in
// endpoint order.
std::vector<std::string> known_marketplace_hosts() {
    auto e = marketplace_endpoints();
    std::vector<std::string> hosts;
    for (const auto* base : {&e.api_base, &e.raw_base, &e.web_base, &e.marketplace_base}) {
        auto parsed = parse_web_url(*base);
        hosts.push_back(parsed ? parsed->host_or_empty() : std::string());
    }
    return hosts;
}

// A bare host name, not a URL.
std::string discovery_schema_host() { return endpoint("marketplace.schema", "schemas.agentskills.io"); }

bool is_public_ip_address(const in_addr& address) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    for (const auto& block : v4_special_blocks())
        if (in_block(bytes, false, block)) return false;
    return true;
}

bool is_public_ip_address(const in6_addr& address) {
    const unsigned char* b = address.s6_addr;
    bool mapped = std::all_of(b, b + 10, [](unsigned char x) { return x == 0; }) && b[10] == 0xFF && b[11] == 0xFF;
    if (mapped) {
        in_addr v4{};
        std::memcpy(&v4, b + 12, 4);
        return is_public_ip_address(v4);
    }
    if ((b[0] & 0xE0) != 0x20) return false;  // outside 2000::/3
    for (const auto& block : v6_special_blocks())
        if (in_block(b, true, block)) return false;
    return true;
}

// Strips one pair of brackets. Text that is not an address literal is not public.
bool is_public_ip_address(std::string_view literal) {
    std::string text(literal);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return is_public_ip_address(v4);
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return is_public_ip_address(v6);
    return false;
}

// Parses outside the lock and drops entries that fail to parse, then replaces the whole list at
// once.
void set_marketplace_test_admitted_blocks(std::vector<std::string> blocks) {
    std::vector<Block> parsed;
    for (const auto& text : blocks)
        if (auto block = parse_block(text)) parsed.push_back(*block);
    std::lock_guard lock(g_admitted_mutex);
    g_admitted = std::move(parsed);
}

// Accepts only named hosts: https, port absent or 443, no credentials, a dot in the host, and
// neither a bracketed nor a dotted IPv4 literal.
Result<WebUrl> check_skill_preview_url(const WebUrl& url) {
    auto refuse = [] { return fail("Unsupported skill preview URL"); };
    if (url.scheme != "https") return refuse();
    if (url.port && *url.port != 443) return refuse();
    if (!url.username.empty() || url.password) return refuse();
    if (!url.host || url.host->find('.') == std::string::npos || url.host->starts_with("[")) return refuse();
    in_addr v4{};
    if (inet_pton(AF_INET, url.host->c_str(), &v4) == 1) return refuse();
    return url;
}

// Exactly "owner/name". Both parts must pass valid_source_part, so "a/b/c" and "/b" fail.
Result<void> validate_github_repository(std::string_view repository) {
    auto parts = split(repository, '/');
    if (parts.size() != 2 || !valid_source_part(parts[0]) || !valid_source_part(parts[1]))
        return fail("Invalid GitHub repository");
    return {};
}

// Refuses, per component, names that some file systems cannot hold or would read specially. The
// whole path is limited to 1 to 1024 bytes.
Result<void> validate_skill_resource_path(std::string_view path) {
    auto refuse = [&] { return fail(fmt::format("Unsupported skill resource path: {}", path)); };
    if (path.empty() || path.size() > 1024) return refuse();
    for (auto component : split(path, '/')) {
        if (component.empty() || component == "." || component == "..") return refuse();
        // A trailing dot or space would be dropped on some file systems, so "a." could end up as
        // "a".
        if (component.back() == '.' || component.back() == ' ') return refuse();
        for (std::size_t i = 0; i < component.size(); ++i) {
            auto c = static_cast<unsigned char>(component[i]);
            if (c < 0x20 || c == 0x7F || std::string_view("\\:<>\"|?*").find(static_cast<char>(c)) != std::string_view::npos)
                return refuse();
            // U+0080..U+009F in UTF-8: C2 80..C2 9F.
            if (c == 0xC2 && i + 1 < component.size()) {
                auto next = static_cast<unsigned char>(component[i + 1]);
                if (next >= 0x80 && next <= 0x9F) return refuse();
            }
        }
        // The stem is the text before the first dot, so "con.txt" and "Nul.tar.gz" are refused as
        // well as "CON".
        auto stem = ascii_upper(component.substr(0, component.find('.')));
        if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return refuse();
        if (ascii_upper(component) == ".GIT") return refuse();
        // Refuses COM1 to COM9 and LPT1 to LPT9 in any case; COM0 and COM10 pass.
        if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9')
            return refuse();
    }
    return {};
}

// Takes one or two source parts; an empty repository gives one empty part, which fails. The slug
// must be a valid resource path and a single component.
Result<void> validate_market_skill_ref(const MarketSkill& skill) {
    auto parts = split(skill.repository, '/');
    if (parts.size() > 2 || !std::all_of(parts.begin(), parts.end(), valid_source_part)) return fail("Invalid skill source");
    if (auto checked = validate_skill_resource_path(skill.slug); !checked) return checked;
    if (skill.slug.find('/') != std::string::npos) return fail("Invalid skill identifier");
    return {};
}

Result<void> validate_github_skill_ref(const MarketSkill& skill) {
    if (auto checked = validate_github_repository(skill.repository); !checked) return checked;
    return validate_market_skill_ref(skill);
}

// `visited` counts requests already made, and get starts it at 1. Hops 1 to 4 pass the count check
// and the fifth is refused, so a chain follows at most four redirects. The host list is recomputed
// on each hop, so override changes apply at once.
RedirectPolicy skill_preview_redirect_policy(bool restrict_hosts) {
    return [restrict_hosts](std::size_t visited, const WebUrl& target) {
        if (visited >= 5) return false;
        if (!check_skill_preview_url(target)) return false;
        if (!restrict_hosts) return true;
        auto hosts = known_marketplace_hosts();
        return std::find(hosts.begin(), hosts.end(), target.host_or_empty()) != hosts.end();
    };
}

// Uses a literal as it stands. Otherwise every distinct address returned by getaddrinfo must be
// admitted, and a single private answer refuses the whole host. A lookup failure gets a different
// message, which get reports as a connection error.
Result<std::vector<std::string>> public_only_resolve(const std::string& host) {
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    std::vector<std::string> addresses;
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1 || inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
        addresses.push_back(name);
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int code = getaddrinfo(name.c_str(), nullptr, &hints, &found);
        if (code != 0) return fail(fmt::format("failed to resolve {}: {}", name, gai_strerror(code)));
        for (auto* a = found; a; a = a->ai_next) {
            auto text = socket_address_text(a->ai_addr, a->ai_addrlen);
            if (!text.empty() && std::find(addresses.begin(), addresses.end(), text) == addresses.end())
                addresses.push_back(text);
        }
        freeaddrinfo(found);
    }
    if (addresses.empty() || !std::all_of(addresses.begin(), addresses.end(), admitted_literal))
        return fail(std::string(kPublicOnly));
    return addresses;
}

// An empty result means a direct connection. A proxy chosen by the underlying client is dropped
// when the host matches the client's NO_PROXY list.
std::string MarketplaceClient::proxy_for(const WebUrl& url) const {
    std::string proxy = client_.proxy_for(url.serialize());
    if (!proxy.empty() && bypasses_proxy(client_.options().no_proxy, url.host_or_empty())) return {};
    return proxy;
}

http::HttpOutcome MarketplaceClient::get(const WebUrl& url, std::size_t limit, std::chrono::milliseconds timeout) const {
    using http::ErrorKind;
    using http::HttpError;
    // One deadline covers the request and all its redirects; each hop gets only the time left.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto policy = skill_preview_redirect_policy(restrict_hosts_);
    WebUrl current = url;
    std::size_t visited = 1;
    while (true) {
        // Also covers the first URL, which never passes through the redirect policy.
        if (current.scheme != "https")
            return std::unexpected(HttpError{ErrorKind::Configuration, "only https addresses are requested", std::nullopt});
        http::HttpRequest request;
        request.url = current.serialize();
        request.max_response_bytes = limit;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(HttpError{ErrorKind::Timeout, "the request timed out", std::nullopt});
        request.timeout = left;
        // Pins only direct connections. Through a proxy, the proxy makes the lookup, so there is
        // nothing local to pin.
        if (public_only_ && proxy_for(current).empty()) {
            // A direct request: resolve public-only, pin, and check each socket against the pins.
            std::string host = current.host_or_empty();
            std::string port = std::to_string(current.port.value_or(443));
            std::string connect_host = host, connect_port = port;
            // A mapping reads "host:port:connect_host:connect_port". The last one that matches
            // wins, and the lookup and pins then apply to the mapped target.
            for (const auto& mapping : client_.options().connect_to) {
                auto parts = split(mapping, ':');
                if (parts.size() == 4 && parts[0] == host && parts[1] == port) {
                    connect_host = std::string(parts[2]);
                    connect_port = std::string(parts[3]);
                }
            }
            // An injected `resolver` takes the place of public_only_resolve.
            auto resolved = resolver ? resolver(connect_host) : public_only_resolve(connect_host);
            if (!resolved) {
                // A refusal is final; a failed lookup is a connection failure like any other.
                auto kind = resolved.error() == kPublicOnly ? ErrorKind::Configuration : ErrorKind::Connect;
                return std::unexpected(HttpError{kind, resolved.error(), std::nullopt});
            }
            std::string joined;
            for (const auto& a : *resolved) joined += (joined.empty() ? "" : ",") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
            // Makes the library connect to the checked addresses instead of looking the name up
            // again; a literal needs no such entry.
            if (!is_ip_literal(connect_host)) request.resolve.push_back(connect_host + ":" + connect_port + ":" + joined);
            // A second check at connect time: the peer address must be one of the pins and still
            // be admitted.
            request.admit_socket = [pins = *resolved](const void* address, std::size_t length) {
                auto text = socket_address_text(address, length);
                return std::find(pins.begin(), pins.end(), text) != pins.end() && admitted_literal(text);
            };
        }
        auto outcome = client_.send(request);
        if (!outcome) return outcome;
        auto location = outcome->header("location");
        // Success, errors, 304 and 3xx answers without a Location header are all returned to the
        // caller as they are.
        if (outcome->status < 300 || outcome->status >= 400 || !location || outcome->status == 304) return outcome;
        auto target = join_web_url(current, *location);
        // A Location that cannot be joined counts as an unsafe redirect, just like one the policy
        // refuses.
        if (!target || !policy(visited, *target))
            return std::unexpected(HttpError{ErrorKind::Redirect, std::string(kUnsafeRedirect), std::nullopt});
        current = std::move(*target);
        ++visited;
    }
}

namespace {

// Redirects are turned off so that get can check each hop itself. The builder is always returned
// as a success, so callers dereference it without checking.
Result<http::HttpClientBuilder> base_builder(http::HttpClientBuilder builder) {
    builder.user_agent(std::string(kUserAgent))
        .connect_timeout(std::chrono::seconds(10))
        .timeout(std::chrono::seconds(30))
        .protocols("https")
        .max_redirects(0);
    return builder;
}

}  // namespace

// Built with both client flags set.
Result<MarketplaceClient> build_marketplace_http_client(http::HttpClientBuilder builder) {
    auto configured = base_builder(std::move(builder));
    auto client = configured->build();
    if (!client) return fail(client.error());
    return MarketplaceClient(std::move(*client), true, true);
}

// Applies the proxy settings stored in the database. An error from loading or applying them is
// returned before any client is built.
Result<MarketplaceClient> build_marketplace_http_client(Database& database) {
    auto proxy = resolve_stored_network_proxy(database);
    if (!proxy) return fail(proxy.error());
    auto builder = apply_proxy_to_http_client(http::HttpClientBuilder(), *proxy);
    if (!builder) return fail(builder.error());
    return build_marketplace_http_client(std::move(*builder));
}

// Never uses a proxy, so every request it sends goes direct. Its second client flag is cleared,
// unlike the marketplace client.
Result<MarketplaceClient> build_open_web_http_client() {
    http::HttpClientBuilder builder;
    builder.no_proxy();
    auto configured = base_builder(std::move(builder));
    auto client = configured->build();
    if (!client) return fail(client.error());
    return MarketplaceClient(std::move(*client), false, true);
}

RequestFailure describe_request_failure(std::string_view label, const http::HttpError& error) {
    RequestFailure failure;
    failure.message = fmt::format("{}: {}", label, error.message);
    // Timeouts, connection failures, and request errors other than an oversized body are worth
    // retrying.
    failure.retryable = error.kind == http::ErrorKind::Timeout || error.kind == http::ErrorKind::Connect ||
                        (error.kind == http::ErrorKind::Request && !error.body_too_large);
    return failure;
}

// Falls back for codes not in the table, so 418 gives "418 <unknown status code>".
std::string http_status_text(std::uint16_t status) {
    static const std::pair<std::uint16_t, std::string_view> phrases[] = {
        {200, "OK"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
        {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {408, "Request Timeout"},
        {409, "Conflict"}, {410, "Gone"}, {413, "Payload Too Large"}, {422, "Unprocessable Entity"},
        {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
    for (const auto& [code, phrase] : phrases)
        if (code == status) return fmt::format("{} {}", status, phrase);
    return fmt::format("{} <unknown status code>", status);
}

// Up to three attempts within a 35 s budget, each limited to the smaller of the time left and 30
// s. Only a 2xx answer returns a body. `clock` can be injected to replace time and sleeping.
Result<std::string> fetch_marketplace_resource(const WebUrl& url, const MarketplaceClient& client, std::size_t limit,
                                               const FetchClock& clock) {
    using namespace std::chrono;
    constexpr auto kBudget = seconds(35);
    const std::string host = url.host ? *url.host : std::string("remote service");
    const auto start = clock.now();
    for (int attempt = 1; attempt <= 3; ++attempt) {
        auto elapsed = clock.now() - start;
        auto remaining = duration_cast<milliseconds>(kBudget - elapsed);
        if (remaining.count() <= 0) return fail(fmt::format("Response from {} timed out after retries", host));
        RequestFailure failure;
        auto outcome = client.get(url, limit, std::min<milliseconds>(remaining, seconds(30)));
        if (!outcome) {
            if (outcome.error().body_too_large) failure = {"Remote response exceeds the size limit", false};
            else failure = describe_request_failure("Network request failed", outcome.error());
        } else if (outcome->status < 200 || outcome->status > 299) {
            auto remaining_header = outcome->header("x-ratelimit-remaining");
            // A 429, or a 403 with x-ratelimit-remaining "0", ends the attempts at once with a
            // rate-limit message.
            if (outcome->status == 429 || (outcome->status == 403 && remaining_header && *remaining_header == "0"))
                failure = {"Service rate limit reached; please retry later", false};
            else
                failure = {fmt::format("Service returned HTTP {}", http_status_text(outcome->status)),
                           (outcome->status >= 500 && outcome->status <= 599) || outcome->status == 408};
        } else {
            return std::move(outcome->body);
        }
        // The waits are 250 ms after attempt 1 and 500 ms after attempt 2. If attempt 1 times out
        // after 30 s, attempt 2 starts with about 4.75 s left.
        if (failure.retryable && attempt < 3 && clock.now() - start < kBudget) {
            auto wait = milliseconds(250 * attempt);
            if (clock.sleep) clock.sleep(wait);
            else std::this_thread::sleep_for(wait);
            continue;
        }
        // The message names the host and how many attempts were made.
        return fail(fmt::format("{} (host: {}, attempts: {})", failure.message, host, attempt));
    }
    return fail(fmt::format("Response from {} timed out after retries", host));
}

}  // namespace mivora
