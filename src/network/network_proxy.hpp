#pragma once
// One proxy configuration for every outbound connection: the application's own HTTP clients and
// the child processes it starts. `resolve_network_proxy_settings` turns the user's choice into one
// effective record; `apply_proxy_to_http_client` and `apply_proxy_environment` apply it.
//
// Nothing is cached: network features call `resolve_stored_network_proxy` just before they connect.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/http_client.hpp"
#include "core/json_codec.hpp"
#include "core/result.hpp"
#include "platform/system_proxy.hpp"

namespace mivora {

class Database;

inline constexpr std::string_view kDefaultNoProxy = "localhost,127.0.0.1,::1";
inline constexpr std::string_view kNetworkProxyModeKey = "network.proxyMode";
inline constexpr std::string_view kNetworkCustomProxyUrlKey = "network.customProxyUrl";
inline constexpr std::string_view kNetworkNoProxyKey = "network.noProxy";

// The user's choice, as stored and as sent by the interface.
struct NetworkProxySettings {
    std::string mode = "system";         // "disabled", "custom" or "system"; anything else is "system"
    std::string custom_proxy_url;        // used in mode "custom"
    std::string no_proxy = std::string(kDefaultNoProxy);  // comma-separated hosts reached directly
};

// The effective proxy.
struct ResolvedNetworkProxy {
    std::string mode;    // "disabled", "custom" or "system"
    std::string source;  // "disabled", "custom", "windows-system" or "system-none"
    std::optional<std::string> http_proxy;
    std::optional<std::string> https_proxy;
    std::string no_proxy;
    std::optional<std::string> warning;  // "systemReadFailed", "pacUnsupported", ...
};

// The system proxy as the resolver sees it; injectable so that tests need no desktop settings.
using SystemProxyReader = std::function<platform::SystemProxySnapshot()>;

// "disabled", "custom" or "system".
std::string normalize_proxy_mode(std::string_view mode);
// The bypass list: trimmed non-empty entries in order, then the three loopback names unless present.
std::string normalize_no_proxy(std::string_view no_proxy);

// Checks one proxy address and returns its normalized form.
Result<std::string> validate_proxy_url(std::string_view text);

struct ProxyServerAddresses {
    std::string http;
    std::string https;
};
// The system's server text: one address for both, or "http=…;https=…" pieces.
Result<ProxyServerAddresses> parse_system_proxy_server(std::string_view text);

// Mode "system": the record made from a snapshot of the system settings. Never fails.
ResolvedNetworkProxy resolve_system_proxy(const platform::SystemProxySnapshot& snapshot, std::string no_proxy);

// The shared resolver. Only mode "custom" can fail (the validation texts).
Result<ResolvedNetworkProxy> resolve_network_proxy_settings(const NetworkProxySettings& settings);
Result<ResolvedNetworkProxy> resolve_network_proxy_settings(const NetworkProxySettings& settings,
                                                            const SystemProxyReader& system_proxy);

// Reads the three stored keys (missing ones take their defaults). Takes the database lock itself,
// so the caller must not hold it.
Result<NetworkProxySettings> load_stored_network_proxy_settings(Database& database);
// The entry point of the outbound network features. The lock is released before the system proxy
// is read.
Result<ResolvedNetworkProxy> resolve_stored_network_proxy(Database& database);

// Compact JSON text, members in field order, absent options as null.
Result<std::string> serialize_resolved_network_proxy(const ResolvedNetworkProxy& resolved);

// Hides the user name and password of an address for display.
std::optional<std::string> mask_proxy_credentials(const std::optional<std::string>& address);

// Adds the record's proxies to an HTTP client builder: the HTTP address for http:// requests, the
// HTTPS address for https:// requests, each bypassed for the record's `noProxy` hosts. Without
// addresses the builder comes back unchanged, and its clients connect directly.
Result<http::HttpClientBuilder> apply_proxy_to_http_client(http::HttpClientBuilder builder,
                                                           const ResolvedNetworkProxy& resolved);

// The proxy variables of a child that has not been started: the eight variables (capitals and
// small letters) are removed, whatever their origin, and set from the record.
void apply_proxy_environment(std::map<std::string, std::string>& environment, const ResolvedNetworkProxy& resolved);
// The same for an environment as KEY=VALUE entries (the form execve takes).
void apply_proxy_environment(std::vector<std::string>& environment, const ResolvedNetworkProxy& resolved);

}  // namespace mivora

template <>
struct mivora::JsonRecord<mivora::NetworkProxySettings> {
    static constexpr std::string_view name = "NetworkProxySettings";
    static constexpr auto fields =
        std::make_tuple(field("mode", &NetworkProxySettings::mode, kDefaulted),
                        field("customProxyUrl", &NetworkProxySettings::custom_proxy_url, kDefaulted),
                        field("noProxy", &NetworkProxySettings::no_proxy, kDefaulted));
};

template <>
struct mivora::JsonRecord<mivora::ResolvedNetworkProxy> {
    static constexpr std::string_view name = "ResolvedNetworkProxy";
    static constexpr auto fields = std::make_tuple(
        field("mode", &ResolvedNetworkProxy::mode), field("source", &ResolvedNetworkProxy::source),
        field("httpProxy", &ResolvedNetworkProxy::http_proxy), field("httpsProxy", &ResolvedNetworkProxy::https_proxy),
        field("noProxy", &ResolvedNetworkProxy::no_proxy), field("warning", &ResolvedNetworkProxy::warning));
};
