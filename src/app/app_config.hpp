#pragma once
// The application's built-in configuration, compiled in: its identity, the window "main", the pages'
// security policy and the permissions of their windows, the updater's feed and key, the package
// information and the default window icon. It is built once at start-up, before the shell, and never
// changes; no file overrides it (only the bridge's port may be chosen by MIVORA_BRIDGE_PORT).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/app.hpp"

namespace mivora {

// The updater's configuration: where the release manifests are and the key that every downloaded
// package's signature must verify with.
struct UpdateFeedConfig {
    // Tried in this order: the latest release's "latest.json" in the project's repository on the
    // code-hosting service, then "/latest.json" on the former download host.
    std::array<std::string_view, 2> endpoints;
    // A minisign public key: Base64 of its two-line text (untrusted comment, then the key).
    std::string_view pubkey;
    std::string_view windows_install_mode;
};

struct PackageInfo {
    std::string_view name;
    std::string_view version;
    std::string_view authors;
    std::string_view description;
    std::string_view program_name;
};

struct ApplicationManifest {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view content_security_policy;  // the pages' base policy
    std::string_view frontend_folder;          // the interface's build output, from the back end's sources
    std::string_view development_address;     // development builds only
    std::array<std::string_view, 5> bundle_icons;
    UpdateFeedConfig updater;
    PackageInfo package;
};

// The repository on the code-hosting service and the former download host that the update feed
// and the installers' downloads are found under.
inline constexpr std::string_view kCodeHostingRepository = "https://github.com/mivora-app/mivora";
inline constexpr std::string_view kFormerDownloadHost = "download.bravelin.example";

inline constexpr ApplicationManifest kApplicationManifest{
    .product_name = "Mivora",
    .version = "1.8.38",
    .identifier = "com.mivora.desktop",
    .content_security_policy = shell::kAppContentSecurityPolicy,
    .frontend_folder = "../dist",
    .development_address = "http://127.0.0.1:1420/",
    .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                     "icons/icon.ico"},
    .updater =
        {
            .endpoints = {"https://github.com/mivora-app/mivora/releases/latest/download/latest.json",
                          "https://download.bravelin.example/latest.json"},
            .pubkey = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDBBQzUwRDI5Mzc1OTQzQUEKUldTcVExazNLUTNGQ3Ns"
                      "SlhzNXpNdGJOMUFySFVhSTVKYnd2VzFuV1IwNmVsMTBUVkJWd1BrcXAK",
            .windows_install_mode = "passive",
        },
    .package = {.name = "Mivora", .version = "1.8.38", .authors = "", .description = "", .program_name = "mivora"},
};

// The window that the shell creates at start-up; project windows take its size and minimum size.
shell::WindowConfig main_window_config();

// A plug-in's configuration by name, as JSON: "updater" gives {"endpoints", "pubkey", "windows"};
// absent for any other name.
std::optional<json> manifest_plugin_config(std::string_view plugin);

inline constexpr int kWindowIconSize = 32;
// The icon of every window: 32 x 32 pixels, RGBA with 8 bits a channel, rows top to bottom.
std::span<const std::uint8_t> default_window_icon();

// The shell's configuration from the manifest: identity, the window "main", the pages' policy and the
// resolved permissions, the bridge port. Fails when a built-in value does not parse.
Result<shell::AppConfig> build_app_config(bool headless_requested);

}  // namespace mivora
