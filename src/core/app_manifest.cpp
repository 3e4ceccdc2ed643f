/*
 * Builds a plug-in's JSON configuration from the compiled-in manifest; only "updater" has one,
 * holding its endpoints in their order, its key and the Windows install mode.
 */
#include "core/app_manifest.hpp"

namespace mivora {

std::optional<json> manifest_plugin_config(std::string_view plugin) {
    if (plugin != "updater") return std::nullopt;
    const UpdateFeedConfig& updater = kApplicationManifest.updater;
    json endpoints = json::array();
    for (auto endpoint : updater.endpoints) endpoints.push_back(std::string(endpoint));
    return json{{"endpoints", std::move(endpoints)},
                {"pubkey", std::string(updater.pubkey)},
                {"windows", {{"installMode", std::string(updater.windows_install_mode)}}}};
}

}  // namespace mivora
