#pragma once
// Answers the page requests of the bridge from the embedded web interface.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/embedded_assets.hpp"

namespace mivora::shell {

struct AssetResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

class AssetServer {
public:
    AssetServer(std::span<const EmbeddedAsset> assets, std::uint16_t port);

    // `target` is the request target ("/index.html?x=1"); `accepts_gzip` from Accept-Encoding.
    AssetResponse serve(std::string_view target, bool accepts_gzip) const;

    const EmbeddedAsset* find(std::string_view path) const;

private:
    std::span<const EmbeddedAsset> assets_;
    std::string security_policy_;
};

// Inflates a gzip member; empty on corrupt input.
std::string gunzip(const unsigned char* data, std::size_t size, std::size_t size_hint);

}  // namespace mivora::shell
