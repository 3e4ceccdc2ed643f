/*
 * Converts the persistent settings record to and from JSON, using one tuple that pairs each member
 * with its JSON name and with how it may be left out. Writing always produces an object holding
 * every member. Reading accepts an object, searched by name, or an array, matched by position.
 * Both read paths start from the defaults, stop at the first member that fails and report its
 * message. JSON-typed members have their object members sorted by name on both paths. The file
 * also supplies the default strings and the built-in commit message profiles.
 */
#include "features/settings/persistent_settings.hpp"

#include <fmt/format.h>

#include <type_traits>

namespace mivora {

std::string default_network_proxy_mode() { return "system"; }
std::string default_no_proxy() { return "localhost,127.0.0.1,::1"; }
std::string default_project_open_behavior() { return "ask"; }
std::string default_auto() { return "auto"; }
std::string default_terminal_shell() { return "powershell"; }
std::string default_asr_auth_mode() { return "token-plan"; }
std::string default_voice_region() { return "beijing"; }
std::string default_polish_provider() { return "deepseek"; }
std::string default_polish_auth_mode() { return "api"; }
std::string default_polish_style() { return "paragraphs"; }
std::string default_commit_message_profile_id() { return "conventional-zh-full"; }

// Four built-in profiles, each an object with id, instructions and name; the first id equals
// default_commit_message_profile_id.
json builtin_commit_message_profiles() {
    auto profile = [](const char* id, const char* name, const char* instructions) {
        // Held like every JSON value of the record: members sorted by name.
        return json{{"id", id}, {"instructions", instructions}, {"name", name}};
    };
    return json::array({
        profile("conventional-zh-full", "默认",
                "使用中文生成 Conventional Commit。第一行为 type(scope): summary 风格标题，标题后空一行，再输出 2-4 条以 `- ` 开头的正文要点。"),
        profile("concise-en-title", "精简",
                "只输出一行简洁的英文 Conventional Commit 标题，不要正文，标题尽量控制在 72 个字符以内。"),
        profile("team-standard", "团队规范",
                "使用 type(scope): subject 格式；标题使用中文，正文固定为“变更内容”和“影响范围”两个要点，不要添加无法从变更概览确认的信息。"),
        profile("emoji", "Emoji",
                "在 Conventional Commit 标题前添加一个最符合改动类型的 Emoji，例如 ✨ feat:、🐛 fix: 或 📝 docs:；正文使用中文并保持简洁。"),
    });
}

// A value-initialized record, so every member holds its in-class default; the reader starts from
// this, so members the input omits keep these values.
PersistentSettingsRecord default_persistent_settings() { return PersistentSettingsRecord{}; }

namespace {

using Record = PersistentSettingsRecord;

// How a member may be left out of a record the interface sends.
enum class Presence {
    Defaulted,      // may be missing in either form (missing at the end of an array)
    ArrayRequired,  // may be missing from an object, never from an array
    Required,       // must be present in either form
};

// Ties a JSON name to a pointer to a record member of type M, so the same tuple drives both
// writing and reading.
template <class M>
struct SettingsField {
    std::string_view name;
    M Record::*member;
    Presence presence;
};

template <class M>
constexpr SettingsField<M> f(std::string_view name, M Record::*member, Presence presence = Presence::Defaulted) {
    return {name, member, presence};
}

constexpr Presence kReq = Presence::Required;

// Declaration order; the interface form is written in this order.
constexpr auto kFields = std::make_tuple(
    f("auxiliaryDockWidth", &Record::auxiliary_dock_width),
    f("auxiliaryDockWidths", &Record::auxiliary_dock_widths),
    f("lightTheme", &Record::light_theme, kReq),
    f("darkTheme", &Record::dark_theme, kReq),
    f("themeCategory", &Record::theme_category, kReq),
    f("language", &Record::language, kReq),
    f("networkProxyMode", &Record::network_proxy_mode),
    f("networkCustomProxyUrl", &Record::network_custom_proxy_url),
    f("networkNoProxy", &Record::network_no_proxy),
    f("startupRestoreLastProject", &Record::startup_restore_last_project, kReq),
    f("explorerContextMenuEnabled", &Record::explorer_context_menu_enabled),
    f("projectOpenBehavior", &Record::project_open_behavior),
    f("lastProjectPath", &Record::last_project_path, Presence::ArrayRequired),
    f("editorFontSize", &Record::editor_font_size),
    f("terminalFontSize", &Record::terminal_font_size, kReq),
    f("terminalCursorBlink", &Record::terminal_cursor_blink, kReq),
    f("terminalLineHeight", &Record::terminal_line_height, kReq),
    f("terminalScrollback", &Record::terminal_scrollback),
    f("terminalRenderer", &Record::terminal_renderer),
    f("defaultTerminalShell", &Record::default_terminal_shell),
    f("agentPermissionDefaults", &Record::agent_permission_defaults),
    f("notificationEnabled", &Record::notification_enabled, kReq),
    f("notificationSoundEnabled", &Record::notification_sound_enabled, kReq),
    f("notificationSoundMap", &Record::notification_sound_map, kReq),
    f("notificationThresholdMs", &Record::notification_threshold_ms, kReq),
    f("terminalCompletionNotificationsEnabled", &Record::terminal_completion_notifications_enabled),
    f("terminalCompletionNotificationThresholdMs", &Record::terminal_completion_notification_threshold_ms),
    f("remoteNotifications", &Record::remote_notifications),
    f("feishuNotificationEnabled", &Record::feishu_notification_enabled),
    f("feishuNotificationThresholdMs", &Record::feishu_notification_threshold_ms),
    f("feishuNotificationEvents", &Record::feishu_notification_events),
    f("asrApiKey", &Record::asr_api_key, kReq),
    f("asrAuthMode", &Record::asr_auth_mode),
    f("asrModel", &Record::asr_model, kReq),
    f("asrRegion", &Record::asr_region),
    f("asrLanguage", &Record::asr_language),
    f("voicePolishEnabled", &Record::voice_polish_enabled),
    f("voicePolishModel", &Record::voice_polish_model),
    f("voicePolishProvider", &Record::voice_polish_provider),
    f("voicePolishApiKey", &Record::voice_polish_api_key),
    f("voicePolishAuthMode", &Record::voice_polish_auth_mode),
    f("voicePolishRegion", &Record::voice_polish_region),
    f("voicePolishStyle", &Record::voice_polish_style),
    f("voicePolishInstructions", &Record::voice_polish_instructions),
    f("voiceShortcut", &Record::voice_shortcut, kReq),
    f("keyboardShortcuts", &Record::keyboard_shortcuts),
    f("voiceInputTarget", &Record::voice_input_target, kReq),
    f("voiceTriggerVisible", &Record::voice_trigger_visible, kReq),
    f("terminalQuickCommands", &Record::terminal_quick_commands, kReq),
    f("defaultAgentId", &Record::default_agent_id),
    f("gitCommitMessageProfiles", &Record::git_commit_message_profiles),
    f("gitAutoFetch", &Record::git_auto_fetch),
    f("gitAutoFetchIntervalMinutes", &Record::git_auto_fetch_interval_minutes),
    f("defaultGitCommitMessageProfileId", &Record::default_git_commit_message_profile_id));

// Keeps the tuple and the declared count in step (54 entries here); a field added to only one of
// them stops the build.
static_assert(std::tuple_size_v<decltype(kFields)> == kPersistentSettingsFieldCount);

// JSON values are written as held but with their objects sorted by name; everything else by its
// codec (the nested records in member order, maps sorted by name).
template <class M>
json write_member(const M& value) {
    if constexpr (std::is_same_v<M, json>) return sorted_json(value);
    else return JsonCodec<M>::write(value);
}

template <class M>
bool read_value(const json& value, const SettingsField<M>& field, Record& out, std::string& error) {
    // Decodes with the member type's own codec; on failure the codec's message becomes the
    // record's error and the member keeps its default.
    auto read = JsonCodec<M>::read(value);
    if (!read) {
        error = std::move(read.error());
        return false;
    }
    // JSON members are stored already sorted, so a later write produces the same order that this
    // read produced.
    if constexpr (std::is_same_v<M, json>) out.*(field.member) = sorted_json(std::move(*read));
    else out.*(field.member) = std::move(*read);
    return true;
}

template <class M>
bool read_object_member(const json& object, const SettingsField<M>& field, Record& out, std::string& error) {
    // Checked before the lookup because find would yield only one of several same-named members.
    // Only names in kFields are examined, so unknown members of the object are ignored.
    if (has_duplicate_key(object, field.name)) {
        error = fmt::format("duplicate field `{}`", field.name);
        return false;
    }
    auto it = object.find(field.name);
    if (it == object.end()) {
        // Defaulted and ArrayRequired members may be absent from an object, and the member keeps
        // its default.
        if (field.presence != Presence::Required) return true;
        error = fmt::format("missing field `{}`", field.name);
        return false;
    }
    return read_value(*it, field, out, error);
}

template <class M>
bool read_array_element(const json& array, std::size_t index, const SettingsField<M>& field, Record& out,
                        std::string& error) {
    // Elements map to fields by position, and only Defaulted fields may fall past the end. For
    // example, a 12-element array reaches index 12, lastProjectPath (ArrayRequired), and fails
    // with "invalid length 12". At least 49 elements are needed, up to terminalQuickCommands at
    // index 48.
    if (index < array.size()) return read_value(array[index], field, out, error);
    if (field.presence == Presence::Defaulted) return true;
    error = fmt::format("invalid length {}, expected struct PersistentSettingsRecord with {} elements", array.size(),
                        kPersistentSettingsFieldCount);
    return false;
}

}  // namespace

// Writes all 54 fields, including those still at their defaults, under their JSON names; the
// output is always the object form and never the array form.
json persistent_settings_to_value(const PersistentSettingsRecord& record) {
    json out = json::object();
    std::apply([&](const auto&... field) { ((out[std::string(field.name)] = write_member(record.*(field.member))), ...); },
               kFields);
    return out;
}

Result<PersistentSettingsRecord> JsonCodec<PersistentSettingsRecord>::read(const json& value) {
    // Starting from the defaults is what lets Defaulted fields be missing without further
    // handling.
    Record out = default_persistent_settings();
    std::string error;
    if (value.is_object()) {
        // The && fold stops at the first field that fails, so error holds only that field's
        // message and later fields are never read.
        std::apply([&](const auto&... field) { (read_object_member(value, field, out, error) && ...); }, kFields);
    } else if (value.is_array()) {
        // An array longer than the field count is refused before any element is read; a shorter
        // one is checked field by field below.
        if (value.size() > kPersistentSettingsFieldCount)
            return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        std::size_t index = 0;
        // The operands of && are evaluated left to right, so index++ hands 0, 1, 2 and so on to
        // the fields in tuple order.
        std::apply([&](const auto&... field) { (read_array_element(value, index++, field, out, error) && ...); },
                   kFields);
    } else {
        // Any other JSON type, such as a string or a number, fails as a type mismatch.
        return type_mismatch(value, "struct PersistentSettingsRecord");
    }
    // A non-empty error means some field failed; the partly filled record is dropped and not
    // returned.
    if (!error.empty()) return fail(std::move(error));
    return out;
}

}  // namespace mivora
