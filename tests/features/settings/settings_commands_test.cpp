/*
 * Tests saving, reading and initializing persistent settings, both through
 * save_persistent_settings_with and through the three commands that register_settings_commands
 * adds. Before each test the fixture builds an app managing the database and a BackgroundTrayMenu
 * whose relabel callback records each (id, text) pair and can be made to fail for one id. It also
 * listens for the four settings events and initializes the settings rows. A successful save
 * answers the next revision and then sends four events carrying it. A refused or failed save
 * writes nothing and leaves the revision where it was. Rows are inspected through the fixture's
 * raw and put_raw.
 */
#include "features/settings/settings_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "features/settings/background_tray_menu.hpp"
#include "features/settings/settings_events.hpp"
#include "features/settings/settings_fixture.hpp"
#include "features/settings/settings_store.hpp"
#include "support/invocation.hpp"
#include "support/test_app.hpp"

namespace mivora {
namespace {

// One event as heard by the fixture's listeners: its name and payload.
struct Seen {
    std::string event;
    json payload;
};

// Holds the app, command table, tray and recordings shared by the tests below.
class SettingsCommandsTest : public testing::SettingsDatabaseTest {
protected:
    void SetUp() override {
        testing::SettingsDatabaseTest::SetUp();
        // The callback takes the mutex because saves and command bodies run on other threads. It
        // records the relabel before possibly failing, so failed attempts are also seen.
        tray = std::make_shared<BackgroundTrayMenu>("zh_CN", [this](std::string_view id, const std::string& text) -> Unit {
            std::lock_guard lock(mutex);
            relabels.emplace_back(std::string(id), text);
            if (fail_relabel_of == id) return fail("tray gone");
            return {};
        });
        host::AppBuilder builder;
        builder.manage(db);
        builder.manage(tray);
        app = testing::make_test_app(std::move(builder));
        ASSERT_TRUE(app);
        // One listener per settings event, appending to `seen` in the order the events arrive.
        for (auto name : {kPersistentSettingsUpdatedEvent, kPersistentThemeUpdatedEvent,
                          kPersistentNetworkProxyUpdatedEvent, kPersistentShortcutsUpdatedEvent})
            app->listen(std::string(name), [this, name](const json& payload, const std::string&) {
                std::lock_guard lock(mutex);
                seen.push_back({std::string(name), payload});
            });
        register_settings_commands(table);
        // Seeds the rows with no legacy settings, so every test starts from the stored defaults.
        ASSERT_TRUE(initialize_persistent_settings(*db, std::nullopt));
    }

    // Uses the fixture's own revision counter, which starts at 0 in each test. The commands use
    // PersistentSettingsRevision::shared(), so command tests read a `before` value first.
    Result<std::uint64_t> save(const PersistentSettingsRecord& settings,
                               std::optional<std::vector<std::string>> changed = std::nullopt) {
        return save_persistent_settings_with(revision, *app, *db, settings, changed);
    }

    // Returns the events heard so far and empties the list, so each check sees only what came
    // after the last call.
    std::vector<Seen> take_events() {
        std::lock_guard lock(mutex);
        return std::exchange(seen, {});
    }

    // Dispatch only starts the command; the answer reaches the probe later.
    void dispatch(const std::string& command, json payload, testing::AnswerProbe& probe) {
        auto inv = testing::make_invocation(app.get(), command, std::move(payload), probe, app->get_window("main"));
        EXPECT_TRUE(table.dispatch(inv, TaskRuntime::shared()));
    }

    // Blocks until the command has answered.
    testing::RecordedAnswer call(const std::string& command, json payload) {
        testing::AnswerProbe probe;
        dispatch(command, std::move(payload), probe);
        return probe.wait();
    }

    PersistentSettingsRevision revision;
    std::shared_ptr<BackgroundTrayMenu> tray;
    std::unique_ptr<host::App> app;
    ipc::CommandTable table;
    std::mutex mutex;
    std::vector<Seen> seen;
    std::vector<std::pair<std::string, std::string>> relabels;
    // A relabel fails when its id equals this string.
    std::string fail_relabel_of;
};

// The first save answers 1 and all four events carry 1; the settings event lists each member that
// the save stores.
TEST_F(SettingsCommandsTest, EverySaveAnswersTheNextRevisionAndAnnouncesItOnce) {
    auto settings = testing::every_field_changed();
    auto first = save(settings);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, 1u);

