/*
 * Tests the application configuration built from the manifest: the single window's settings, the
 * bridge port, the content security policy, the updater's plugin settings, package data and the
 * default window icon. BridgePortVariable sets or clears the port variable for one scope and
 * restores it afterwards, so one test's value does not leak into the next. base64_decode wraps
 * OpenSSL's block decoder so the updater key can be taken apart and checked.
 */
#include "app/app_config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <regex>

#include "host/asset_server.hpp"
#include "host/capabilities.hpp"

namespace mivora {
namespace {

std::string base64_decode(std::string_view text) {
    // Sized for whole four-character groups with a few bytes of slack.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    std::size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
    // EVP_DecodeBlock counts the zero bytes that padding produces, so one byte is cut per trailing
    // '='; a negative result means invalid input and yields an empty string.
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// Runs with MIVORA_BRIDGE_PORT set (or unset) and puts the old value back.
class BridgePortVariable {
public:
    // The old value is saved before any change; a null value unsets the variable.
    explicit BridgePortVariable(const char* value) {
        if (const char* old = std::getenv("MIVORA_BRIDGE_PORT")) old_ = old;
        if (value)
            ::setenv("MIVORA_BRIDGE_PORT", value, 1);
        else
            ::unsetenv("MIVORA_BRIDGE_PORT");
    }
    ~BridgePortVariable() {
        if (old_)
            ::setenv("MIVORA_BRIDGE_PORT", old_->c_str(), 1);
        else
            ::unsetenv("MIVORA_BRIDGE_PORT");
    }

private:
    std::optional<std::string> old_;
};

TEST(AppConfig, TheShellGetsTheManifestsIdentityAndItsOneWindow) {
    // Port "0" is taken as given, so bridge_port is expected to be 0.
    BridgePortVariable port("0");
    auto config = build_app_config(false);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->product_name, "Mivora");
    EXPECT_EQ(config->version, "1.8.38");
    EXPECT_EQ(config->identifier, "com.mivora.desktop");
    EXPECT_EQ(config->bridge_port, 0);

    ASSERT_EQ(config->windows.size(), 1u);
    const host::WindowConfig& main = config->windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.page, "index.html");
    EXPECT_EQ(main.title, "Mivora");
    EXPECT_EQ(main.width, 1024);
    EXPECT_EQ(main.height, 700);
    EXPECT_EQ(main.min_width, 800);
    EXPECT_EQ(main.min_height, 600);
    EXPECT_TRUE(main.center);
    EXPECT_FALSE(main.decorations) << "the interface draws its own title bar";
    EXPECT_TRUE(main.shadow);
    EXPECT_TRUE(main.resizable && main.maximizable && main.minimizable && main.closable);
    EXPECT_TRUE(main.visible && main.focused && main.focusable);
    EXPECT_FALSE(main.fullscreen || main.maximized || main.transparent);
    EXPECT_FALSE(main.always_on_top || main.always_on_bottom || main.skip_taskbar || main.content_protected);
    EXPECT_TRUE(main.file_drops);
    EXPECT_FALSE(main.zoom_hotkeys);

    ASSERT_TRUE(config->content_security_policy);
    EXPECT_EQ(*config->content_security_policy, kApplicationManifest.content_security_policy);
    ASSERT_TRUE(config->access_control);
    // The access rules allow dragging the main window but not resizing it.
    EXPECT_TRUE(config->access_control->check("plugin:window|start_dragging", "main"));
    EXPECT_FALSE(config->access_control->check("plugin:window|set_size", "main"));
}

TEST(AppConfig, TheBridgePortComesFromTheEnvironmentOrTheUser) {
    {
        BridgePortVariable port("43210");
        EXPECT_EQ(build_app_config(false)->bridge_port, 43210);
    }
    {
        // With no variable the port is picked in the range [41000, 42000).
        BridgePortVariable port(nullptr);
        auto config = build_app_config(false);
        ASSERT_TRUE(config);
        EXPECT_GE(config->bridge_port, 41000);
        EXPECT_LT(config->bridge_port, 42000);
    }
    // Letters, a value above 65535, a negative number and a trailing suffix are all rejected, and
    // the error quotes the raw text.
    for (const char* bad : {"abc", "65536", "-1", "80x"}) {
        BridgePortVariable port(bad);
        auto config = build_app_config(false);
        ASSERT_FALSE(config) << bad;
        EXPECT_EQ(config.error(), std::string("MIVORA_BRIDGE_PORT is not a port number: ") + bad);
    }
}

TEST(AppConfig, ThePolicyAdmitsOwnScriptsAndWebAssemblyButNoScriptText) {
    auto policy = host::parse_content_security_policy(kApplicationManifest.content_security_policy);
    ASSERT_GE(policy.size(), 6u);
    const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
        {"default-src", {"'self'"}},
        {"img-src", {"'self'", "data:", "blob:", "https:"}},
        {"style-src", {"'unsafe-inline'", "'self'"}},
        {"style-src-attr", {"'unsafe-inline'"}},
        {"script-src", {"'self'", "'wasm-unsafe-eval'"}},
        {"worker-src", {"'self'", "blob:"}},
        {"connect-src", {"'self'", "{bridge}", "https:"}},
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(policy[i].name, want[i].first);
        EXPECT_EQ(policy[i].sources, want[i].second) << want[i].first;
    }
    // The text is in the standard form: "; " between directives, one blank between sources.
    EXPECT_EQ(host::content_security_policy_text(policy), kApplicationManifest.content_security_policy);
}

