/*
 * Builds the host's start-up configuration from the compiled-in manifest: the main window, the
 * content policy, the resolved access control, headless mode and the bridge port. build_app_config
 * checks the built-in values in turn and returns the first failure: both versions, the development
 * address, every updater endpoint and the icon size. The port comes from the environment, or else
 * from the user id. The window icon is drawn in code once and kept for the life of the process.
 */
#include "app/app_config.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "host/desktop_front_end.hpp"

#include "features/application_update/semantic_version.hpp"
#include "host/capabilities.hpp"

namespace mivora {

namespace {

// A port that stays the same across runs keeps the pages' origin (and their browser storage) stable;
// MIVORA_BRIDGE_PORT overrides it, 0 taking any free port.
Result<std::uint16_t> bridge_port_setting() {
    if (const char* value = std::getenv("MIVORA_BRIDGE_PORT"); value && *value) {
        unsigned port = 0;
        auto [end, ec] = std::from_chars(value, value + std::strlen(value), port);
        // from_chars stops at the first non-digit, so the check on *end rejects trailing text such
        // as "80x". A sign, an empty number or a value above 65535 is refused too.
        if (ec != std::errc() || *end != '\0' || port > 65535)
            return fail(fmt::format("MIVORA_BRIDGE_PORT is not a port number: {}", value));
        return static_cast<std::uint16_t>(port);
    }
    // Without the variable each user gets a port from 41000 to 41999; for example, uid 1234 gives
    // 41234.
    return static_cast<std::uint16_t>(41000 + ::getuid() % 1000);
}

// An absolute http or https address with a host.
Unit check_address(std::string_view address) {
    std::string_view rest = address;
    if (rest.starts_with("https://"))
        rest.remove_prefix(8);
    else if (rest.starts_with("http://"))
        rest.remove_prefix(7);
    else
        return fail(fmt::format("not an http address: {}", address));
    // The host ends at the first path, query or fragment character. An empty host, or one
    // containing a space, tab or "@", is refused.
    const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.empty() || host.find_first_of(" \t@") != std::string_view::npos)
        return fail(fmt::format("not an http address: {}", address));
    return {};
}

// The default icon: a rounded square in the product's blue with a white "M".
std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> make_window_icon() {
    std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> pixels{};
    auto segment_distance = [](double px, double py, double ax, double ay, double bx, double by) {
        const double dx = bx - ax, dy = by - ay;
        // t is the point's projection onto the segment, clamped to [0, 1] so that the nearest
        // point stays between the two ends.
        const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
        return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
    };
    for (int y = 0; y < kWindowIconSize; ++y) {
        for (int x = 0; x < kWindowIconSize; ++x) {
            const double cx = x + 0.5, cy = y + 0.5;
            // Distance outside a square of corner radius 7 inset by one pixel.
            const double qx = std::max(std::abs(cx - 16.0) - 8.0, 0.0), qy = std::max(std::abs(cy - 16.0) - 8.0, 0.0);
            const bool inside = std::hypot(qx, qy) <= 7.0;
            // The four segments trace the M: up the left leg, down to the middle at (16, 17.5), up
            // again and down the right leg. Pixels within 1.6 of any segment are white.
            const double stroke = std::min({segment_distance(cx, cy, 9.5, 23.5, 9.5, 9.5),
                                            segment_distance(cx, cy, 9.5, 9.5, 16.0, 17.5),
                                            segment_distance(cx, cy, 16.0, 17.5, 22.5, 9.5),
                                            segment_distance(cx, cy, 22.5, 9.5, 22.5, 23.5)});
            std::uint8_t* p = &pixels[static_cast<std::size_t>(y * kWindowIconSize + x) * 4];
            if (!inside) continue;  // transparent
            if (stroke <= 1.6) {
                p[0] = p[1] = p[2] = 255;
            } else {
                p[0] = 0x3b;
                // The green channel rises by one per row, from 0x6c at the top to 0x8b at row 31,
                // giving a vertical gradient.
                p[1] = static_cast<std::uint8_t>(0x6c + y);
                p[2] = 0xf0;
            }
            p[3] = 255;
        }
    }
    return pixels;
}

}  // namespace

host::WindowConfig main_window_config() {
    host::WindowConfig main;
    main.label = "main";
    main.page = "index.html";
    main.title = std::string(kApplicationManifest.product_name);
    main.width = 1024;
    main.height = 700;
    main.min_width = 800;
    main.min_height = 600;
    main.center = true;
    // The interface draws its own title bar and moves, minimises, maximises and closes the window
    // through the host.
    main.decorations = false;
    main.shadow = true;
    main.resizable = true;
    main.maximizable = true;
    main.minimizable = true;
    main.closable = true;
    main.visible = true;
    main.focused = true;
    main.focusable = true;
    main.fullscreen = false;
    main.maximized = false;
    main.transparent = false;
    main.always_on_top = false;
    main.always_on_bottom = false;
    main.skip_taskbar = false;
    main.content_protected = false;
    main.file_drops = true;
    main.zoom_hotkeys = false;
    return main;
}

std::span<const std::uint8_t> default_window_icon() {
    // A function-local static: it is drawn on the first call and shared by every later call.
    static const auto icon = make_window_icon();
    return icon;
}

Result<host::AppConfig> build_app_config(bool headless_requested) {
    const ApplicationManifest& manifest = kApplicationManifest;
    host::AppConfig config;
    config.product_name = std::string(manifest.product_name);
    config.version = std::string(manifest.version);
    config.identifier = std::string(manifest.identifier);
    // The parsed version is discarded; only whether it parses matters.
    if (auto version = parse_semantic_version(manifest.version); !version)
        return fail_with("the application version does not parse: ", version.error());

    config.windows.push_back(main_window_config());

    // The same policy in every build.
    config.content_security_policy = std::string(manifest.content_security_policy);

    if (auto ok = check_address(manifest.development_address); !ok) return fail(ok.error());
    for (auto endpoint : manifest.updater.endpoints)
        if (auto ok = check_address(endpoint); !ok) return fail(ok.error());

    if (auto version = parse_semantic_version(manifest.package.version); !version)
        return fail_with("the package version does not parse: ", version.error());

    auto access = host::resolve_application_access_control();
    if (!access) return fail(access.error());
    config.access_control = *access;

    // 32 × 32 × 4 = 4096 bytes.
    if (default_window_icon().size() != kWindowIconSize * kWindowIconSize * 4) return fail("the window icon is malformed");

    // The desktop front end draws windows only with a display; without one (or with --headless)
    // every window is served over the bridge alone.
    config.headless = headless_requested || !host::desktop_display_available();
    // An unparsable MIVORA_BRIDGE_PORT fails the whole configuration rather than falling back to
    // the per-user port.
    auto port = bridge_port_setting();
    if (!port) return fail(port.error());
    config.bridge_port = *port;
    return config;
}

}  // namespace mivora
