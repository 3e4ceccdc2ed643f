#pragma once
// What the voice services' HTTP calls share: the HTTP client built with the stored proxy, and the
// standard reason phrase of a status code.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/http_client.hpp"
#include "core/result.hpp"
#include "network/network_proxy.hpp"

namespace mivora::voice {

// A client with `timeout` for each request and the proxy applied. A proxy the builder refuses gives
// its own text; a client that cannot be built gives `build_failure` with "{}" replaced by the cause.
Result<http::HttpClient> build_voice_http_client(const ResolvedNetworkProxy& proxy, std::chrono::milliseconds timeout,
                                                 const std::string& build_failure);

// "404 Not Found"; a code without a standard phrase gives "<unknown status code>" after the number.
std::string status_with_reason(std::uint16_t status);

}  // namespace mivora::voice