TEST(AppConfig, TheUpdaterTriesTheCodeHostingFeedFirstAndChecksPackagesWithItsKey) {
    auto updater = manifest_plugin_config("updater");
    ASSERT_TRUE(updater);
    // The dump must start with "endpoints", so the order of the stored keys is fixed.
    EXPECT_EQ(updater->dump().substr(0, 13), R"({"endpoints":)");
    ASSERT_EQ((*updater)["endpoints"].size(), 2u);
    EXPECT_EQ((*updater)["endpoints"][0],
              std::string(kCodeHostingRepository) + "/releases/latest/download/latest.json");
    EXPECT_EQ((*updater)["endpoints"][1], "https://" + std::string(kFormerDownloadHost) + "/latest.json");
    EXPECT_EQ((*updater)["windows"], (json{{"installMode", "passive"}}));
    // A plugin with no settings gives nothing, and the name lookup is case-sensitive.
    EXPECT_FALSE(manifest_plugin_config("dialog"));
    EXPECT_FALSE(manifest_plugin_config("Updater"));

    const std::string pubkey = (*updater)["pubkey"];
    ASSERT_EQ(pubkey.size(), 152u);
    const std::string text = base64_decode(pubkey);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, std::regex("untrusted comment: minisign public key: ([0-9A-F]{16})\n([A-Za-z0-9+/=]+)\n")))
        << text;
    // The key line: "Ed", the key id (little-endian), the 32-byte public key.
    const std::string key = base64_decode(m[2].str());
    // 42 bytes: the two signature letters, an 8-byte key id and the 32-byte key.
    ASSERT_EQ(key.size(), 42u);
    EXPECT_EQ(key.substr(0, 2), "Ed");
    std::string id;
    // Bytes 9 down to 2 reversed turn the little-endian id into the upper-case hex of the comment
    // line.
    for (int i = 9; i >= 2; --i) id += fmt::format("{:02X}", static_cast<unsigned char>(key[i]));
    EXPECT_EQ(id, m[1].str());
}

TEST(AppConfig, PackageIconsAndWindowIcon) {
    const auto& m = kApplicationManifest;
    EXPECT_EQ(m.package.name, "Mivora");
    EXPECT_EQ(m.package.version, m.version);
    EXPECT_EQ(m.package.program_name, "mivora");
    EXPECT_TRUE(m.package.authors.empty() && m.package.description.empty());
    EXPECT_EQ(m.frontend_folder, "../dist");
    EXPECT_EQ(m.development_address, "http://127.0.0.1:1420/");
    EXPECT_EQ(m.bundle_icons, (std::array<std::string_view, 5>{"icons/32x32.png", "icons/128x128.png",
                                                               "icons/128x128@2x.png", "icons/icon.icns",
                                                               "icons/icon.ico"}));

    auto icon = default_window_icon();
    // 32 by 32 pixels of four bytes each, 4096 bytes, with alpha in the fourth byte of each pixel.
    ASSERT_EQ(icon.size(), 4096u);
    auto alpha = [&](int x, int y) { return icon[static_cast<std::size_t>(y * 32 + x) * 4 + 3]; };
    // Corners are expected transparent and the centre opaque.
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(31, 31), 0);
    EXPECT_EQ(alpha(16, 16), 255);
}

}  // namespace
}  // namespace mivora
