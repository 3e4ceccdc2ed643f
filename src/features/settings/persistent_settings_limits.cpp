/*
 * Checks a settings record against the bounds declared in the header before a save, one field at a
 * time. Small checkers each answer a Problem, a reason text or none: text length and control
 * characters, membership in a fixed word list, integer and real ranges, and JSON depth, entry
 * count and size. A static table pairs each checked field's camelCase name with a lambda that
 * calls these checkers. check_persistent_settings walks that table in order, skips names outside
 * the requested set, and turns the first Problem into a failure that names the field.
 */
#include "features/settings/persistent_settings_limits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <span>

#include "core/utf8_text.hpp"

namespace mivora {

namespace {

using Record = PersistentSettingsRecord;
// Why a value breaks its rule; none when it keeps it.
using Problem = std::optional<std::string>;

// The length is counted in bytes, not characters, so a multi-byte UTF-8 text reaches the bound
// sooner. Length is tested first, so an overlong text reports only its size.
Problem check_text(std::string_view text, std::size_t max_bytes, bool line_breaks_allowed = false) {
    if (text.size() > max_bytes) return fmt::format("must be at most {} bytes (got {})", max_bytes, text.size());
    if (has_control_characters(text, line_breaks_allowed))
        return std::string(line_breaks_allowed ? "must not contain control characters other than tabs and line breaks"
                                               : "must not contain control characters");
    return std::nullopt;
}

// An absent optional always passes; only a present value is measured.
Problem check_optional_text(const std::optional<std::string>& text, std::size_t max_bytes) {
    return text ? check_text(*text, max_bytes) : std::nullopt;
}

// The matching is exact and case-sensitive. The failure lists every allowed word in quotes, in
// table order, for example: must be one of "zh_CN", "en", "ja" (got "fr").
Problem check_word(std::string_view text, std::span<const std::string_view> words) {
    if (std::find(words.begin(), words.end(), text) != words.end()) return std::nullopt;
    std::string listed;
    for (auto word : words) listed += fmt::format("{}\"{}\"", listed.empty() ? "" : ", ", word);
    // When the rejected text would itself fail the short-text rule, because it is longer than 512
    // bytes or holds control characters, the message leaves it out rather than echo it.
    if (auto problem = check_text(text, kMaxShortSettingBytes)) return fmt::format("must be one of {}", listed);
    return fmt::format("must be one of {} (got \"{}\")", listed, text);
}

// Lets the rule table pass a braced word list in place of a named array. The span views the list's
// storage, which lives until the full expression that calls this ends.
Problem check_word(std::string_view text, std::initializer_list<std::string_view> words) {
    return check_word(text, std::span<const std::string_view>(words.begin(), words.size()));
}

// Both bounds are inclusive. For a font size of 5 against 6..72 the answer is: must be a whole
// number from 6 to 72 (got 5).
Problem check_whole_number(std::int64_t value, std::int64_t min, std::int64_t max) {
    if (value >= min && value <= max) return std::nullopt;
    return fmt::format("must be a whole number from {} to {} (got {})", min, max, value);
}

// NaN and infinities are refused explicitly; 0.5 and 3.0 themselves pass for the line height.
Problem check_number(double value, double min, double max) {
    if (std::isfinite(value) && value >= min && value <= max) return std::nullopt;
    return fmt::format("must be a number from {} to {} (got {})", min, max, value);
}

// A scalar counts 0 and an object or array counts one more than its deepest member, so an empty
// array is 1 and {"a":[1]} is 2. The recursion follows the value's own nesting.
std::size_t json_depth(const json& value) {
    std::size_t deepest = 0;
    if (value.is_object() || value.is_array())
        for (const auto& member : value) deepest = std::max(deepest, json_depth(member));
    return value.is_object() || value.is_array() ? deepest + 1 : 0;
}

Problem check_json(const json& value, std::size_t max_bytes) {
    // Depth first: it bounds the work of writing the value out to measure it.
    if (json_depth(value) > kMaxJsonSettingDepth)
        return fmt::format("must not nest deeper than {} levels", kMaxJsonSettingDepth);
    // Only a top-level array is limited to 1000 entries; an object, or an array nested inside, is
    // bounded only by depth and size.
    if (value.is_array() && value.size() > kMaxJsonSettingListEntries)
        return fmt::format("must hold at most {} entries (got {})", kMaxJsonSettingListEntries, value.size());
    // The size is that of the compact serialization, so the same value counts the same however it
    // was written when it arrived.
    const std::size_t size = value.dump().size();
    if (size > max_bytes) return fmt::format("must be at most {} bytes as JSON (got {})", max_bytes, size);
    return std::nullopt;
}

// Sixteen sound names shared by the three members of the sound map; the order only sets the order
// of the list in the failure text.
constexpr std::array<std::string_view, 16> kSoundNames = {
    "resolve", "query", "fault", "default", "waiting", "alert", "chime", "bell",
    "glass",   "bloom", "pebble", "pulse", "signal", "slate", "aurora", "hush"};

// The pairs hold references to the record's strings, so nothing is copied. Members are checked as
// taskComplete, then error, then waiting, and the first failure is reported prefixed with its JSON
// member name.
Problem check_sound_map(const NotificationSoundMapRecord& sounds) {
    for (const auto& [member, value] : {std::pair<std::string_view, const std::string&>{"taskComplete", sounds.task_complete},
                                        {"error", sounds.error},
                                        {"waiting", sounds.waiting}}) {
        if (auto problem = check_word(value, kSoundNames)) return fmt::format("member {} {}", member, *problem);
    }
    return std::nullopt;
}

// The count bound comes first. Entries are then visited in ascending name order, since the map is
// ordered, so the first bad entry reported is the lowest by name.
Problem check_shortcuts(const std::map<std::string, std::string>& shortcuts) {
    if (shortcuts.size() > kMaxKeyboardShortcuts)
        return fmt::format("must hold at most {} entries (got {})", kMaxKeyboardShortcuts, shortcuts.size());
    for (const auto& [name, keys] : shortcuts) {
        // An empty name is refused before its length check, which would pass it.
        if (name.empty()) return std::string("must not hold an entry without a name");
        // A bad name is not echoed, because it may be the overlong or control-laden text itself; a
        // bad key text is reported under its name, which has passed by then.
        if (auto problem = check_text(name, kMaxShortcutTextBytes)) return "entry names " + *problem;
        if (auto problem = check_text(keys, kMaxShortcutTextBytes)) return fmt::format("entry {} {}", name, *problem);
    }
    return std::nullopt;
}

// The remote notifications are carried as they are, but the store takes the Feishu threshold from
// them over the record's own field, so that threshold keeps the field's range.
Problem check_remote_notifications(const json& remote) {
    // The size and depth rules come first; the threshold is looked at only in an object whose
    // feishu member is an object.
    if (auto problem = check_json(remote, kMaxSmallJsonSettingBytes)) return problem;
    if (!remote.is_object()) return std::nullopt;
    auto feishu = remote.find("feishu");
    if (feishu == remote.end() || !feishu->is_object()) return std::nullopt;
    auto threshold = feishu->find("thresholdMs");
    // A missing threshold, or one that is not an integer (for example 1.5 or a string), is left to
    // the store and passes here.
    if (threshold == feishu->end() || !threshold->is_number_integer()) return std::nullopt;
    // Unsigned and signed integers are compared separately, so a value above the int64 range is
    // compared as uint64 and refused rather than wrapped. 86400000 passes and 86400001 fails.
    const bool in_range = threshold->is_number_unsigned()
                              ? threshold->get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxNotificationThresholdMs)
                              : threshold->get<std::int64_t>() <= kMaxNotificationThresholdMs;
    if (in_range) return std::nullopt;  // a negative one is not taken by the store
    return fmt::format("member feishu.thresholdMs must be at most {} (got {})", kMaxNotificationThresholdMs,
                       threshold->dump());
}

// field is the camelCase JSON member name, the same form that changed_fields uses; check reads its
// field from the whole record.
struct Rule {
    std::string_view field;
    std::function<Problem(const Record&)> check;
};

// In declaration order, so that the first field a save reports is the first one of the record.
const std::vector<Rule>& rules() {
    // Built once on first use and kept for the process. Fields with no entry, such as the
    // booleans, the dock widths and the fetch interval, are never refused here.
    static const std::vector<Rule> table = {
        {"lightTheme", [](const Record& r) { return check_word(r.light_theme, {"light-glass", "light-warm"}); }},
        {"darkTheme", [](const Record& r) { return check_word(r.dark_theme, {"dark-starry", "dark-mocha"}); }},
        {"themeCategory", [](const Record& r) { return check_text(r.theme_category, kMaxShortSettingBytes); }},
        {"language", [](const Record& r) { return check_word(r.language, {"zh_CN", "en", "ja"}); }},
        {"networkProxyMode",
         [](const Record& r) { return check_word(r.network_proxy_mode, {"disabled", "custom", "system"}); }},
        {"networkCustomProxyUrl",
         [](const Record& r) { return check_text(r.network_custom_proxy_url, kMaxAddressSettingBytes); }},
        {"networkNoProxy", [](const Record& r) { return check_text(r.network_no_proxy, kMaxHostListSettingBytes); }},
        {"projectOpenBehavior", [](const Record& r) { return check_text(r.project_open_behavior, kMaxShortSettingBytes); }},
        {"lastProjectPath", [](const Record& r) { return check_optional_text(r.last_project_path, kMaxPathSettingBytes); }},
        {"editorFontSize",
         [](const Record& r) { return check_whole_number(r.editor_font_size, kMinFontSize, kMaxFontSize); }},
        {"terminalFontSize",
         [](const Record& r) { return check_whole_number(r.terminal_font_size, kMinFontSize, kMaxFontSize); }},
        {"terminalLineHeight",
         [](const Record& r) {
             // The range is real-valued: 0.5 to 3.0 inclusive, non-finite values refused.
             return check_number(r.terminal_line_height, kMinTerminalLineHeight, kMaxTerminalLineHeight);
         }},
        {"terminalScrollback",
         [](const Record& r) { return check_whole_number(r.terminal_scrollback, 0, kMaxTerminalScrollback); }},
        {"terminalRenderer", [](const Record& r) { return check_text(r.terminal_renderer, kMaxShortSettingBytes); }},
        {"defaultTerminalShell",
         [](const Record& r) { return check_text(r.default_terminal_shell, kMaxShortSettingBytes); }},
        {"agentPermissionDefaults",
         [](const Record& r) { return check_json(r.agent_permission_defaults, kMaxSmallJsonSettingBytes); }},
        {"notificationSoundMap", [](const Record& r) { return check_sound_map(r.notification_sound_map); }},
        {"notificationThresholdMs",
         [](const Record& r) { return check_whole_number(r.notification_threshold_ms, 0, kMaxNotificationThresholdMs); }},
        {"terminalCompletionNotificationThresholdMs",
         [](const Record& r) {
             // Like the other notification thresholds, zero is allowed and the upper bound is one
             // day in milliseconds.
             return check_whole_number(r.terminal_completion_notification_threshold_ms, 0, kMaxNotificationThresholdMs);
         }},
        {"remoteNotifications", [](const Record& r) { return check_remote_notifications(r.remote_notifications); }},
        {"feishuNotificationThresholdMs",
         [](const Record& r) {
             // This field is checked on its own, besides the copy of the threshold inside
             // remoteNotifications checked above.
             return check_whole_number(r.feishu_notification_threshold_ms, 0, kMaxNotificationThresholdMs);
         }},
        {"asrApiKey", [](const Record& r) { return check_text(r.asr_api_key, kMaxCredentialSettingBytes); }},
        {"asrAuthMode", [](const Record& r) { return check_text(r.asr_auth_mode, kMaxShortSettingBytes); }},
        {"asrModel", [](const Record& r) { return check_text(r.asr_model, kMaxShortSettingBytes); }},
        {"asrRegion", [](const Record& r) { return check_text(r.asr_region, kMaxShortSettingBytes); }},
        {"asrLanguage", [](const Record& r) { return check_word(r.asr_language, {"auto", "zh", "en", "ja"}); }},
        {"voicePolishModel", [](const Record& r) { return check_text(r.voice_polish_model, kMaxShortSettingBytes); }},
        {"voicePolishProvider",
         [](const Record& r) { return check_text(r.voice_polish_provider, kMaxShortSettingBytes); }},
        {"voicePolishApiKey",
         [](const Record& r) { return check_text(r.voice_polish_api_key, kMaxCredentialSettingBytes); }},
        {"voicePolishAuthMode",
         [](const Record& r) { return check_text(r.voice_polish_auth_mode, kMaxShortSettingBytes); }},
        {"voicePolishRegion", [](const Record& r) { return check_text(r.voice_polish_region, kMaxShortSettingBytes); }},
        {"voicePolishStyle",
         [](const Record& r) { return check_word(r.voice_polish_style, {"continuous", "paragraphs", "structured"}); }},
        {"voicePolishInstructions",
         [](const Record& r) { return check_text(r.voice_polish_instructions, kMaxInstructionsSettingBytes, true); }},
        {"voiceShortcut", [](const Record& r) { return check_text(r.voice_shortcut, kMaxShortcutTextBytes); }},
        {"keyboardShortcuts", [](const Record& r) { return check_shortcuts(r.keyboard_shortcuts); }},
        {"voiceInputTarget", [](const Record& r) { return check_text(r.voice_input_target, kMaxShortSettingBytes); }},
        {"terminalQuickCommands",
         [](const Record& r) { return check_json(r.terminal_quick_commands, kMaxLargeJsonSettingBytes); }},
        {"defaultAgentId", [](const Record& r) { return check_optional_text(r.default_agent_id, kMaxShortSettingBytes); }},
        {"gitCommitMessageProfiles",
         [](const Record& r) { return check_json(r.git_commit_message_profiles, kMaxLargeJsonSettingBytes); }},
        {"defaultGitCommitMessageProfileId",
         [](const Record& r) { return check_text(r.default_git_commit_message_profile_id, kMaxShortSettingBytes); }},
    };
    // Returned by reference, since the table outlives every caller.
    return table;
}

}  // namespace

// With fields absent every rule runs; with an empty list none runs and the record passes. Names
// with no rule are never matched, so they are passed over.
Unit check_persistent_settings(const PersistentSettingsRecord& record,
                               const std::optional<std::vector<std::string>>& fields) {
    for (const Rule& rule : rules()) {
        // A linear search per rule, which is fine for a list of changed field names.
        if (fields && std::find(fields->begin(), fields->end(), rule.field) == fields->end()) continue;
        if (auto problem = rule.check(record))
            return fail(fmt::format("Invalid persistent settings field {}: {}", rule.field, *problem));
    }
    // Only the first broken rule is reported; later fields are not checked once one fails.
    return {};
}

}  // namespace mivora
