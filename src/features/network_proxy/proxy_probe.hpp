#pragma once
// The connectivity test of the settings page: one plain GET to a well-known service through the
// proxy settings currently in the form, reporting reachability, status, latency and route.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network/network_proxy.hpp"

namespace mivora {

struct NetworkProxyTestResult {
    std::string target;
    std::string url;
    bool success = false;
    std::optional<std::uint16_t> status_code;
    std::uint64_t latency_ms = 0;
    std::string route;  // "proxy" or "direct"
    std::optional<std::string> proxy_url;
    std::optional<std::string> error_kind;  // "timeout", "connect", "redirect", "configuration", "request"
    std::optional<std::string> error;
};

// Target name -> probed address.
using NetworkTestTargets = std::vector<std::pair<std::string, std::string>>;

const NetworkTestTargets& default_network_test_targets();

inline constexpr std::string_view kNetworkTestUserAgent = "Mivora network diagnostics";

struct NetworkProxyTestOptions {
    NetworkTestTargets targets = default_network_test_targets();
    std::chrono::milliseconds timeout{10'000};
    long max_redirects = 3;
    SystemProxyReader system_proxy;  // empty: the desktop's settings
    std::string ca_file;             // extra trust anchors (tests)
};

Result<NetworkProxyTestResult> test_network_proxy(const std::string& target, const NetworkProxySettings& settings);
Result<NetworkProxyTestResult> test_network_proxy(const std::string& target, const NetworkProxySettings& settings,
                                                  const NetworkProxyTestOptions& options);

}  // namespace mivora

template <>
struct mivora::JsonRecord<mivora::NetworkProxyTestResult> {
    static constexpr std::string_view name = "NetworkProxyTestResult";
    static constexpr auto fields = std::make_tuple(
        field("target", &NetworkProxyTestResult::target), field("url", &NetworkProxyTestResult::url),
        field("success", &NetworkProxyTestResult::success), field("statusCode", &NetworkProxyTestResult::status_code),
        field("latencyMs", &NetworkProxyTestResult::latency_ms), field("route", &NetworkProxyTestResult::route),
        field("proxyUrl", &NetworkProxyTestResult::proxy_url), field("errorKind", &NetworkProxyTestResult::error_kind),
        field("error", &NetworkProxyTestResult::error));
};
