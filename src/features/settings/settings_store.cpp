/*
 * Moves the persistent settings record between the app_settings table and memory, one row per key.
 * A load starts from the defaults and reads every key under one hold of the Database lock and one
 * read snapshot. A damaged row keeps its default and is reported once. Credentials are opened, and
 * a missing speech auth mode is derived, only after the lock is released. A save protects both
 * credentials first, then writes every row in one transaction under one lock hold. Initialization
 * tests for an empty table and seeds it under the same hold, then loads through the ordinary path.
 */
#include "features/settings/settings_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "core/utf8_text.hpp"
#include "database/settings_access.hpp"
#include "database/statement.hpp"
#include "database/transaction.hpp"
#include "platform/data_protection.hpp"

namespace mivora {

namespace {

using Record = PersistentSettingsRecord;
using DockWidths = std::map<std::string, double>;
using Shortcuts = std::map<std::string, std::string>;

// Bounds for the single dock width and for each per-panel width: a stored 1000 becomes 880 and 100
// becomes 220, on write and in sanitize_auxiliary_dock_widths.
constexpr double kMinDockWidth = 220.0;
constexpr double kMaxDockWidth = 880.0;
// The only panel names sanitize_auxiliary_dock_widths keeps; any other name is dropped.
constexpr std::array<std::string_view, 5> kDockPanels = {"task-monitor", "file", "review", "terminal", "task"};
// Token-plan keys of the speech service start with this (after trimming and lower-casing).
constexpr std::array<std::string_view, 1> kTokenPlanKeyPrefixes = {"tp-"};

// Applied both when writing and after reading, so the interval stays in 1..60 either way: 0
// becomes 1 and 90 becomes 60.
std::uint32_t clamp_fetch_interval(std::uint32_t minutes) { return std::clamp<std::uint32_t>(minutes, 1, 60); }

// ---- loading -------------------------------------------------------------------------------------

// One line per stored value, not one per load: settings are loaded often.
void report_once(std::string_view key, std::string_view fingerprint, const std::string& line) {
    // The mutex guards the static set, so concurrent loads on different threads neither race on it
    // nor print twice.
    static std::mutex mutex;
    static std::set<std::pair<std::string, std::size_t>> reported;
    std::lock_guard lock(mutex);
    // Keyed by the key plus a hash of the fingerprint. The same key with a different fingerprint
    // reports again, and a repeat of a seen pair prints nothing.
    if (!reported.emplace(std::string(key), std::hash<std::string_view>{}(fingerprint)).second) return;
    std::fprintf(stderr, "%s\n", line.c_str());
}

// The fingerprint is the stored protected text, so a newly stored value is reported again. The
// printed line names only the key and the cause, never the stored text.
void report_unreadable_credential(std::string_view key, std::string_view stored, std::string_view cause) {
    report_once(key, stored,
                fmt::format("Stored setting {} cannot be unprotected ({}); it reads as empty until it is saved again",
                            key, cause));
}

// The two rows whose values are protected on write and opened on load.
bool is_credential_key(std::string_view key) { return key == kAsrApiKeySetting || key == kVoicePolishApiKeySetting; }

// A damaged row reads as its default; the cause is left out for a credential, whose parser message
// could quote a piece of it.
void report_damaged_row(std::string_view key, const std::string& cause) {
    // Here the fingerprint is the parser's cause text rather than the stored value.
    report_once(key, cause,
                is_credential_key(key)
                    ? fmt::format("Stored setting {} does not read; it counts as its default until it is saved again", key)
                    : fmt::format("Stored setting {} does not read ({}); it counts as its default until it is saved again",
                                  key, cause));
}

// The general case assigns the read value. This also fills an optional target from a plain T, as
// with the dock width or the credential locals.
template <class V, class Target>
void take(V&& value, Target& target) {
    target = std::forward<V>(value);
}

// A stored null of an optional text keeps the field's default, as a missing row does.
template <class V>
void take(std::optional<V>&& value, std::optional<V>& target) {
    // Chosen when the read type is itself optional. An empty value, which is a stored null, leaves
    // the target untouched.
    if (value) target = std::move(value);
}

// Reads `key` as a T into `target`: a missing row keeps the default, and so does a row whose value
// does not read (with one line naming the key); only a failing statement fails the load.
template <class T, class Target>
Unit read_into(sqlite3* c, std::string_view key, Target& target) {
    // There are three outcomes: an error, no row (an empty optional), or a value. Only an error
    // whose value is not marked damaged stops the load.
    auto read = read_setting_detailed<T>(c, key);
    if (!read) {
        // A statement-level failure propagates the error text as the whole load's failure.
        if (!read.error().damaged_value) return fail(std::move(read.error().text));
        // A damaged value is logged and treated like a missing row, so the field keeps whatever it
        // held.
        report_damaged_row(key, read.error().text);
        return {};
    }
    // A missing row leaves the target as it was, normally the default.
    if (*read) take(std::move(**read), target);
    return {};
}

// The clear text of a credential row: a protected value opened with this user's key, or a plain
// value (as older versions stored it) taken unchanged.
std::string reveal_credential(std::string_view key, const std::string& stored) {
    // Text that is not in protected form is returned as stored, with no key needed.
    if (!platform::is_protected_value(stored)) return stored;
    auto clear = platform::DataProtection::shared()->unprotect(stored, key);
    if (clear) return std::move(*clear);
    // An unopenable value yields an empty credential rather than failing the load.
    report_unreadable_credential(key, stored, clear.error());
    return {};
}

// ---- storing -------------------------------------------------------------------------------------

struct StoredCredentials {
    // Holds the text as it will be stored: protected, or empty when the clear key is empty.
    std::string asr_api_key;
    std::string voice_polish_api_key;
};

// The text stored for a credential. An empty credential holds nothing worth protecting and is
// stored as it is, so that a user without keys never needs a protection key.
Result<std::string> protect_credential(std::string_view key, const std::string& clear) {
    // An empty clear value is stored as an empty string without calling the protection service.
    if (clear.empty()) return std::string();
    auto sealed = platform::DataProtection::shared()->protect(clear, key);
    // The key name goes into the message, but the clear value does not.
    if (!sealed) return fail(fmt::format("序列化设置 {} 失败: {}", key, sealed.error()));
    return sealed;
}

Result<StoredCredentials> protect_credentials(const Record& record) {
    // The speech key is protected first; if it fails, the polish key is never attempted and that
    // failure is the answer.
    auto asr = protect_credential(kAsrApiKeySetting, record.asr_api_key);
    if (!asr) return fail(std::move(asr.error()));
    auto polish = protect_credential(kVoicePolishApiKeySetting, record.voice_polish_api_key);
    if (!polish) return fail(std::move(polish.error()));
    return StoredCredentials{std::move(*asr), std::move(*polish)};
}

// Holds the values written to the three notification.feishu rows after remoteNotifications is
// merged over the record's own fields.
struct FeishuRows {
    bool enabled;
    std::int64_t threshold_ms;
    FeishuNotificationEventsRecord events;
};

// The three Feishu rows: the "feishu" member of remoteNotifications, where it says something, over
// the record's own fields.
FeishuRows feishu_rows(const Record& record) {
    // Starts from the record's own fields; each later check may replace one of them.
    FeishuRows rows{record.feishu_notification_enabled, record.feishu_notification_threshold_ms,
                    record.feishu_notification_events};
    const json& remote = record.remote_notifications;
    // A remoteNotifications that is not an object, or has no object "feishu", leaves the record's
    // fields as they are.
    if (!remote.is_object()) return rows;
    auto feishu = remote.find("feishu");
    if (feishu == remote.end() || !feishu->is_object()) return rows;
    // Only a JSON boolean replaces the enabled flag; a string "true" is ignored.
    if (auto it = feishu->find("enabled"); it != feishu->end() && it->is_boolean()) rows.enabled = it->get<bool>();
    if (auto it = feishu->find("thresholdMs"); it != feishu->end()) {
        // An unsigned value above the int64 range is ignored, keeping the record's threshold. For
        // example, 2^63 fails the check and is not taken.
        if (it->is_number_unsigned()) {
            const auto v = it->get<std::uint64_t>();
            if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                rows.threshold_ms = static_cast<std::int64_t>(v);
        } else if (it->is_number_integer()) {
            // A negative signed value such as -5 is ignored. A floating value like 1.5 matches
            // neither branch and is ignored too.
            const auto v = it->get<std::int64_t>();
            if (v >= 0) rows.threshold_ms = v;
        }
    }
    if (auto events = feishu->find("events"); events != feishu->end() && events->is_object()) {
        // Each event flag is replaced only when present as a boolean, so a partial events object
        // changes only the flags it names.
        auto take = [&](const char* name, bool& flag) {
            if (auto it = events->find(name); it != events->end() && it->is_boolean()) flag = it->get<bool>();
        };
        take("completed", rows.events.completed);
        take("error", rows.events.error);
        take("waiting", rows.events.waiting);
        take("permission", rows.events.permission);
    }
    return rows;
}

// An absent value is stored as JSON null, which the loader's optional take reads back as "keep the
// default".
json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// Every row in its fixed order; the caller holds the Database lock.
Unit write_rows(sqlite3* c, const Record& r, const StoredCredentials& credentials, bool write_last_project_path,
                bool write_explorer_context_menu, bool write_quick_commands) {
    // Each writer does nothing once a row has failed, so the first failure is the answer.
    Unit status;
    // Each writer checks status first, so once one row fails, every later call in this function
    // becomes a no-op.
    auto text = [&](std::string_view key, const std::string& v) {
        if (status) status = write_setting(c, key, v);
    };
    auto boolean = [&](std::string_view key, bool v) {
        if (status) status = write_bool_setting(c, key, v);
    };
    auto integer = [&](std::string_view key, std::int64_t v) {
        if (status) status = write_integer_setting(c, key, v);
    };
    auto number = [&](std::string_view key, double v) {
        if (status) status = write_float_setting(c, key, v);
    };
    auto value = [&](std::string_view key, const json& v) {
        if (status) status = write_json_setting(c, key, v);
    };
    // Computed before any row is written, so the three Feishu rows reflect remoteNotifications
    // merged over the record's own fields.
    const FeishuRows feishu = feishu_rows(r);

    text("theme.lightTheme", r.light_theme);
    text("theme.darkTheme", r.dark_theme);
    text("theme.themeCategory", r.theme_category);
    text("general.language", r.language);
    text("network.proxyMode", r.network_proxy_mode);
    text("network.customProxyUrl", r.network_custom_proxy_url);
    text("network.noProxy", r.network_no_proxy);
    boolean("general.startupRestoreLastProject", r.startup_restore_last_project);
    // When a switch is off, the row is not written and the value already stored stays as it was.
    if (write_explorer_context_menu) boolean("general.explorerContextMenuEnabled", r.explorer_context_menu_enabled);
    text("general.projectOpenBehavior", r.project_open_behavior);
    if (write_last_project_path) value("general.lastProjectPath", optional_text(r.last_project_path));
    integer("editor.fontSize", r.editor_font_size);
    // Written only when present and finite, and clamped into 220..880. Otherwise the previously
    // stored row stays.
    if (r.auxiliary_dock_width && std::isfinite(*r.auxiliary_dock_width)) {
        number("layout.auxiliaryDockWidth", std::clamp(*r.auxiliary_dock_width, kMinDockWidth, kMaxDockWidth));
    }
    // Stored after sanitizing, so unknown panels and non-finite widths never reach the table.
    if (r.auxiliary_dock_widths)
        value("layout.auxiliaryDockWidths", write_json_of(sanitize_auxiliary_dock_widths(*r.auxiliary_dock_widths)));
    integer("terminal.fontSize", r.terminal_font_size);
    boolean("terminal.cursorBlink", r.terminal_cursor_blink);
    number("terminal.lineHeight", r.terminal_line_height);
    integer("terminal.scrollback", r.terminal_scrollback);
    text("terminal.renderer", r.terminal_renderer);
    text("terminal.defaultShell", r.default_terminal_shell);
    value("agents.permissionDefaults", r.agent_permission_defaults);
    boolean("notification.enabled", r.notification_enabled);
    boolean("notification.soundEnabled", r.notification_sound_enabled);
    value("notification.soundMap", write_json_of(r.notification_sound_map));
    integer("notification.thresholdMs", r.notification_threshold_ms);
    boolean("terminal.completionNotificationsEnabled", r.terminal_completion_notifications_enabled);
    integer("terminal.completionNotificationThresholdMs", r.terminal_completion_notification_threshold_ms);
    value("notification.remoteNotifications", r.remote_notifications);
    // The three Feishu rows take the merged values, not the record's raw Feishu fields.
    boolean("notification.feishu.enabled", feishu.enabled);
    integer("notification.feishu.thresholdMs", feishu.threshold_ms);
    value("notification.feishu.events", write_json_of(feishu.events));
    // The credential rows receive the protected text from protect_credentials, never the record's
    // clear key.
    text(kAsrApiKeySetting, credentials.asr_api_key);
    text("voice.authMode", r.asr_auth_mode);
    text("voice.model", r.asr_model);
    text("voice.region", r.asr_region);
    text("voice.language", r.asr_language);
    boolean("voice.polishEnabled", r.voice_polish_enabled);
    text("voice.polishModel", r.voice_polish_model);
    text("voice.polishProvider", r.voice_polish_provider);
    text(kVoicePolishApiKeySetting, credentials.voice_polish_api_key);
    text("voice.polishAuthMode", r.voice_polish_auth_mode);
    text("voice.polishRegion", r.voice_polish_region);
    text("voice.polishStyle", r.voice_polish_style);
    text("voice.polishInstructions", r.voice_polish_instructions);
    text("voice.shortcut", r.voice_shortcut);
    value("keyboard.shortcuts", write_json_of(r.keyboard_shortcuts));
    text("voice.inputTarget", r.voice_input_target);
    boolean("voice.triggerVisible", r.voice_trigger_visible);
    // The third switched row.
    if (write_quick_commands) value("quickCommands.terminalCommands", r.terminal_quick_commands);
    boolean("git.autoFetch", r.git_auto_fetch);
    // Clamped on the way out as well as on load.
    integer("git.autoFetchIntervalMinutes", clamp_fetch_interval(r.git_auto_fetch_interval_minutes));
    // A missing agent id is stored as JSON null.
    value("agents.defaultAgentId", optional_text(r.default_agent_id));
    value("git.commitMessageProfiles", r.git_commit_message_profiles);
    text("git.defaultCommitMessageProfileId", r.default_git_commit_message_profile_id);
    return status;
}

// The rows of one save in one transaction: every row lands, or none does. The caller holds the
// Database lock.
Unit write_rows_at_once(sqlite3* c, const Record& r, const StoredCredentials& credentials, bool write_last_project_path,
                        bool write_explorer_context_menu, bool write_quick_commands) {
    // Every row of the save lands in this one transaction.
    auto tx = Transaction::begin(c);
    if (!tx) return fail_with("保存设置失败: ", tx.error());
    // A failing row returns its own message unchanged, before the commit is reached.
    if (auto written = write_rows(c, r, credentials, write_last_project_path, write_explorer_context_menu,
                                  write_quick_commands);
        !written)
        return written;
    // A failure to commit is reported with the general save prefix rather than a key name.
    if (auto committed = tx->commit(); !committed) return fail_with("保存设置失败: ", committed.error());
    return {};
}

// True when app_settings holds no row at all; the caller holds the Database lock.
Result<bool> settings_table_is_empty(sqlite3* c) {
    // EXISTS always yields exactly one row holding 0 or 1, whatever the table size.
    auto stmt = Statement::prepare(c, "SELECT EXISTS(SELECT 1 FROM app_settings LIMIT 1)");
    if (!stmt) return fail_with("检查设置数据库状态失败: ", stmt.error());
    auto row = stmt->step();
    if (!row) return fail_with("检查设置数据库状态失败: ", row.error());
    // Guards a step that reports no row, which this query should not produce.
    if (!*row) return fail_with("检查设置数据库状态失败: ", "query returned no rows");
    // 0 means no row exists at all, so the table counts as empty.
    return sqlite3_column_int64(stmt->get(), 0) == 0;
}

}  // namespace

// Trims Unicode space and lower-cases ASCII letters only. " TP-abc " becomes "tp-abc", which gives
// "token-plan"; "sk-1" gives "api".
std::string derive_asr_auth_mode(std::string_view api_key) {
    std::string normalized(trim_unicode_space(api_key));
    for (char& ch : normalized)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    for (auto prefix : kTokenPlanKeyPrefixes)
        if (normalized.starts_with(prefix)) return "token-plan";
    // A key that trims to nothing falls through to default_asr_auth_mode().
    if (!normalized.empty()) return "api";
    return default_asr_auth_mode();
}

// For example, {"file": 1000, "other": 300, "task": NaN} becomes {"file": 880}.
std::map<std::string, double> sanitize_auxiliary_dock_widths(const std::map<std::string, double>& widths) {
    std::map<std::string, double> out;
    for (const auto& [name, width] : widths) {
        if (!std::isfinite(width)) continue;
        if (std::find(kDockPanels.begin(), kDockPanels.end(), name) == kDockPanels.end()) continue;
        out.emplace(name, std::clamp(width, kMinDockWidth, kMaxDockWidth));
    }
    return out;
}

Result<PersistentSettingsRecord> load_persistent_settings(Database& db) {
    // Every field holds its default until a row overrides it.
    Record out = default_persistent_settings();
    // The three values are held raw so that their absence can be told apart. The credentials stay
    // protected until after the lock, and a missing auth mode triggers derivation.
    std::optional<std::string> asr_api_key;
    std::optional<std::string> polish_api_key;
    std::optional<std::string> asr_auth_mode;
    {
        auto conn = db.lock();
        sqlite3* c = conn.get();
        // One snapshot for every key, and the file locked once for all of them.
        const ReadSnapshot snapshot(c);
// The macro returns from the whole function on a failing statement; a damaged or missing row just
// continues to the next key.
#define MIVORA_READ(T, key, target) \
    if (auto step = read_into<T>(c, key, target); !step) return fail(std::move(step.error()))
        MIVORA_READ(std::string, "theme.lightTheme", out.light_theme);
        MIVORA_READ(std::string, "theme.darkTheme", out.dark_theme);
        MIVORA_READ(std::string, "theme.themeCategory", out.theme_category);
        MIVORA_READ(std::string, "general.language", out.language);
        MIVORA_READ(std::string, "network.proxyMode", out.network_proxy_mode);
        MIVORA_READ(std::string, "network.customProxyUrl", out.network_custom_proxy_url);
        MIVORA_READ(std::string, "network.noProxy", out.network_no_proxy);
        MIVORA_READ(bool, "general.startupRestoreLastProject", out.startup_restore_last_project);
        MIVORA_READ(bool, "general.explorerContextMenuEnabled", out.explorer_context_menu_enabled);
        MIVORA_READ(std::string, "general.projectOpenBehavior", out.project_open_behavior);
        // Read as an optional text, so a stored null keeps the default path.
        MIVORA_READ(std::optional<std::string>, "general.lastProjectPath", out.last_project_path);
        MIVORA_READ(std::int64_t, "editor.fontSize", out.editor_font_size);
        // A plain double read fills the optional field. A missing row leaves it as the default
        // holds it.
        MIVORA_READ(double, "layout.auxiliaryDockWidth", out.auxiliary_dock_width);
        MIVORA_READ(DockWidths, "layout.auxiliaryDockWidths", out.auxiliary_dock_widths);
        MIVORA_READ(std::int64_t, "terminal.fontSize", out.terminal_font_size);
        MIVORA_READ(bool, "terminal.cursorBlink", out.terminal_cursor_blink);
        MIVORA_READ(double, "terminal.lineHeight", out.terminal_line_height);
        MIVORA_READ(std::int64_t, "terminal.scrollback", out.terminal_scrollback);
        MIVORA_READ(std::string, "terminal.renderer", out.terminal_renderer);
        MIVORA_READ(std::string, "terminal.defaultShell", out.default_terminal_shell);
        // Runs whether or not the row existed. Any value except "cmd", such as "bash" or a missing
        // row, becomes default_terminal_shell().
        if (out.default_terminal_shell != "cmd") out.default_terminal_shell = default_terminal_shell();
        MIVORA_READ(json, "agents.permissionDefaults", out.agent_permission_defaults);
        MIVORA_READ(bool, "notification.enabled", out.notification_enabled);
        MIVORA_READ(bool, "notification.soundEnabled", out.notification_sound_enabled);
        MIVORA_READ(NotificationSoundMapRecord, "notification.soundMap", out.notification_sound_map);
        MIVORA_READ(std::int64_t, "notification.thresholdMs", out.notification_threshold_ms);
        MIVORA_READ(bool, "terminal.completionNotificationsEnabled", out.terminal_completion_notifications_enabled);
        MIVORA_READ(std::int64_t, "terminal.completionNotificationThresholdMs", out.terminal_completion_notification_threshold_ms);
        MIVORA_READ(json, "notification.remoteNotifications", out.remote_notifications);
        MIVORA_READ(bool, "notification.feishu.enabled", out.feishu_notification_enabled);
        MIVORA_READ(std::int64_t, "notification.feishu.thresholdMs", out.feishu_notification_threshold_ms);
        MIVORA_READ(FeishuNotificationEventsRecord, "notification.feishu.events", out.feishu_notification_events);
        // Read into the local as the stored, possibly protected, text; it is opened after the lock
        // is released.
        MIVORA_READ(std::string, kAsrApiKeySetting, asr_api_key);
        // Left empty when no row exists, so the mode can be derived from the opened key below.
        MIVORA_READ(std::string, "voice.authMode", asr_auth_mode);
        MIVORA_READ(std::string, "voice.model", out.asr_model);
        MIVORA_READ(std::string, "voice.region", out.asr_region);
        MIVORA_READ(std::string, "voice.language", out.asr_language);
        MIVORA_READ(bool, "voice.polishEnabled", out.voice_polish_enabled);
        MIVORA_READ(std::string, "voice.polishModel", out.voice_polish_model);
        MIVORA_READ(std::string, "voice.polishProvider", out.voice_polish_provider);
        MIVORA_READ(std::string, kVoicePolishApiKeySetting, polish_api_key);
        MIVORA_READ(std::string, "voice.polishAuthMode", out.voice_polish_auth_mode);
        MIVORA_READ(std::string, "voice.polishRegion", out.voice_polish_region);
        MIVORA_READ(std::string, "voice.polishStyle", out.voice_polish_style);
        MIVORA_READ(std::string, "voice.polishInstructions", out.voice_polish_instructions);
        MIVORA_READ(std::string, "voice.shortcut", out.voice_shortcut);
        MIVORA_READ(Shortcuts, "keyboard.shortcuts", out.keyboard_shortcuts);
        MIVORA_READ(std::string, "voice.inputTarget", out.voice_input_target);
        MIVORA_READ(bool, "voice.triggerVisible", out.voice_trigger_visible);
        MIVORA_READ(json, "quickCommands.terminalCommands", out.terminal_quick_commands);
        MIVORA_READ(std::optional<std::string>, "agents.defaultAgentId", out.default_agent_id);
        MIVORA_READ(bool, "git.autoFetch", out.git_auto_fetch);
        MIVORA_READ(std::uint32_t, "git.autoFetchIntervalMinutes", out.git_auto_fetch_interval_minutes);
        // Clamps whatever was read, or the default; a stored 0 loads as 1.
        out.git_auto_fetch_interval_minutes = clamp_fetch_interval(out.git_auto_fetch_interval_minutes);
        MIVORA_READ(json, "git.commitMessageProfiles", out.git_commit_message_profiles);
        MIVORA_READ(std::string, "git.defaultCommitMessageProfileId", out.default_git_commit_message_profile_id);
#undef MIVORA_READ
    }
    // The credentials are opened after the lock is released: the first one of a process may wait
    // for the protection key, and nobody else should wait for the database meanwhile.
    if (asr_api_key) out.asr_api_key = reveal_credential(kAsrApiKeySetting, *asr_api_key);
    // Opened outside the lock, just like the speech key above.
    if (polish_api_key) out.voice_polish_api_key = reveal_credential(kVoicePolishApiKeySetting, *polish_api_key);
    // A stored mode always wins. Otherwise the mode is derived from the opened key, and a key that
    // failed to open is empty, so the empty-key mode applies.
    out.asr_auth_mode = asr_auth_mode ? std::move(*asr_auth_mode) : derive_asr_auth_mode(out.asr_api_key);
    return out;
}

Unit save_settings_to_database(Database& db, const PersistentSettingsRecord& record, bool write_last_project_path,
                               bool write_explorer_context_menu, bool write_quick_commands) {
    // Protection runs before the lock is taken, so any wait for the protection key holds up no
    // database user. A failure here returns before the lock is taken.
    auto credentials = protect_credentials(record);
    if (!credentials) return fail(std::move(credentials.error()));
    // One hold of the lock covers the whole transaction.
    auto conn = db.lock();
    return write_rows_at_once(conn.get(), record, *credentials, write_last_project_path, write_explorer_context_menu,
                              write_quick_commands);
}

Unit save_persistent_settings_all(Database& db, const PersistentSettingsRecord& record) {
    // Leaves lastProjectPath, explorerContextMenuEnabled and terminalQuickCommands exactly as
    // stored.
    return save_settings_to_database(db, record, false, false, false);
}

Result<PersistentSettingsRecord> initialize_persistent_settings_in(Database& db,
                                                                   const std::optional<PersistentSettingsRecord>& legacy) {
    // Legacy settings, when given, are used only to seed an empty table.
    const Record seed = legacy ? *legacy : default_persistent_settings();
    // Protected before the lock is taken; a failure only matters when the table is to be seeded.
    auto credentials = protect_credentials(seed);
    {
        auto conn = db.lock();
        // The emptiness test and any seeding share this single lock hold.
        auto empty = settings_table_is_empty(conn.get());
        if (!empty) return fail(std::move(empty.error()));
        // A non-empty table is left alone, and any credential protection failure is ignored in
        // that case.
        if (*empty) {
            if (!credentials) return fail(std::move(credentials.error()));
            // All three switches are on, so a seeding writes every row, the switched ones
            // included.
            if (auto written = write_rows_at_once(conn.get(), seed, *credentials, true, true, true); !written)
                return fail(std::move(written.error()));
        }
    }
    // Called after the block ends, because load_persistent_settings takes the Database lock
    // itself. The result is what is stored, not the seed record.
    return load_persistent_settings(db);
}

}  // namespace mivora