    auto events = take_events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].event, "persistent-settings-updated");
    EXPECT_EQ(events[1].event, "persistent-theme-updated");
    EXPECT_EQ(events[2].event, "persistent-network-proxy-updated");
    EXPECT_EQ(events[3].event, "persistent-shortcuts-updated");
    for (const auto& e : events) EXPECT_EQ(e.payload["revision"], 1u) << e.event;
    EXPECT_EQ(events[1].payload, (json{{"revision", 1}, {"lightTheme", "light-warm"}, {"darkTheme", "dark-mocha"},
                                       {"themeCategory", "light"}}));
    EXPECT_EQ(events[2].payload, (json{{"revision", 1}, {"networkProxyMode", "custom"},
                                       {"networkCustomProxyUrl", "http://127.0.0.1:8080"}, {"networkNoProxy", "localhost"}}));
    EXPECT_EQ(events[3].payload, (json{{"revision", 1},
                                       {"keyboardShortcuts", {{"newTerminal", "Ctrl+T"}, {"openSettings", "Ctrl+,"}}},
                                       {"voiceShortcut", "Alt+Space"}}));

    // Without a list: every member but the three that other code stores, as stored.
    const json& announced = events[0].payload["settings"];
    // 54 members less the three left out below gives 51.
    EXPECT_EQ(announced.size(), 51u);
    for (const char* absent : {"lastProjectPath", "explorerContextMenuEnabled", "terminalQuickCommands"})
        EXPECT_FALSE(announced.contains(absent)) << absent;
    EXPECT_EQ(announced["asrApiKey"], "sk-asr-secret");
    // These three rows keep their seeded values: the save does not write them.
    EXPECT_EQ(raw("general.lastProjectPath"), "null");
    EXPECT_EQ(raw("general.explorerContextMenuEnabled"), "true");
    EXPECT_EQ(raw("quickCommands.terminalCommands"), "[]");

    // Saving the same record again still advances the revision, to 2.
    auto second = save(settings);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 2u);
    for (const auto& e : take_events()) EXPECT_EQ(e.payload["revision"], 2u) << e.event;
}

// With a list, only the listed members are stored and announced. Other events still go out with
// the stored values.
TEST_F(SettingsCommandsTest, ChangedFieldsDecideAloneWhatIsStored) {
    auto settings = default_persistent_settings();
    settings.language = "en";
    settings.light_theme = "light-warm";
    auto saved = save(settings, std::vector<std::string>{"language"});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(raw("general.language"), R"("en")");
    // The light theme changed in the record, but it was not listed, so the row keeps its default.
    EXPECT_EQ(raw("theme.lightTheme"), R"("light-glass")");

    auto events = take_events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].payload, (json{{"revision", 1}, {"settings", {{"language", "en"}}}}));
    EXPECT_EQ(events[1].payload["lightTheme"], "light-glass");
    // A new language relabels both tray entries, in English here.
    EXPECT_EQ(relabels, (std::vector<std::pair<std::string, std::string>>{{"background-show", "Show windows"},
                                                                           {"background-quit", "Quit Mivora"}}));
    EXPECT_EQ(tray->language(), "en");

    // The same language again leaves the tray alone.
    relabels.clear();
    // The tray already shows English, so nothing is relabelled.
    ASSERT_TRUE(save(settings, std::vector<std::string>{"language"}));
    EXPECT_TRUE(relabels.empty());

    // An empty list stores the stored values again and still announces everything.
    take_events();
    settings.dark_theme = "dark-mocha";
    // With an empty list nothing is stored: the dark theme row stays at its default, dark-starry.
    ASSERT_TRUE(save(settings, std::vector<std::string>{}));
    events = take_events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].payload["settings"], json::object());
    EXPECT_EQ(raw("theme.darkTheme"), R"("dark-starry")");

    // A list naming only a member the save never writes succeeds and announces nothing of it.
    settings.last_project_path = "/elsewhere";
    // lastProjectPath is a member the save never writes, so naming it stores nothing and announces
    // nothing, yet the save succeeds.
    ASSERT_TRUE(save(settings, std::vector<std::string>{"lastProjectPath"}));
    EXPECT_EQ(take_events()[0].payload["settings"], json::object());
    EXPECT_EQ(raw("general.lastProjectPath"), "null");
}

