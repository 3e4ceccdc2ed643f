/*
 * Announces a stored settings record to the windows after a save. The main event carries the
 * revision and the record's interface form, minus members that other code stores and, when the
 * save named changed fields, cut down to those. Three further events always carry the full theme,
 * proxy and shortcut values with the same revision. The tray menu, when that state exists, is
 * shown the stored language between the first and second events. Emit failures are dropped, so a
 * missing listener never fails a save.
 */
#include "features/settings/settings_events.hpp"

#include <algorithm>

#include "features/settings/background_tray_menu.hpp"

namespace mivora {

namespace {

// Members that other code stores on its own; a settings save neither writes nor announces them.
constexpr std::string_view kUnannouncedMembers[] = {"lastProjectPath", "explorerContextMenuEnabled",
                                                    "terminalQuickCommands"};

// A linear scan over the three names.
bool is_unannounced(std::string_view name) {
    return std::find(std::begin(kUnannouncedMembers), std::end(kUnannouncedMembers), name) !=
           std::end(kUnannouncedMembers);
}

// The result of emit is discarded on purpose; publishing has no way to report a failure.
void emit_ignoring_failure(host::App& app, std::string_view event, const json& payload) {
    (void)app.emit(std::string(event), payload);
}

}  // namespace

// Member names come from the interface form, so they are camelCase. The map keeps them in
// ascending key order, not declaration order.
std::map<std::string, json> persistent_settings_update_members(
    const PersistentSettingsRecord& stored, const std::optional<std::vector<std::string>>& changed_fields) {
    std::map<std::string, json> members;
    json all = persistent_settings_to_value(stored);
    for (auto it = all.begin(); it != all.end(); ++it) {
        const std::string& name = it.key();
        if (is_unannounced(name)) continue;
        if (changed_fields && std::find(changed_fields->begin(), changed_fields->end(), name) == changed_fields->end())
            continue;
        // The values are moved out of the local copy, which is not used again.
        members.emplace(name, std::move(it.value()));
    }
    return members;
}

// Only the first event is narrowed by changed_fields; the theme, proxy and shortcut events always
// carry their full current values, even when a save changed none of them.
void publish_persistent_settings(host::App& app, const PersistentSettingsRecord& stored, std::uint64_t revision,
                                 const std::optional<std::vector<std::string>>& changed_fields) {
    emit_ignoring_failure(app, kPersistentSettingsUpdatedEvent,
                          write_json_of(PersistentSettingsUpdate{revision, persistent_settings_update_members(stored, changed_fields)}));
    if (auto tray = app.try_state<BackgroundTrayMenu>()) tray->show_language(stored.language);
    emit_ignoring_failure(app, kPersistentThemeUpdatedEvent,
                          write_json_of(PersistentThemeUpdate{revision, stored.light_theme, stored.dark_theme,
                                                              stored.theme_category}));
    emit_ignoring_failure(app, kPersistentNetworkProxyUpdatedEvent,
                          write_json_of(PersistentNetworkProxyUpdate{revision, stored.network_proxy_mode,
                                                                     stored.network_custom_proxy_url,
                                                                     stored.network_no_proxy}));
    emit_ignoring_failure(app, kPersistentShortcutsUpdatedEvent,
                          write_json_of(PersistentShortcutsUpdate{revision, stored.keyboard_shortcuts,
                                                                  stored.voice_shortcut}));
}

}  // namespace mivora
