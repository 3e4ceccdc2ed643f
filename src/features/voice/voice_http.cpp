/*
 * Builds the HTTP client shared by the voice services and formats status codes for their error
 * texts. The client gets the per-request timeout, a connect timeout capped at 10 s, no redirects,
 * HTTPS only and the stored proxy.
 */
#include "features/voice/voice_http.hpp"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace mivora::voice {

Result<http::HttpClient> build_voice_http_client(const ResolvedNetworkProxy& proxy, std::chrono::milliseconds timeout,
                                                 const std::string& build_failure) {
    auto builder = http::HttpClientBuilder();
    builder.timeout(timeout).connect_timeout(std::min(timeout, std::chrono::milliseconds(10'000))).max_redirects(0);
    builder.protocols("https");
    auto configured = apply_proxy_to_http_client(std::move(builder), proxy);
    if (!configured) return fail(configured.error());
    auto client = configured->build();
    if (!client) return fail(fmt::format(fmt::runtime(build_failure), client.error()));
    return std::move(*client);
}

std::string status_with_reason(std::uint16_t status) {
    namespace bh = boost::beast::http;
    auto known = bh::int_to_status(status);
    // For example, 503 gives "503 Service Unavailable", and 299, which maps to no known status,
    // gives "299 <unknown status code>".
    if (known == bh::status::unknown) return fmt::format("{} <unknown status code>", status);
    return fmt::format("{} {}", status, std::string_view(bh::obsolete_reason(known)));
}

}  // namespace mivora::voice