// Unknown names are refused before anything happens, even though "language" is valid and listed
// first.
TEST_F(SettingsCommandsTest, AnUnknownFieldNameChangesNothing) {
    auto settings = default_persistent_settings();
    settings.language = "ja";
    // Names are exact, so "Language" counts as unknown.
    for (const char* name : {"noSuchField", "Language"}) {
        auto saved = save(settings, std::vector<std::string>{"language", name});
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), fmt::format("Unknown persistent settings field: {}", name));
    }
    EXPECT_EQ(raw("general.language"), R"("zh_CN")");
    EXPECT_TRUE(take_events().empty());
    // No revision was taken.
    EXPECT_EQ(revision.lock().value(), 0u);
    EXPECT_TRUE(relabels.empty());
}

// The trigger aborts the update of one row in the middle of the save; every row written before it
// must be rolled back.
TEST_F(SettingsCommandsTest, AFailedWriteLeavesTheRowsAndTheRevisionAndSendsNothing) {
    exec("CREATE TRIGGER refuse_renderer BEFORE UPDATE ON app_settings WHEN NEW.key = 'terminal.renderer' "
         "BEGIN SELECT RAISE(ABORT, 'renderer refused'); END");
    auto saved = save(testing::every_field_changed());
    ASSERT_FALSE(saved);
    // The error names the row key and carries the trigger's message.
    EXPECT_EQ(saved.error(), "保存设置 terminal.renderer 失败: renderer refused");
    EXPECT_EQ(raw("general.language"), R"("zh_CN")");  // written before the failing row, and rolled back
    EXPECT_TRUE(take_events().empty());
    // The revision was not advanced, so the next successful save answers 1.
    EXPECT_EQ(revision.lock().value(), 0u);
    exec("DROP TRIGGER refuse_renderer");

    // A row spoiled behind the save's back reads as its default on the reload; the save stands.
    exec("CREATE TRIGGER spoil AFTER UPDATE ON app_settings WHEN NEW.key = 'git.autoFetch' "
         "BEGIN UPDATE app_settings SET value = 'maybe' WHERE key = 'git.autoFetch'; END");
    ::testing::internal::CaptureStderr();
    saved = save(testing::every_field_changed());
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, 1u);
    EXPECT_EQ(raw("general.language"), R"("en")");
    EXPECT_NE(said.find("Stored setting git.autoFetch "), std::string::npos) << said;
    auto events = take_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].payload["settings"]["gitAutoFetch"], true);  // the default, not the sent false
}

// A failed relabel does not fail the save, and the tray keeps its old language. So the next save
// with the same language still relabels.
TEST_F(SettingsCommandsTest, ATrayThatFailsToRelabelIsTriedAgainNextTime) {
    auto settings = default_persistent_settings();
    settings.language = "ja";
    fail_relabel_of = "background-quit";
    ASSERT_TRUE(save(settings));  // the failure is not the save's
    EXPECT_EQ(tray->language(), "zh_CN");
    fail_relabel_of.clear();
    relabels.clear();
    ASSERT_TRUE(save(settings));
    EXPECT_EQ(tray->language(), "ja");
    EXPECT_EQ(relabels, (std::vector<std::pair<std::string, std::string>>{{"background-show", "ウィンドウを表示"},
                                                                           {"background-quit", "Mivora を終了"}}));
}

