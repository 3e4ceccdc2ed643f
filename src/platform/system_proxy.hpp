#pragma once
// The desktop's proxy configuration: GNOME's proxy settings (GSettings schema
// "org.gnome.system.proxy", read through the `gsettings` tool) when the desktop has them, else the
// proxy variables of our own environment. Nothing is cached; every call reads afresh.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivora::platform {

// The system proxy in the shape the resolver works with: a switch for a manual proxy, an
// automatic-configuration (PAC) address, and the manual server text, either one address for every
// scheme or "http=host:port;https=host:port" pieces.
struct SystemProxySnapshot {
    bool readable = true;                        // false: the settings exist but could not be read
    bool manual_enabled = false;                 // a manual proxy is switched on
    std::optional<std::string> auto_config_url;  // the PAC address as stored, when there is one
    std::optional<std::string> server;           // the manual server text; absent when unreadable
};

struct SystemProxyProbe {
    // The `gsettings` program; empty: looked up on PATH (absolute entries only).
    std::string gsettings_program;
    // The environment `gsettings` runs with, as KEY=VALUE; absent: ours.
    std::optional<std::vector<std::string>> gsettings_environment;
    // Reads one of our environment variables; empty: getenv.
    std::function<std::optional<std::string>(const std::string&)> getenv;
    // How long `gsettings` may take.
    std::chrono::milliseconds limit{3000};
};

SystemProxySnapshot read_system_proxy();
SystemProxySnapshot read_system_proxy(const SystemProxyProbe& probe);

// The output of `gsettings list-recursively org.gnome.system.proxy`; absent when it lacks the
// proxy mode or cannot be read.
std::optional<SystemProxySnapshot> snapshot_from_gsettings_listing(std::string_view listing);

// From http_proxy, https_proxy and all_proxy (small letters first, then capitals).
SystemProxySnapshot snapshot_from_environment(
    const std::function<std::optional<std::string>(const std::string&)>& getenv);

}  // namespace mivora::platform
