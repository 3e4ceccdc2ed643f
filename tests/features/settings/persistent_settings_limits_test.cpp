/*
 * Tests check_persistent_settings, which refuses a record when one of its fields lies outside its
 * bounds. In the first test every case starts from a record in which every field is changed and
 * spoils exactly one field. The refusal must begin with "Invalid persistent settings field" and
 * that field's interface name, and it must match the given reason exactly when one is given. A
 * second test sets each bounded field to its lowest and to its highest accepted value, plus values
 * the store brings into range itself, and expects acceptance. A third test shows that a list of
 * names limits the check to those names.
 */
#include "features/settings/persistent_settings_limits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "features/settings/settings_fixture.hpp"

namespace mivora {
namespace {

using Record = PersistentSettingsRecord;

// Wraps the scalar 1 in `levels` arrays, so nested(2) gives [[1]]. The tests call it with
// kMaxJsonSettingDepth to sit at the limit and with one more to go past it.
json nested(std::size_t levels) {
    json value = 1;
    for (std::size_t i = 0; i < levels; ++i) value = json::array({value});
    return value;
}

// An empty reason means that only the prefix naming the field is compared, for checks whose exact
// wording this test does not fix.
TEST(PersistentSettingsLimits, AValueOutOfBoundsIsRefusedNamingItsField) {
    struct Case {
        std::string field;
        std::function<void(Record&)> change;
        std::string reason;  // the text after "Invalid persistent settings field {field}: "; empty: any
    };
    // Sizes such as 10 << 20 (10485760 bytes) show that a huge value is reported by its length and
    // not echoed back. The integer 1'000'000'000'000'000'000 still fits in 64 bits, so it reaches
    // the check unchanged and appears whole in the message.
    const std::vector<Case> cases = {
        {"lightTheme", [](Record& r) { r.light_theme = "dark-mocha"; },
         R"(must be one of "light-glass", "light-warm" (got "dark-mocha"))"},
        {"darkTheme", [](Record& r) { r.dark_theme = "light-glass"; }, ""},
        {"language", [](Record& r) { r.language = "de"; }, R"(must be one of "zh_CN", "en", "ja" (got "de"))"},
        {"networkProxyMode", [](Record& r) { r.network_proxy_mode = "socks"; }, ""},
        {"asrLanguage", [](Record& r) { r.asr_language = "fr"; }, ""},
        {"voicePolishStyle", [](Record& r) { r.voice_polish_style = "custom"; }, ""},
        // A word out of its list is not echoed when it is no sane text either.
        {"language", [](Record& r) { r.language = std::string(10 << 20, 'x'); }, R"(must be one of "zh_CN", "en", "ja")"},
        {"notificationSoundMap", [](Record& r) { r.notification_sound_map.waiting = "boom"; },
         "member waiting must be one of \"resolve\", \"query\", \"fault\", \"default\", \"waiting\", \"alert\", "
         "\"chime\", \"bell\", \"glass\", \"bloom\", \"pebble\", \"pulse\", \"signal\", \"slate\", \"aurora\", "
         "\"hush\" (got \"boom\")"},
        {"terminalFontSize", [](Record& r) { r.terminal_font_size = 1'000'000'000'000'000'000; },
         "must be a whole number from 6 to 72 (got 1000000000000000000)"},
        {"editorFontSize", [](Record& r) { r.editor_font_size = 5; }, "must be a whole number from 6 to 72 (got 5)"},
        {"terminalLineHeight", [](Record& r) { r.terminal_line_height = std::nan(""); }, ""},
        {"terminalLineHeight", [](Record& r) { r.terminal_line_height = 0.25; }, "must be a number from 0.5 to 3 (got 0.25)"},
        {"terminalScrollback", [](Record& r) { r.terminal_scrollback = -1; }, ""},
        {"terminalScrollback", [](Record& r) { r.terminal_scrollback = kMaxTerminalScrollback + 1; }, ""},
        {"notificationThresholdMs", [](Record& r) { r.notification_threshold_ms = -1; }, ""},
        {"terminalCompletionNotificationThresholdMs",
         [](Record& r) { r.terminal_completion_notification_threshold_ms = kMaxNotificationThresholdMs + 1; }, ""},
        {"feishuNotificationThresholdMs",
         [](Record& r) { r.feishu_notification_threshold_ms = std::numeric_limits<std::int64_t>::max(); }, ""},
        // The store would take this threshold over the field's own.
        {"remoteNotifications",
         [](Record& r) { r.remote_notifications = json{{"feishu", {{"thresholdMs", 1'000'000'000'000'000'000}}}}; },
         "member feishu.thresholdMs must be at most 86400000 (got 1000000000000000000)"},
        {"asrModel", [](Record& r) { r.asr_model = std::string(10 << 20, 'm'); },
         "must be at most 512 bytes (got 10485760)"},
        {"voiceShortcut", [](Record& r) { r.voice_shortcut = "Ctrl+\x1b[V"; }, "must not contain control characters"},
        {"themeCategory", [](Record& r) { r.theme_category = "dark\xc2\x85"; }, "must not contain control characters"},
        {"lastProjectPath", [](Record& r) { r.last_project_path = "/home/me\nproject"; }, ""},
        {"defaultAgentId", [](Record& r) { r.default_agent_id = std::string("codex\0", 6); }, ""},
        {"networkCustomProxyUrl", [](Record& r) { r.network_custom_proxy_url = "http://" + std::string(2042, 'h'); },
         "must be at most 2048 bytes (got 2049)"},
        {"asrApiKey", [](Record& r) { r.asr_api_key = "sk-\tkey"; }, ""},
        {"voicePolishInstructions", [](Record& r) { r.voice_polish_instructions = "ring\a"; },
         "must not contain control characters other than tabs and line breaks"},
        {"voicePolishInstructions",
         [](Record& r) { r.voice_polish_instructions = std::string(kMaxInstructionsSettingBytes + 1, 'i'); }, ""},
        {"keyboardShortcuts",
         [](Record& r) {
             // Clears the map first so that the count reported is exactly 50000, and not 50000
             // plus the entries every_field_changed already holds.
             r.keyboard_shortcuts.clear();
             for (int i = 0; i < 50000; ++i) r.keyboard_shortcuts[fmt::format("action{}", i)] = "Ctrl+K";
         },
         "must hold at most 512 entries (got 50000)"},
        {"keyboardShortcuts", [](Record& r) { r.keyboard_shortcuts[""] = "Ctrl+K"; }, ""},
        {"keyboardShortcuts", [](Record& r) { r.keyboard_shortcuts["open\n"] = "Ctrl+O"; }, ""},
        {"keyboardShortcuts", [](Record& r) { r.keyboard_shortcuts["open"] = std::string(129, 'K'); },
         "entry open must be at most 128 bytes (got 129)"},
        {"agentPermissionDefaults", [](Record& r) { r.agent_permission_defaults = nested(kMaxJsonSettingDepth + 1); },
         "must not nest deeper than 16 levels"},
        {"gitCommitMessageProfiles",
         [](Record& r) { r.git_commit_message_profiles = json::array({json{{"instructions", std::string(1 << 20, 'i')}}}); },
         ""},
        {"terminalQuickCommands",
         [](Record& r) { r.terminal_quick_commands = json(std::vector<int>(kMaxJsonSettingListEntries + 1, 0)); },
         "must hold at most 1000 entries (got 1001)"},
    };
    // Each case works on a fresh copy of the changed record, so exactly one field is out of bounds
    // and the refusal can only name that field.
    for (const auto& c : cases) {
        Record record = testing::every_field_changed();
        c.change(record);
        auto checked = check_persistent_settings(record);
        // ASSERT stops at the first case that is wrongly accepted; its field name is streamed so
        // the failure shows which case it was.
        ASSERT_FALSE(checked) << c.field;
        const std::string prefix = "Invalid persistent settings field " + c.field + ": ";
        // The error is cut to 200 characters in the failure output because some cases carry
        // multi-megabyte values.
        EXPECT_TRUE(checked.error().starts_with(prefix)) << checked.error().substr(0, 200);
        if (!c.reason.empty()) {
            EXPECT_EQ(checked.error(), prefix + c.reason);
        }
    }
}

// Values that lie exactly on a bound must pass, on both ends of each range.
TEST(PersistentSettingsLimits, TheBoundsThemselvesAndWhatTheStoreCorrectsAreAccepted) {
    EXPECT_TRUE(check_persistent_settings(default_persistent_settings()));
    // The all-changed record is itself valid, so the first test's refusals come only from the
    // single field each case spoils.
    EXPECT_TRUE(check_persistent_settings(testing::every_field_changed()));

    Record low = testing::every_field_changed();
    low.editor_font_size = kMinFontSize;
    low.terminal_font_size = kMinFontSize;
    low.terminal_line_height = kMinTerminalLineHeight;
    // Zero is the lowest scrollback, and also the lowest of each threshold below; -1 is refused in
    // the first test.
    low.terminal_scrollback = 0;
    low.notification_threshold_ms = 0;
    low.terminal_completion_notification_threshold_ms = 0;
    low.feishu_notification_threshold_ms = 0;
    // An empty voice polish model is accepted, so emptiness alone is no violation for this field.
    low.voice_polish_model = "";
    // A negative Feishu threshold is not taken by the store, so it is no reason to refuse.
    low.remote_notifications = json{{"feishu", {{"thresholdMs", -5}}}, {"telegram", {{"thresholdMs", 1e30}}}};
    // Both nested thresholds here, -5 and 1e30, must pass the check.
    auto checked = check_persistent_settings(low);
    EXPECT_TRUE(checked) << checked.error();

    Record high = testing::every_field_changed();
    high.editor_font_size = kMaxFontSize;
    high.terminal_font_size = kMaxFontSize;
    high.terminal_line_height = kMaxTerminalLineHeight;
    high.terminal_scrollback = kMaxTerminalScrollback;
    high.notification_threshold_ms = kMaxNotificationThresholdMs;
    high.remote_notifications = json{{"feishu", {{"thresholdMs", kMaxNotificationThresholdMs}}}};
    // Exactly kMaxShortSettingBytes bytes; the refusal text in the first test puts that limit at
    // 512.
    high.asr_model = std::string(kMaxShortSettingBytes, 'm');
    // The prefix is 9 + 2 + 9 = 20 bytes: two three-character CJK words of three UTF-8 bytes each,
    // with a line break and a tab between them. The filler therefore brings the total to exactly
    // kMaxInstructionsSettingBytes, and it shows that tabs and line breaks are the allowed control
    // characters.
    high.voice_polish_instructions = "第一段\n\t第二段" + std::string(kMaxInstructionsSettingBytes - 20, 'i');
    high.keyboard_shortcuts.clear();
    // Exactly kMaxKeyboardShortcuts entries, which the first test's refusal puts at 512.
    for (std::size_t i = 0; i < kMaxKeyboardShortcuts; ++i) high.keyboard_shortcuts[fmt::format("a{}", i)] = "Ctrl+K";
    // Depth exactly at kMaxJsonSettingDepth; one more level is refused in the first test.
    high.agent_permission_defaults = nested(kMaxJsonSettingDepth);
    // Brought into range by the store, or read back corrected.
    high.auxiliary_dock_width = 1e12;
    // 4294967295 is the largest u32, far beyond any sensible interval, yet it is accepted here.
    high.git_auto_fetch_interval_minutes = 4294967295u;
    high.default_terminal_shell = "bash";
    checked = check_persistent_settings(high);
    EXPECT_TRUE(checked) << checked.error().substr(0, 200);
}

// An explicit list limits the check to the names in it. Unknown names in the list are passed over
// here, unlike a save, which refuses them.
TEST(PersistentSettingsLimits, OnlyTheNamedFieldsAreChecked) {
    Record record = default_persistent_settings();
    record.terminal_font_size = 1000;
    record.language = "xx";
    // Both spoiled fields are left out of this list, so the record passes.
    EXPECT_TRUE(check_persistent_settings(record, std::vector<std::string>{"lightTheme", "noSuchField"}));
    // An empty list checks nothing at all.
    EXPECT_TRUE(check_persistent_settings(record, std::vector<std::string>{}));
    auto checked = check_persistent_settings(record, std::vector<std::string>{"terminalFontSize"});
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().starts_with("Invalid persistent settings field terminalFontSize: ")) << checked.error();
    // Several at fault: the first in declaration order.
    checked = check_persistent_settings(record);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().starts_with("Invalid persistent settings field language: ")) << checked.error();
}

}  // namespace
}  // namespace mivora