// 4 threads × 5 saves gives 20 saves of 4 events each, 80 in all. Index i/4+1 means each save's
// four events arrive together and saves arrive in revision order.
TEST_F(SettingsCommandsTest, ConcurrentSavesAnnounceInRevisionOrder) {
    auto settings = default_persistent_settings();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) ASSERT_TRUE(save(settings, std::vector<std::string>{"language"}));
        });
    for (auto& t : threads) t.join();
    auto events = take_events();
    ASSERT_EQ(events.size(), 80u);
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].payload["revision"], i / 4 + 1) << i;
}

// Only "en" and "ja" pick their own bundle. Anything else, including "EN" and the empty string,
// gets the zh_CN bundle.
TEST(SettingsTrayLabelsTest, LanguagesPickTheirBundle) {
    EXPECT_EQ(tray_menu_labels("en").show, "Show windows");
    EXPECT_EQ(tray_menu_labels("en").quit, "Quit Mivora");
    EXPECT_EQ(tray_menu_labels("ja").show, "ウィンドウを表示");
    for (const char* other : {"zh_CN", "", "EN", "fr"}) {
        EXPECT_EQ(tray_menu_labels(other).show, "显示窗口") << other;
        EXPECT_EQ(tray_menu_labels(other).quit, "退出 Mivora") << other;
    }
}

// ---- through the command table ------------------------------------------------------------------

TEST_F(SettingsCommandsTest, RowsAreTheTableOnes) {
    // The table holds exactly three rows, in this order.
    ASSERT_EQ(table.entries().size(), 3u);
    auto keys = [&](std::size_t i) {
        std::vector<std::string> out;
        for (const auto& p : table.entries()[i].params) out.push_back(p.key);
        return out;
    };
    // Each row's first parameter is its deferred answer (the body runs on the stored settings' queue).
    EXPECT_EQ(table.entries()[0].name, "initialize_persistent_settings");
    EXPECT_EQ(keys(0), (std::vector<std::string>{"", "", "legacySettings"}));
    EXPECT_EQ(table.entries()[1].name, "get_persistent_settings");
    EXPECT_EQ(keys(1), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(table.entries()[2].name, "save_persistent_settings");
    EXPECT_EQ(keys(2), (std::vector<std::string>{"", "", "settings", "changedFields", ""}));
    // Every row is registered as Sync, although the answer comes later from the queue.
    for (const auto& e : table.entries()) EXPECT_EQ(e.kind, ipc::CommandKind::Sync) << e.name;
}

// While the database is busy elsewhere, dispatching returns at once; the calls then run in the
// order they came: a read sees the saves before it, and the saves' events leave in revision order.
TEST_F(SettingsCommandsTest, CallsWaitOffTheDispatchingThreadAndKeepTheirOrder) {
    json english = persistent_settings_to_value(default_persistent_settings());
    english["language"] = "en";
    json japanese = english;
    japanese["language"] = "ja";
    // Commands use the shared revision counter, so expected answers are counted from its current
    // value.
    const auto before = PersistentSettingsRevision::shared().lock().value();
    take_events();

    testing::AnswerProbe first, second, read;
    {
        // Holding the database lock keeps all three bodies waiting while dispatch returns.
        auto busy = db->lock();
        dispatch("save_persistent_settings", {{"settings", english}, {"changedFields", {"language"}}}, first);
        dispatch("save_persistent_settings", {{"settings", japanese}, {"changedFields", {"language"}}}, second);
        dispatch("get_persistent_settings", json::object(), read);
        // After 20 ms none of the three has answered.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(first.current().count + second.current().count + read.current().count, 0);
    }
    // The revisions follow dispatch order, and the read that was dispatched last sees the second
    // save's "ja".
    EXPECT_EQ(first.wait().body, std::to_string(before + 1));
    EXPECT_EQ(second.wait().body, std::to_string(before + 2));
    auto answer = read.wait();
    ASSERT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(json::parse(answer.body)["language"], "ja");

    std::vector<std::uint64_t> revisions;
    for (const auto& e : take_events()) revisions.push_back(e.payload["revision"].get<std::uint64_t>());
    // Four events at the first revision, then four at the second.
    std::vector<std::uint64_t> expected(4, before + 1);
    expected.insert(expected.end(), 4, before + 2);
    EXPECT_EQ(revisions, expected);
    EXPECT_EQ(raw("general.language"), R"("ja")");
}

// Extra payload members and a null payload are both ignored.
TEST_F(SettingsCommandsTest, GetAnswersTheInterfaceFormInDeclarationOrder) {
    auto answer = call("get_persistent_settings", json{{"ignored", true}});
    ASSERT_TRUE(answer.ok) << answer.body;
    EXPECT_TRUE(answer.body.starts_with(R"({"auxiliaryDockWidth":null,"auxiliaryDockWidths":null,"lightTheme":"light-glass","darkTheme":"dark-starry",)"))
        << answer.body;
    EXPECT_TRUE(answer.body.ends_with(R"("gitAutoFetch":true,"gitAutoFetchIntervalMinutes":5,"defaultGitCommitMessageProfileId":"conventional-zh-full"})"))
        << answer.body;

    // A damaged row answers its default; the rest reads as stored.
    put_raw("theme.lightTheme", "bare");
    put_raw("theme.darkTheme", R"("dark-mocha")");
    ::testing::internal::CaptureStderr();
    answer = call("get_persistent_settings", nullptr);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer.ok) << answer.body;
    EXPECT_TRUE(answer.body.starts_with(R"({"auxiliaryDockWidth":null,"auxiliaryDockWidths":null,"lightTheme":"light-glass","darkTheme":"dark-mocha",)"))
        << answer.body;
}

