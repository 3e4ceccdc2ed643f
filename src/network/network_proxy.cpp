/*
 * Turns the stored or supplied proxy choice into one effective record and applies it to HTTP
 * client builders and child environments. The mode is normalised first. Disabled yields no
 * addresses, custom validates one address used for both schemes, and system reads a snapshot of
 * the desktop settings and parses its server text. Every mode carries the normalised bypass list.
 * The stored path reads three settings under the database lock, releases it, then resolves.
 */
#include "network/network_proxy.hpp"

#include <algorithm>
#include <array>

#include "core/utf8_text.hpp"
#include "core/web_url.hpp"
#include "database/database.hpp"
#include "database/settings_access.hpp"

namespace mivora {
namespace {

std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// Every name proxy_variables can set. Both environment functions remove all of them before setting
// any, so stale values from the parent never survive.
constexpr std::array<std::string_view, 8> kProxyVariables = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                                                             "http_proxy", "https_proxy", "all_proxy", "no_proxy"};

// The variables a child gets, in the order they are set.
std::vector<std::pair<std::string, std::string>> proxy_variables(const ResolvedNetworkProxy& r) {
    std::vector<std::pair<std::string, std::string>> vars;
    if (r.http_proxy) {
        vars.emplace_back("HTTP_PROXY", *r.http_proxy);
        vars.emplace_back("http_proxy", *r.http_proxy);
    }
    if (r.https_proxy) {
        for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
            vars.emplace_back(name, *r.https_proxy);
    } else if (r.http_proxy) {
        vars.emplace_back("ALL_PROXY", *r.http_proxy);
        vars.emplace_back("all_proxy", *r.http_proxy);
    }
    vars.emplace_back("NO_PROXY", r.no_proxy);
    vars.emplace_back("no_proxy", r.no_proxy);
    return vars;
}

}  // namespace

std::string normalize_proxy_mode(std::string_view mode) {
    auto trimmed = trim_unicode_space(mode);
    // Matching is exact after trimming, so "Custom" or an empty mode falls through to "system".
    if (trimmed == "disabled") return "disabled";
    if (trimmed == "custom") return "custom";
    return "system";
}

std::string normalize_no_proxy(std::string_view no_proxy) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start <= no_proxy.size()) {
        auto comma = no_proxy.find(',', start);
        auto piece = trim_unicode_space(no_proxy.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!piece.empty()) entries.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // The comparison is exact, so "LOCALHOST" in the user's list does not stop "localhost" from
    // being appended.
    for (std::string_view builtin : {"localhost", "127.0.0.1", "::1"})
        if (std::find(entries.begin(), entries.end(), builtin) == entries.end()) entries.emplace_back(builtin);
    std::string out;
    for (const auto& e : entries) {
        if (!out.empty()) out += ',';
        out += e;
    }
    return out;
}

Result<std::string> validate_proxy_url(std::string_view text) {
    auto trimmed = trim_unicode_space(text);
    if (trimmed.empty()) return fail("请输入代理地址");
    std::string candidate = trimmed.find("://") != std::string_view::npos ? std::string(trimmed)
                                                                          : "http://" + std::string(trimmed);
    auto url = parse_web_url(candidate);
    if (!url) return fail("代理地址无效: " + url.error());
    if (url->scheme != "http" && url->scheme != "https") return fail("首版仅支持 HTTP 和 HTTPS 代理");
    // Any user name or password is refused here. mask_proxy_credentials exists for addresses that
    // still carry them.
    if (!url->username.empty() || url->password) return fail("首版暂不支持需要账号密码的代理");
    if (!url->host || url->host->empty()) return fail("代理地址缺少主机名");
    return strip_trailing_slashes(url->serialize());
}

Result<ProxyServerAddresses> parse_system_proxy_server(std::string_view text) {
    if (text.empty()) return fail("empty proxy server");
    if (text.find('=') == std::string_view::npos) {
        auto address = validate_proxy_url(text);
        if (!address) return fail(address.error());
        return ProxyServerAddresses{*address, *address};
    }
    std::optional<std::string> http, https;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto semicolon = text.find(';', start);
        auto piece = text.substr(start, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - start);
        auto eq = piece.find('=');
        if (eq != std::string_view::npos) {
            std::string key(trim_unicode_space(piece.substr(0, eq)));
            // Keys are lowered in ASCII only. Keys other than http and https, such as ftp or
            // socks, and pieces without '=' are ignored. A repeated key replaces the earlier
            // value.
            for (auto& c : key) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            if (key == "http" || key == "https") {
                auto address = validate_proxy_url(piece.substr(eq + 1));
                // One invalid http or https address fails the whole list, even when the other
                // scheme was valid.
                if (!address) return fail(address.error());
                (key == "http" ? http : https) = std::move(*address);
            }
        }
        if (semicolon == std::string_view::npos) break;
        start = semicolon + 1;
    }
    if (!http && !https) return fail("no HTTP or HTTPS proxy in the server list");
    if (!http) http = https;
    if (!https) https = http;
    return ProxyServerAddresses{std::move(*http), std::move(*https)};
}

