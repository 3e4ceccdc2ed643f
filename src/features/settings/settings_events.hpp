#pragma once
// The events that announce a stored change of the persistent settings to every window. Each
// carries the settings revision of the save that sent it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/settings/persistent_settings.hpp"
#include "core/json_codec.hpp"
#include "host/app.hpp"

namespace mivora {

inline constexpr std::string_view kPersistentSettingsUpdatedEvent = "persistent-settings-updated";
inline constexpr std::string_view kPersistentThemeUpdatedEvent = "persistent-theme-updated";
inline constexpr std::string_view kPersistentNetworkProxyUpdatedEvent = "persistent-network-proxy-updated";
inline constexpr std::string_view kPersistentShortcutsUpdatedEvent = "persistent-shortcuts-updated";

struct PersistentSettingsUpdate {
    std::uint64_t revision = 0;
    // The stored record's interface form without lastProjectPath, explorerContextMenuEnabled and
    // terminalQuickCommands; only the changed members when the save named them. Written with the
    // members in ascending order of name, their values as in the interface form.
    std::map<std::string, json> settings;
};

struct PersistentThemeUpdate {
    std::uint64_t revision = 0;
    std::string light_theme;
    std::string dark_theme;
    std::string theme_category;
};

struct PersistentNetworkProxyUpdate {
    std::uint64_t revision = 0;
    std::string network_proxy_mode;
    std::string network_custom_proxy_url;
    std::string network_no_proxy;
};

struct PersistentShortcutsUpdate {
    std::uint64_t revision = 0;
    std::map<std::string, std::string> keyboard_shortcuts;
    std::string voice_shortcut;
};

template <>
struct JsonRecord<PersistentSettingsUpdate> {
    static constexpr std::string_view name = "PersistentSettingsUpdate";
    static constexpr auto fields = std::make_tuple(field("revision", &PersistentSettingsUpdate::revision),
                                                   field("settings", &PersistentSettingsUpdate::settings));
};

template <>
struct JsonRecord<PersistentThemeUpdate> {
    static constexpr std::string_view name = "PersistentThemeUpdate";
    static constexpr auto fields = std::make_tuple(field("revision", &PersistentThemeUpdate::revision),
                                                   field("lightTheme", &PersistentThemeUpdate::light_theme),
                                                   field("darkTheme", &PersistentThemeUpdate::dark_theme),
                                                   field("themeCategory", &PersistentThemeUpdate::theme_category));
};

template <>
struct JsonRecord<PersistentNetworkProxyUpdate> {
    static constexpr std::string_view name = "PersistentNetworkProxyUpdate";
    static constexpr auto fields =
        std::make_tuple(field("revision", &PersistentNetworkProxyUpdate::revision),
                        field("networkProxyMode", &PersistentNetworkProxyUpdate::network_proxy_mode),
                        field("networkCustomProxyUrl", &PersistentNetworkProxyUpdate::network_custom_proxy_url),
                        field("networkNoProxy", &PersistentNetworkProxyUpdate::network_no_proxy));
};

template <>
struct JsonRecord<PersistentShortcutsUpdate> {
    static constexpr std::string_view name = "PersistentShortcutsUpdate";
    static constexpr auto fields =
        std::make_tuple(field("revision", &PersistentShortcutsUpdate::revision),
                        field("keyboardShortcuts", &PersistentShortcutsUpdate::keyboard_shortcuts),
                        field("voiceShortcut", &PersistentShortcutsUpdate::voice_shortcut));
};

// The `settings` member of "persistent-settings-updated" for a stored record.
std::map<std::string, json> persistent_settings_update_members(
    const PersistentSettingsRecord& stored, const std::optional<std::vector<std::string>>& changed_fields);

// Sends the four events (and relabels the tray between the first and the second when the tray's
// menu is registered) for a record just stored under `revision`. Emit failures are ignored.
void publish_persistent_settings(host::App& app, const PersistentSettingsRecord& stored, std::uint64_t revision,
                                 const std::optional<std::vector<std::string>>& changed_fields);

}  // namespace mivora
