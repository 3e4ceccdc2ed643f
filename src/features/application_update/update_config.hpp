#pragma once
// The updater's part of the built-in application configuration, read from the application manifest
// (the one place these release values live).
#include <optional>
#include <string_view>

#include "core/app_manifest.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"

namespace mivora {

// Where installers of one version can be downloaded: the repository's release downloads and the
// former download host.
struct UpdateDownloadLocations {
    std::string_view code_hosting_repository = kCodeHostingRepository;  // in front of "/releases"
    std::string_view former_download_host = kFormerDownloadHost;
};

// A plug-in's configuration by name from the built-in configuration; absent when it has none. The
// updater's endpoints are the test override's "updater" addresses when it names any.
inline std::optional<json> builtin_plugin_config(std::string_view plugin) {
    auto config = manifest_plugin_config(plugin);
    if (config && plugin == "updater") {
        if (auto endpoints = http::outside_addresses("updater"); !endpoints.empty()) (*config)["endpoints"] = endpoints;
    }
    return config;
}

}  // namespace mivora