// Arguments are read by the record codec, and its error is wrapped with the argument and command
// names and sent as a JSON string.
TEST_F(SettingsCommandsTest, SaveReadsItsArgumentsByTheRecordRules) {
    json settings = persistent_settings_to_value(default_persistent_settings());
    settings.erase("voiceTriggerVisible");
    auto answer = call("save_persistent_settings", json{{"settings", settings}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body,
              json("invalid args `settings` for command `save_persistent_settings`: missing field `voiceTriggerVisible`").dump());

    answer = call("save_persistent_settings", json::object());
    EXPECT_FALSE(answer.ok);
    // Omitting "settings" is refused with its own message.
    EXPECT_NE(answer.body.find("missing required key settings"), std::string::npos) << answer.body;

    settings["voiceTriggerVisible"] = true;
    settings["networkProxyMode"] = nullptr;
    answer = call("save_persistent_settings", json{{"settings", settings}});
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.body.find("invalid type: null, expected a string"), std::string::npos) << answer.body;

    settings["networkProxyMode"] = "disabled";
    // The omitted scrollback takes its default of 5000 and overwrites the stored 9999. The unknown
    // member is ignored, and a null changedFields stores every member.
    settings.erase("terminalScrollback");
    settings["somethingElse"] = 1;
    put_raw("terminal.scrollback", "9999");
    const auto before = PersistentSettingsRevision::shared().lock().value();
    answer = call("save_persistent_settings", json{{"settings", settings}, {"changedFields", nullptr}});
    ASSERT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(answer.body, std::to_string(before + 1));
    EXPECT_EQ(raw("terminal.scrollback"), "5000");
    EXPECT_EQ(raw("network.proxyMode"), R"("disabled")");

    // Each successful call advances the shared revision by one.
    answer = call("save_persistent_settings", json{{"settings", settings}, {"changedFields", {"language"}}});
    ASSERT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(answer.body, std::to_string(before + 2));
}

