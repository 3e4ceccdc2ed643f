#pragma once
#include "network/network_proxy.hpp"
#include "features/network_proxy/proxy_probe.hpp"
#include "ipc/command_table.hpp"

namespace mivora {

// The command form of the resolver: the record with its addresses masked for display.
Result<ResolvedNetworkProxy> resolve_network_proxy_settings_for_display(const NetworkProxySettings& settings);
Result<ResolvedNetworkProxy> resolve_network_proxy_settings_for_display(const NetworkProxySettings& settings,
                                                                        const SystemProxyReader& system_proxy);

// "resolve_network_proxy_settings" and "test_network_proxy".
void register_network_proxy_commands(ipc::CommandTable& table);

}  // namespace mivora
