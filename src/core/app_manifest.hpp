#pragma once
// The application's identity, compiled in: name, version and identifier, the pages' base security
// policy, the updater's feed and key, and the package information. It never changes; no file
// overrides it.
#include <array>
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace mivora {

// The pages' base policy. "{bridge}" stands for the bridge's WebSocket origins, which are known only
// once its port is bound. Images may come from https and from data and blob addresses; scripts only
// from the application's own origin (WebAssembly may be compiled, script text never evaluated).
// Style attributes stay allowed: once a page's style elements carry a nonce, browsers ignore
// 'unsafe-inline' in "style-src", and the terminal renderer styles its cells through attributes.
inline constexpr std::string_view kAppContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob: https:; style-src 'unsafe-inline' 'self'; "
    "style-src-attr 'unsafe-inline'; "
    "script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:; connect-src 'self' {bridge} https:; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'";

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
    .content_security_policy = kAppContentSecurityPolicy,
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

// A plug-in's configuration by name, as JSON: "updater" gives {"endpoints", "pubkey", "windows"};
// absent for any other name.
std::optional<json> manifest_plugin_config(std::string_view plugin);

}  // namespace mivora