// legacySettings is read and checked even when the table already holds rows and nothing will be
// seeded from it.
TEST_F(SettingsCommandsTest, InitializeReadsLegacySettingsEvenWhenItWillNotSeed) {
    json legacy = persistent_settings_to_value(testing::every_field_changed());
    legacy.erase("asrModel");
    // The missing member refuses the call before anything else is done.
    auto answer = call("initialize_persistent_settings", json{{"legacySettings", legacy}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body,
              json("invalid args `legacySettings` for command `initialize_persistent_settings`: missing field `asrModel`")
                  .dump());

    legacy["asrModel"] = "x";
    answer = call("initialize_persistent_settings", json{{"legacySettings", legacy}});
    ASSERT_TRUE(answer.ok) << answer.body;
    // The table was seeded in SetUp, so the answer is the stored defaults, not the legacy values.
    EXPECT_EQ(answer.body, persistent_settings_to_value(default_persistent_settings()).dump());

    // On an empty table, null is the same as no legacy settings.
    exec("DELETE FROM app_settings");
    answer = call("initialize_persistent_settings", json{{"legacySettings", nullptr}});
    ASSERT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(answer.body, persistent_settings_to_value(default_persistent_settings()).dump());
    // Seeding an empty table writes 52 rows.
    EXPECT_EQ(row_count(), 52);
}

// Bounds are checked before any row is written, so a single bad field stops the whole save.
TEST_F(SettingsCommandsTest, AValueOutOfBoundsRefusesTheWholeSaveBeforeAnythingIsWritten) {
    auto settings = testing::every_field_changed();
    settings.terminal_font_size = 1'000'000'000'000'000'000;
    auto saved = save(settings);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(),
              "Invalid persistent settings field terminalFontSize: must be a whole number from 6 to 72 (got "
              "1000000000000000000)");
    // The fields before and after it in the record are not written either.
    EXPECT_EQ(raw("general.language"), R"("zh_CN")");
    // 14 and Ctrl+Shift+V are the seeded defaults; the changed record's values never reached the
    // rows.
    EXPECT_EQ(raw("terminal.fontSize"), "14");
    EXPECT_EQ(raw("voice.shortcut"), R"("Ctrl+Shift+V")");
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(revision.lock().value(), 0u);

    // The command answers the same text.
    auto answer = call("save_persistent_settings", json{{"settings", persistent_settings_to_value(settings)}});
    EXPECT_FALSE(answer.ok);
    // The command's failure body is the same text as a JSON string.
    EXPECT_EQ(answer.body, json(saved.error()).dump());
}

// With a list, only the listed members are checked, so an unlisted row that is stored out of
// bounds does not stand in the way.
TEST_F(SettingsCommandsTest, WithChangedFieldsOnlyTheValuesBroughtInAreChecked) {
    // A value an earlier version stored out of bounds does not block saving other fields.
    put_raw("terminal.fontSize", "1000");
    auto settings = default_persistent_settings();
    settings.language = "ja";
    auto saved = save(settings, std::vector<std::string>{"language"});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(raw("general.language"), R"("ja")");
    // The out-of-bounds row is left as it was.
    EXPECT_EQ(raw("terminal.fontSize"), "1000");

    settings.voice_polish_style = "custom";
    // A listed member that is out of bounds refuses the save, and its row keeps its default.
    saved = save(settings, std::vector<std::string>{"language", "voicePolishStyle"});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("Invalid persistent settings field voicePolishStyle: ")) << saved.error();
    EXPECT_EQ(raw("voice.polishStyle"), R"("paragraphs")");
}

// 600 shortcuts exceed the 512 limit, so the legacy record is dropped as a whole. The empty table
// is seeded with the defaults, and exactly one line goes to stderr.
TEST_F(SettingsCommandsTest, LegacySettingsOutOfBoundsSeedTheDefaultsWithOneLine) {
    exec("DELETE FROM app_settings");
    json legacy = persistent_settings_to_value(testing::every_field_changed());
    legacy["keyboardShortcuts"] = json::object();
    for (int i = 0; i < 600; ++i) legacy["keyboardShortcuts"][fmt::format("action{}", i)] = "Ctrl+K";
    ::testing::internal::CaptureStderr();
    auto answer = call("initialize_persistent_settings", json{{"legacySettings", legacy}});
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(answer.body, persistent_settings_to_value(default_persistent_settings()).dump());
    EXPECT_EQ(said,
              "Ignoring the page's legacy settings: Invalid persistent settings field keyboardShortcuts: must hold at "
              "most 512 entries (got 600)\n");
    // The language row holds the default, not the legacy record's changed value.
    EXPECT_EQ(raw("general.language"), R"("zh_CN")");
}

}  // namespace
}  // namespace mivora
