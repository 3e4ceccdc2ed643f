/*
 * Registers two asynchronous IPC commands: one resolves the form's proxy settings for display, and
 * one runs the connectivity test. The display resolver runs the shared resolver and then masks the
 * credentials in both proxy addresses.
 */
#include "features/network_proxy/network_proxy_commands.hpp"

namespace mivora {

Result<ResolvedNetworkProxy> resolve_network_proxy_settings_for_display(const NetworkProxySettings& settings) {
    // This form reads the desktop proxy through the platform layer. The other overload accepts a
    // reader, so it can be called without the desktop.
    return resolve_network_proxy_settings_for_display(settings, [] { return platform::read_system_proxy(); });
}

Result<ResolvedNetworkProxy> resolve_network_proxy_settings_for_display(const NetworkProxySettings& settings,
                                                                        const SystemProxyReader& system_proxy) {
    auto resolved = resolve_network_proxy_settings(settings, system_proxy);
    if (!resolved) return fail(resolved.error());
    // Both proxy addresses have their credentials masked before the record leaves the process.
    // Resolution itself works with the unmasked values.
    resolved->http_proxy = mask_proxy_credentials(resolved->http_proxy);
    resolved->https_proxy = mask_proxy_credentials(resolved->https_proxy);
    return resolved;
}

void register_network_proxy_commands(ipc::CommandTable& t) {
    using namespace ipc;
    // The system mode runs `gsettings` (up to three seconds).
    t.async("resolve_network_proxy_settings",
            [](NetworkProxySettings settings) { return resolve_network_proxy_settings_for_display(settings); },
            arg<NetworkProxySettings>("settings"));
    // The target name and the settings come from the caller. An unknown name is rejected inside
    // test_network_proxy.
    t.async("test_network_proxy",
            [](std::string target, NetworkProxySettings settings) { return test_network_proxy(target, settings); },
            arg<std::string>("target"), arg<NetworkProxySettings>("settings"));
}

}  // namespace mivora
