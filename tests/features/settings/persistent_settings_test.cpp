/*
 * Tests the JSON forms of PersistentSettingsRecord. persistent_settings_to_value writes an object
 * whose members follow declaration order. JsonCodec reads back either such an object or an array
 * holding the same values in that order. The object form needs the eighteen names in kRequired and
 * defaults every other member; the array form may only leave off a defaulted tail. read_text
 * parses raw text with parse_json_tracking_duplicates before the codec sees it, so a repeated
 * member is refused there. Error texts are compared word for word.
 */
#include "features/settings/persistent_settings.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "features/settings/settings_fixture.hpp"

namespace mivora {
namespace {

// 54 names. This is the member order of the written object and also the position of each value in
// the array form: voiceTriggerVisible is at index 47, terminalQuickCommands at index 48 and
// lastProjectPath at index 12.
const std::vector<std::string> kDeclarationOrder = {
    "auxiliaryDockWidth", "auxiliaryDockWidths", "lightTheme", "darkTheme", "themeCategory", "language",
    "networkProxyMode", "networkCustomProxyUrl", "networkNoProxy", "startupRestoreLastProject",
    "explorerContextMenuEnabled", "projectOpenBehavior", "lastProjectPath", "editorFontSize", "terminalFontSize",
    "terminalCursorBlink", "terminalLineHeight", "terminalScrollback", "terminalRenderer", "defaultTerminalShell",
    "agentPermissionDefaults", "notificationEnabled", "notificationSoundEnabled", "notificationSoundMap",
    "notificationThresholdMs", "terminalCompletionNotificationsEnabled", "terminalCompletionNotificationThresholdMs",
    "remoteNotifications", "feishuNotificationEnabled", "feishuNotificationThresholdMs", "feishuNotificationEvents",
    "asrApiKey", "asrAuthMode", "asrModel", "asrRegion", "asrLanguage", "voicePolishEnabled", "voicePolishModel",
    "voicePolishProvider", "voicePolishApiKey", "voicePolishAuthMode", "voicePolishRegion", "voicePolishStyle",
    "voicePolishInstructions", "voiceShortcut", "keyboardShortcuts", "voiceInputTarget", "voiceTriggerVisible",
    "terminalQuickCommands", "defaultAgentId", "gitCommitMessageProfiles", "gitAutoFetch",
    "gitAutoFetchIntervalMinutes", "defaultGitCommitMessageProfileId"};

// The eighteen members that the object form cannot omit. Of these, terminalQuickCommands comes
// last in declaration order.
const std::vector<std::string> kRequired = {
    "lightTheme", "darkTheme", "themeCategory", "language", "startupRestoreLastProject", "terminalFontSize",
    "terminalCursorBlink", "terminalLineHeight", "notificationEnabled", "notificationSoundEnabled",
    "notificationSoundMap", "notificationThresholdMs", "asrApiKey", "asrModel", "voiceShortcut", "voiceInputTarget",
    "voiceTriggerVisible", "terminalQuickCommands"};

// Copies only the required members out of the default record's value, so reading the result back
// must give the defaults exactly.
json minimal_object() {
    json sent = json::object();
    const json full = persistent_settings_to_value(default_persistent_settings());
    for (const auto& name : kRequired) sent[name] = full[name];
    return sent;
}

// Goes through the text parser first, which is what lets a duplicated member be refused before the
// codec reads the object.
Result<PersistentSettingsRecord> read_text(std::string_view text) {
    auto parsed = parse_json_tracking_duplicates(text);
    if (!parsed) return fail(parsed.error());
    return JsonCodec<PersistentSettingsRecord>::read(*parsed);
}

// The defaults pin the exact member order, the nulls for unset members, and the literal text of
// nested values.
TEST(PersistentSettingsRecordTest, DefaultInterfaceFormHasEveryMemberInDeclarationOrder) {
    const json value = persistent_settings_to_value(default_persistent_settings());
    std::vector<std::string> names;
    for (const auto& [name, _] : value.items()) names.push_back(name);
    EXPECT_EQ(names, kDeclarationOrder);

    // Optional members without a value are written as null, not left out of the object.
    for (const char* absent : {"auxiliaryDockWidth", "auxiliaryDockWidths", "lastProjectPath", "defaultAgentId"})
        EXPECT_TRUE(value[absent].is_null()) << absent;
    for (const char* empty : {"keyboardShortcuts", "agentPermissionDefaults", "remoteNotifications"})
        EXPECT_EQ(value[empty], json::object()) << empty;
    EXPECT_EQ(value["terminalQuickCommands"], json::array());
    EXPECT_FALSE(value["feishuNotificationEnabled"].get<bool>());
    // Nested records keep their declared member order here, while JSON-valued members are sorted
    // by name, as a later test shows.
    EXPECT_EQ(value["feishuNotificationEvents"].dump(),
              R"({"completed":true,"error":true,"waiting":true,"permission":true})");
    EXPECT_EQ(value["notificationSoundMap"].dump(), R"({"taskComplete":"resolve","error":"fault","waiting":"query"})");
    EXPECT_EQ(value["asrAuthMode"], "token-plan");
    EXPECT_EQ(value["defaultTerminalShell"], "powershell");

    const std::string text = value.dump();
    EXPECT_TRUE(text.starts_with(R"({"auxiliaryDockWidth":null,"auxiliaryDockWidths":null,"lightTheme":"light-glass",)"))
        << text;
    // A whole line height is written as 1.0, so the field is emitted as a floating value even when
    // it has no fraction.
    EXPECT_NE(text.find(R"("terminalLineHeight":1.0,)"), std::string::npos);
    // Profiles are JSON values: members by name.
    ASSERT_EQ(value["gitCommitMessageProfiles"].size(), 4u);
    // "id" comes before "instructions" because profile members are sorted by name.
    const std::string first = value["gitCommitMessageProfiles"][0].dump();
    EXPECT_TRUE(first.starts_with(R"({"id":"conventional-zh-full","instructions":"使用中文生成 Conventional Commit。)"))
        << first;
    std::vector<std::string> ids;
    for (const auto& p : value["gitCommitMessageProfiles"]) ids.push_back(p["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"conventional-zh-full", "concise-en-title", "team-standard", "emoji"}));
}

// Reads back the object form and then the bare values in the same order; both must equal the
// original record.
TEST(PersistentSettingsRecordTest, ObjectAndArrayFormsRoundTrip) {
    const auto record = testing::every_field_changed();
    const json value = persistent_settings_to_value(record);
    auto from_object = JsonCodec<PersistentSettingsRecord>::read(value);
    ASSERT_TRUE(from_object) << from_object.error();
    EXPECT_EQ(*from_object, record);

    json array = json::array();
    // items() walks the object in declaration order, which is what makes the array's positions
    // line up.
    for (const auto& [_, member] : value.items()) array.push_back(member);
    auto from_array = JsonCodec<PersistentSettingsRecord>::read(array);
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(*from_array, record);
}

// Removing each required member in turn must name exactly that member. Unknown members must be
// ignored.
TEST(PersistentSettingsRecordTest, ObjectFormNeedsTheEighteenMembersAndDefaultsTheRest) {
    auto minimal = JsonCodec<PersistentSettingsRecord>::read(minimal_object());
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(*minimal, default_persistent_settings());

    for (const auto& name : kRequired) {
        json sent = minimal_object();
        sent.erase(name);
        auto read = JsonCodec<PersistentSettingsRecord>::read(sent);
        ASSERT_FALSE(read) << name;
        EXPECT_EQ(read.error(), "missing field `" + name + "`");
    }

    json extra = minimal_object();
    extra["somethingNew"] = json{{"x", 1}};
    extra["Language"] = 5;  // names are exact: this is just another unknown member
    EXPECT_TRUE(JsonCodec<PersistentSettingsRecord>::read(extra));
}

// A JSON-valued member is stored sorted by name, whether it came from text or was built in code.
TEST(PersistentSettingsRecordTest, JsonValuesAreHeldAndWrittenSortedByName) {
    auto read = read_text([] {
        std::string text = minimal_object().dump();
        // Inserted at offset 1, right after the opening brace, so it becomes the first member. The
        // nested keys go in unsorted and come back sorted.
        text.insert(1, R"("agentPermissionDefaults":{"codex":{"mode":2,"ask":true},"claude":"ask"},)");
        return text;
    }());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->agent_permission_defaults.dump(), R"({"claude":"ask","codex":{"ask":true,"mode":2}})");

    // A value made in code is written sorted as well; the nested records keep their member order.
    auto record = default_persistent_settings();
    record.remote_notifications = json{{"slack", {{"url", "u"}, {"enabled", true}}}, {"feishu", json::object()}};
    const json value = persistent_settings_to_value(record);
    EXPECT_EQ(value["remoteNotifications"].dump(), R"({"feishu":{},"slack":{"enabled":true,"url":"u"}})");
    EXPECT_EQ(value["notificationSoundMap"].dump(), R"({"taskComplete":"resolve","error":"fault","waiting":"query"})");
}

// An empty error in a case means the value must be accepted.
TEST(PersistentSettingsRecordTest, NullsDuplicatesAndWrongTypes) {
    struct Case {
        const char* member;
        json value;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"lastProjectPath", nullptr, ""},
        {"auxiliaryDockWidth", nullptr, ""},
        {"agentPermissionDefaults", nullptr, ""},
        {"terminalQuickCommands", nullptr, ""},
        {"networkProxyMode", nullptr, "invalid type: null, expected a string"},
        {"terminalScrollback", 1.5, "invalid type: floating point `1.5`, expected i64"},
        {"gitAutoFetchIntervalMinutes", -1, "invalid value: integer `-1`, expected u32"},
        {"terminalLineHeight", 2, ""},
        {"keyboardShortcuts", json{{"a", 1}}, "invalid type: integer `1`, expected a string"},
        {"notificationSoundMap", json::array({"a", "b"}),
         "invalid length 2, expected struct NotificationSoundMapRecord with 3 elements"},
        {"feishuNotificationEvents", json{{"completed", true}, {"error", true}, {"waiting", true}},
         "missing field `permission`"},
    };
    for (const auto& c : cases) {
        json sent = minimal_object();
        // Overwrites the one member in an otherwise valid minimal object, so any error comes from
        // that member alone.
        sent[c.member] = c.value;
        auto read = JsonCodec<PersistentSettingsRecord>::read(sent);
        if (c.error.empty()) {
            EXPECT_TRUE(read) << c.member << ": " << read.error();
        } else {
            ASSERT_FALSE(read) << c.member;
            EXPECT_EQ(read.error(), c.error) << c.member;
        }
    }
    // A null JSON-valued member is kept as null and not replaced by the empty-object default.
    auto null_json = JsonCodec<PersistentSettingsRecord>::read([] {
        json sent = minimal_object();
        sent["agentPermissionDefaults"] = nullptr;
        return sent;
    }());
    ASSERT_TRUE(null_json);
    EXPECT_TRUE(null_json->agent_permission_defaults.is_null());

    std::string text = minimal_object().dump();
    // Adds a second "language" at the front; the codec alone would see only one of the two values.
    text.insert(1, R"("language":"en",)");
    auto duplicated = read_text(text);
    ASSERT_FALSE(duplicated);
    EXPECT_EQ(duplicated.error(), "duplicate field `language`");

    // A bare string is neither of the two accepted forms.
    auto scalar = JsonCodec<PersistentSettingsRecord>::read(json("settings"));
    ASSERT_FALSE(scalar);
    EXPECT_EQ(scalar.error(), R"(invalid type: string "settings", expected struct PersistentSettingsRecord)");
}

// The array form may end after terminalQuickCommands, the last required member, and no earlier.
TEST(PersistentSettingsRecordTest, ArrayFormMayOnlyOmitDefaultedTrailingFields) {
    const json value = persistent_settings_to_value(testing::every_field_changed());
    json full = json::array();
    for (const auto& [_, member] : value.items()) full.push_back(member);

    json through_voice = full;
    // Keeps indices 0 to 47, that is through voiceTriggerVisible, which leaves the required
    // terminalQuickCommands out.
    through_voice.erase(through_voice.begin() + 48, through_voice.end());  // up to voiceTriggerVisible
    auto read = JsonCodec<PersistentSettingsRecord>::read(through_voice);
    ASSERT_FALSE(read);  // terminalQuickCommands is required
    EXPECT_EQ(read.error(), "invalid length 48, expected struct PersistentSettingsRecord with 54 elements");

    json through_quick = full;
    // Keeps 49 values, ending at terminalQuickCommands; the five members after it take their
    // defaults.
    through_quick.erase(through_quick.begin() + 49, through_quick.end());
    read = JsonCodec<PersistentSettingsRecord>::read(through_quick);
    ASSERT_TRUE(read) << read.error();
    // default_agent_id comes back unset and the interval takes its default of 5, not the changed
    // record's values.
    EXPECT_FALSE(read->default_agent_id);
    EXPECT_EQ(read->git_auto_fetch_interval_minutes, 5u);
    EXPECT_EQ(read->terminal_quick_commands, testing::every_field_changed().terminal_quick_commands);

    json before_last_project = full;
    // Stops before lastProjectPath. That member is optional, but required members follow it, so 12
    // values are too few.
    before_last_project.erase(before_last_project.begin() + 12, before_last_project.end());
    read = JsonCodec<PersistentSettingsRecord>::read(before_last_project);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "invalid length 12, expected struct PersistentSettingsRecord with 54 elements");

    json longer = full;
    // A 55th value is refused rather than ignored.
    longer.push_back(1);
    read = JsonCodec<PersistentSettingsRecord>::read(longer);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "invalid length 55, expected fewer elements in array");
}

}  // namespace
}  // namespace mivora
