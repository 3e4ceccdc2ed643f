/*
 * Runs the settings page's connectivity test. It looks up the target's address, checks that the
 * address parses and uses HTTP or HTTPS, resolves the proxy settings, and builds an HTTP client
 * with that proxy. It then times a single head-only request. Every failure before the request is
 * returned as an error, while the request's own failure is returned inside the result.
 */
#include "features/network_proxy/proxy_probe.hpp"

#include <algorithm>

#include "core/web_url.hpp"

namespace mivora {

const NetworkTestTargets& default_network_test_targets() {
    // The table is built once, on first use; a function-local static is initialized in a
    // thread-safe way.
    static const NetworkTestTargets targets = {
        {"googleOAuth", "https://oauth2.googleapis.com/token"},
        {"github", "https://api.github.com"},
        {"openai", "https://api.openai.com/v1/models"},
        {"claude", "https://api.anthropic.com/v1/messages"},
        {"gemini", "https://generativelanguage.googleapis.com/v1beta/models"},
        {"glm", "https://open.bigmodel.cn/api/paas/v4"},
        {"qwen", "https://dashscope.aliyuncs.com/api/v1/services/aigc/text-generation/generation"},
    };
    return targets;
}

Result<NetworkProxyTestResult> test_network_proxy(const std::string& target, const NetworkProxySettings& settings) {
    return test_network_proxy(target, settings, NetworkProxyTestOptions{});
}

Result<NetworkProxyTestResult> test_network_proxy(const std::string& target, const NetworkProxySettings& settings,
                                                  const NetworkProxyTestOptions& options) {
    const std::string* address = nullptr;
    // The loop does not stop at the first match, so if a name appears twice, its last address is
    // used.
    for (const auto& [name, url] : options.targets)
        if (name == target) address = &url;
    if (!address) return fail("未知的网络测试目标");

    auto parsed = parse_web_url(*address);
    if (!parsed) return fail("测试地址无效: " + parsed.error());
    if (parsed->scheme != "http" && parsed->scheme != "https") return fail("测试地址必须使用 HTTP 或 HTTPS");

    // An empty reader leaves the choice to the resolver's own default, which is the desktop's
    // settings.
    auto resolved = options.system_proxy ? resolve_network_proxy_settings(settings, options.system_proxy)
                                         : resolve_network_proxy_settings(settings);
    if (!resolved) return fail(resolved.error());

    NetworkProxyTestResult result;
    result.target = target;
    result.url = parsed->serialize();
    // The HTTPS proxy is reported when there is one, otherwise the HTTP proxy. The route is
    // "direct" only when neither is set.
    result.proxy_url = mask_proxy_credentials(resolved->https_proxy ? resolved->https_proxy : resolved->http_proxy);
    result.route = result.proxy_url ? "proxy" : "direct";

    http::HttpClientBuilder builder;
    builder.timeout(options.timeout).connect_timeout(options.timeout).max_redirects(options.max_redirects)
        .user_agent(std::string(kNetworkTestUserAgent));
    if (!options.ca_file.empty()) builder.ca_file(options.ca_file);
    auto configured = apply_proxy_to_http_client(std::move(builder), *resolved);
    if (!configured) return fail(configured.error());
    auto client = configured->build();
    if (!client) return fail("创建网络测试客户端失败: " + client.error());

    const auto started = std::chrono::steady_clock::now();
    http::HttpRequest request;
    request.url = result.url;
    request.head_only = true;  // the body is never read
    auto outcome = client->send(request);
    // On success, the time runs until the response head arrived; on failure, until send returned.
    // A negative duration is clamped to 0.
    const auto ended = outcome ? outcome->head_at : std::chrono::steady_clock::now();
    result.latency_ms = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(ended - started).count()));

    // Any response counts as success, and its status is reported whatever its value; only a failed
    // send sets success to false.
    if (outcome) {
        result.success = true;
        result.status_code = outcome->status;
    } else {
        result.success = false;
        // A failed send may still carry a status, for example after too many redirects. The error
        // kind is passed on as its name.
        result.status_code = outcome.error().status;
        result.error_kind = std::string(http::error_kind_name(outcome.error().kind));
        result.error = outcome.error().message;
    }
    return result;
}

}  // namespace mivora
