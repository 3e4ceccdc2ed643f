#pragma once
// The host's configuration built from the application's manifest (core/app_manifest.hpp): the window
// "main", the permissions of the pages' windows, plug-in configurations and the default window
// icon. It is built once at start-up, before the host, and never changes; no file overrides it
// (only the bridge's port may be chosen by MIVORA_BRIDGE_PORT).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/app_manifest.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "host/app.hpp"

namespace mivora {

// The window that the host creates at start-up; project windows take its size and minimum size.
host::WindowConfig main_window_config();

inline constexpr int kWindowIconSize = 32;
// The icon of every window: 32 x 32 pixels, RGBA with 8 bits a channel, rows top to bottom.
std::span<const std::uint8_t> default_window_icon();

// The host's configuration from the manifest: identity, the window "main", the pages' policy and the
// resolved permissions, the bridge port. Fails when a built-in value does not parse.
Result<host::AppConfig> build_app_config(bool headless_requested);

}  // namespace mivora