ResolvedNetworkProxy resolve_system_proxy(const platform::SystemProxySnapshot& snapshot, std::string no_proxy) {
    ResolvedNetworkProxy r{"system", "system-none", std::nullopt, std::nullopt, std::move(no_proxy), std::nullopt};
    // Each early return keeps source "system-none" with no addresses and only a warning. The
    // checks run in this order, so an unreadable snapshot never reports on PAC.
    if (!snapshot.readable) {
        r.warning = "systemReadFailed";
        return r;
    }
    // An automatic-configuration URL counts only when it is not blank after trimming.
    bool pac = snapshot.auto_config_url && !trim_unicode_space(*snapshot.auto_config_url).empty();
    if (!snapshot.manual_enabled) {
        // Only a PAC script is configured, and it is not evaluated. The record connects directly
        // and just carries the warning.
        if (pac) r.warning = "pacUnsupported";
        return r;
    }
    if (!snapshot.server) {
        r.warning = "systemServerReadFailed";
        return r;
    }
    auto parsed = parse_system_proxy_server(trim_unicode_space(*snapshot.server));
    if (!parsed) {
        r.warning = "systemParseFailed";
        return r;
    }
    r.source = "windows-system";
    r.http_proxy = std::move(parsed->http);
    r.https_proxy = std::move(parsed->https);
    // Manual addresses are used, and the PAC script configured beside them is ignored.
    if (pac) r.warning = "pacManualUsed";
    return r;
}

Result<ResolvedNetworkProxy> resolve_network_proxy_settings(const NetworkProxySettings& settings) {
    return resolve_network_proxy_settings(settings, [] { return platform::read_system_proxy(); });
}

Result<ResolvedNetworkProxy> resolve_network_proxy_settings(const NetworkProxySettings& settings,
                                                            const SystemProxyReader& system_proxy) {
    std::string mode = normalize_proxy_mode(settings.mode);
    auto custom = trim_unicode_space(settings.custom_proxy_url);
    // The bypass list is normalised in every mode, including disabled.
    std::string no_proxy = normalize_no_proxy(settings.no_proxy);
    if (mode == "disabled")
        return ResolvedNetworkProxy{"disabled", "disabled", std::nullopt, std::nullopt, std::move(no_proxy), std::nullopt};
    if (mode == "custom") {
        auto address = validate_proxy_url(custom);
        if (!address) return fail(address.error());
        return ResolvedNetworkProxy{"custom", "custom", *address, *address, std::move(no_proxy), std::nullopt};
    }
    // The system reader is called only in this mode, so disabled and custom never touch the
    // desktop settings.
    return resolve_system_proxy(system_proxy(), std::move(no_proxy));
}

Result<NetworkProxySettings> load_stored_network_proxy_settings(Database& database) {
    NetworkProxySettings settings;
    auto conn = database.lock();
    // read_setting yields a failure, or a present or absent value. Any failure aborts the whole
    // load, and an absent key keeps the struct's default.
    auto mode = read_setting(conn.get(), kNetworkProxyModeKey);
    if (!mode) return fail(mode.error());
    auto custom = read_setting(conn.get(), kNetworkCustomProxyUrlKey);
    if (!custom) return fail(custom.error());
    auto no_proxy = read_setting(conn.get(), kNetworkNoProxyKey);
    if (!no_proxy) return fail(no_proxy.error());
    if (*mode) settings.mode = std::move(**mode);
    if (*custom) settings.custom_proxy_url = std::move(**custom);
    if (*no_proxy) settings.no_proxy = std::move(**no_proxy);
    return settings;
}

Result<ResolvedNetworkProxy> resolve_stored_network_proxy(Database& database) {
    auto settings = load_stored_network_proxy_settings(database);  // the lock ends in there
    if (!settings) return fail(settings.error());
    return resolve_network_proxy_settings(*settings);
}

Result<std::string> serialize_resolved_network_proxy(const ResolvedNetworkProxy& r) {
    // The member order is part of the text (callers use it as a cache key).
    return to_json_text(write_json_of(r));
}

std::optional<std::string> mask_proxy_credentials(const std::optional<std::string>& address) {
    if (!address) return std::nullopt;
    auto url = parse_web_url(*address);
    // An address that does not parse is returned as it was, not masked.
    if (!url) return address;
    // Only parts that are present are replaced, so an address without credentials comes back
    // normalised and otherwise unchanged.
    if (!url->username.empty()) url->username = "***";
    if (url->password) url->password = "***";
    return strip_trailing_slashes(url->serialize());
}

Result<http::HttpClientBuilder> apply_proxy_to_http_client(http::HttpClientBuilder builder,
                                                           const ResolvedNetworkProxy& resolved) {
    // Each scope is set only when its address exists. A rejected address fails the whole call, and
    // the text says which scope it was.
    if (resolved.http_proxy) {
        auto next = std::move(builder).proxy(http::ProxyScope::Http, *resolved.http_proxy, resolved.no_proxy);
        if (!next) return fail("HTTP 代理地址无效: " + next.error());
        builder = std::move(*next);
    }
    if (resolved.https_proxy) {
        auto next = std::move(builder).proxy(http::ProxyScope::Https, *resolved.https_proxy, resolved.no_proxy);
        if (!next) return fail("HTTPS 代理地址无效: " + next.error());
        builder = std::move(*next);
    }
    return builder;
}

void apply_proxy_environment(std::map<std::string, std::string>& environment, const ResolvedNetworkProxy& resolved) {
    // Assigning after erasing all eight names means the record alone decides the proxy variables.
    for (auto name : kProxyVariables) environment.erase(std::string(name));
    for (auto& [name, value] : proxy_variables(resolved)) environment[name] = value;
}

void apply_proxy_environment(std::vector<std::string>& environment, const ResolvedNetworkProxy& resolved) {
    std::erase_if(environment, [](const std::string& entry) {
        // The name is the text before the first '='; an entry without '=' is compared whole. New
        // entries are appended at the end, in proxy_variables order.
        auto name = std::string_view(entry).substr(0, entry.find('='));
        return std::find(kProxyVariables.begin(), kProxyVariables.end(), name) != kProxyVariables.end();
    });
    for (auto& [name, value] : proxy_variables(resolved)) environment.push_back(name + "=" + value);
}

}  // namespace mivora
