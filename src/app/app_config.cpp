#include "app/app_config.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

namespace mivora {

namespace {

// A port that stays the same across runs keeps the pages' origin (and their browser storage) stable;
// MIVORA_BRIDGE_PORT overrides it, 0 taking any free port.
Result<std::uint16_t> bridge_port_setting() {
    if (const char* value = std::getenv("MIVORA_BRIDGE_PORT"); value && *value) {
        unsigned port = 0;
        auto [end, ec] = std::from_chars(value, value + std::strlen(value), port);
        if (ec != std::errc() || *end != '\0' || port > 65535)
            return fail(fmt::format("MIVORA_BRIDGE_PORT is not a port number: {}", value));
        return static_cast<std::uint16_t>(port);
    }
    return static_cast<std::uint16_t>(41000 + ::getuid() % 1000);
}

}  // namespace

Result<shell::AppConfig> build_app_config(bool headless_requested) {
    shell::AppConfig config;
    config.identifier = "com.mivora.desktop";
    config.product_name = "Mivora";
    // The desktop front end draws windows only with a display; without one every window is served
    // over the bridge alone.
    config.headless = true;
    (void)headless_requested;
    auto port = bridge_port_setting();
    if (!port) return fail(port.error());
    config.bridge_port = *port;

    shell::WindowConfig main;
    main.label = "main";
    main.page = "index.html";
    main.title = "Mivora";
    main.width = 1440;
    main.height = 900;
    main.min_width = 960;
    main.min_height = 640;
    config.windows.push_back(main);
    return config;
}

}  // namespace mivora
