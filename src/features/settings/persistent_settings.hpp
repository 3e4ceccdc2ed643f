#pragma once
// The persistent settings of the application: one record that the interface reads and writes as a
// whole. Each field is stored in its own row of app_settings under a dotted key (settings_store.hpp).
//
// JSON forms of the record (one reader, one writer):
//   - reading (the interface's `settings` / `legacySettings`): an object by camelCase names in any
//     order, or an array in declaration order; 18 members are required, the others take their
//     defaults; unknown members are skipped; a repeated member is an error.
//   - writing (the interface form): an object with all 54 members in declaration order, optional
//     fields absent as null, the nested records in member order, maps and JSON values with their
//     members in ascending key order.
// JSON values are held with the members of their objects sorted by name (the reader sorts them), so
// a record read from the interface equals the same record loaded from the database.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json.hpp"
#include "core/json_codec.hpp"
#include "core/result.hpp"

namespace mivora {

std::string default_network_proxy_mode();
std::string default_no_proxy();
std::string default_project_open_behavior();
std::string default_auto();
std::string default_terminal_shell();
std::string default_asr_auth_mode();
std::string default_voice_region();
std::string default_polish_provider();
std::string default_polish_auth_mode();
std::string default_polish_style();
std::string default_commit_message_profile_id();
// The four built-in commit-message profiles, in their fixed order.
json builtin_commit_message_profiles();

struct NotificationSoundMapRecord {
    std::string task_complete = "resolve";
    std::string error = "fault";
    std::string waiting = "query";

    bool operator==(const NotificationSoundMapRecord&) const = default;
};

struct FeishuNotificationEventsRecord {
    bool completed = true;
    bool error = true;
    bool waiting = true;
    bool permission = true;

    bool operator==(const FeishuNotificationEventsRecord&) const = default;
};

// Members in declaration order; the comment names the JSON member and the stored key.
struct PersistentSettingsRecord {
    std::optional<double> auxiliary_dock_width;                           // auxiliaryDockWidth, layout.auxiliaryDockWidth
    std::optional<std::map<std::string, double>> auxiliary_dock_widths;   // auxiliaryDockWidths, layout.auxiliaryDockWidths
    std::string light_theme = "light-glass";                              // lightTheme, theme.lightTheme
    std::string dark_theme = "dark-starry";                               // darkTheme, theme.darkTheme
    std::string theme_category = "dark";                                  // themeCategory, theme.themeCategory
    std::string language = "zh_CN";                                       // language, general.language
    std::string network_proxy_mode = default_network_proxy_mode();        // networkProxyMode, network.proxyMode
    std::string network_custom_proxy_url;                                 // networkCustomProxyUrl, network.customProxyUrl
    std::string network_no_proxy = default_no_proxy();                    // networkNoProxy, network.noProxy
    bool startup_restore_last_project = true;                             // startupRestoreLastProject
    bool explorer_context_menu_enabled = true;                            // explorerContextMenuEnabled
    std::string project_open_behavior = default_project_open_behavior();  // projectOpenBehavior
    std::optional<std::string> last_project_path;                         // lastProjectPath, general.lastProjectPath
    std::int64_t editor_font_size = 14;                                   // editorFontSize, editor.fontSize
    std::int64_t terminal_font_size = 14;                                 // terminalFontSize
    bool terminal_cursor_blink = true;                                    // terminalCursorBlink
    double terminal_line_height = 1.0;                                    // terminalLineHeight
    std::int64_t terminal_scrollback = 5000;                              // terminalScrollback
    std::string terminal_renderer = default_auto();                       // terminalRenderer
    std::string default_terminal_shell = mivora::default_terminal_shell();  // defaultTerminalShell, terminal.defaultShell
    json agent_permission_defaults = json::object();                      // agentPermissionDefaults, agents.permissionDefaults
    bool notification_enabled = true;                                     // notificationEnabled
    bool notification_sound_enabled = true;                               // notificationSoundEnabled
    NotificationSoundMapRecord notification_sound_map;                    // notificationSoundMap
    std::int64_t notification_threshold_ms = 10000;                       // notificationThresholdMs
    bool terminal_completion_notifications_enabled = true;                // terminalCompletionNotificationsEnabled
    std::int64_t terminal_completion_notification_threshold_ms = 30000;   // terminalCompletionNotificationThresholdMs
    json remote_notifications = json::object();                           // remoteNotifications
    bool feishu_notification_enabled = false;                             // feishuNotificationEnabled
    std::int64_t feishu_notification_threshold_ms = 300000;               // feishuNotificationThresholdMs
    FeishuNotificationEventsRecord feishu_notification_events;            // feishuNotificationEvents
    std::string asr_api_key;                                              // asrApiKey, voice.apiKey (protected at rest)
    std::string asr_auth_mode = default_asr_auth_mode();                  // asrAuthMode, voice.authMode
    std::string asr_model = "mimo-v2.5-asr";                              // asrModel
    std::string asr_region = default_voice_region();                      // asrRegion
    std::string asr_language = default_auto();                            // asrLanguage
    bool voice_polish_enabled = true;                                     // voicePolishEnabled
    std::string voice_polish_model;                                       // voicePolishModel
    std::string voice_polish_provider = default_polish_provider();        // voicePolishProvider
    std::string voice_polish_api_key;                                     // voicePolishApiKey, voice.polishApiKey (protected)
    std::string voice_polish_auth_mode = default_polish_auth_mode();      // voicePolishAuthMode
    std::string voice_polish_region = default_voice_region();             // voicePolishRegion
    std::string voice_polish_style = default_polish_style();              // voicePolishStyle
    std::string voice_polish_instructions;                                // voicePolishInstructions
    std::string voice_shortcut = "Ctrl+Shift+V";                          // voiceShortcut
    std::map<std::string, std::string> keyboard_shortcuts;                // keyboardShortcuts, keyboard.shortcuts
    std::string voice_input_target = "system";                            // voiceInputTarget
    bool voice_trigger_visible = true;                                    // voiceTriggerVisible
    json terminal_quick_commands = json::array();                         // terminalQuickCommands, quickCommands.terminalCommands
    std::optional<std::string> default_agent_id;                          // defaultAgentId, agents.defaultAgentId
    json git_commit_message_profiles = builtin_commit_message_profiles();  // gitCommitMessageProfiles
    bool git_auto_fetch = true;                                           // gitAutoFetch
    std::uint32_t git_auto_fetch_interval_minutes = 5;                    // gitAutoFetchIntervalMinutes
    std::string default_git_commit_message_profile_id = default_commit_message_profile_id();

    bool operator==(const PersistentSettingsRecord&) const = default;
};

inline constexpr std::size_t kPersistentSettingsFieldCount = 54;

PersistentSettingsRecord default_persistent_settings();

// The interface form as a JSON value (members in declaration order).
json persistent_settings_to_value(const PersistentSettingsRecord& record);

template <>
struct JsonRecord<NotificationSoundMapRecord> {
    static constexpr std::string_view name = "NotificationSoundMapRecord";
    static constexpr auto fields = std::make_tuple(field("taskComplete", &NotificationSoundMapRecord::task_complete),
                                                   field("error", &NotificationSoundMapRecord::error),
                                                   field("waiting", &NotificationSoundMapRecord::waiting));
};

template <>
struct JsonRecord<FeishuNotificationEventsRecord> {
    static constexpr std::string_view name = "FeishuNotificationEventsRecord";
    static constexpr auto fields = std::make_tuple(field("completed", &FeishuNotificationEventsRecord::completed),
                                                   field("error", &FeishuNotificationEventsRecord::error),
                                                   field("waiting", &FeishuNotificationEventsRecord::waiting),
                                                   field("permission", &FeishuNotificationEventsRecord::permission));
};

// The record's own codec: the reading rules above, and the interface form.
template <>
struct JsonCodec<PersistentSettingsRecord> {
    static Result<PersistentSettingsRecord> read(const json& value);
    static json write(const PersistentSettingsRecord& record) { return persistent_settings_to_value(record); }
};

}  // namespace mivora
