/*
 * Exercises the settings store against a real database. It covers loading defaults from an empty
 * table, round-tripping a full record, and tolerating damaged rows with one diagnostic per value.
 * It also covers the corrections applied on load and the normalisation applied on save. Further
 * tests check that a save lands whole or not at all, whether it fails at a refused row, on a full
 * file or by a killed process. Others check that credentials are protected at rest and that
 * seeding a fresh table from legacy settings happens once, even with threads racing.
 */
#include "features/settings/settings_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cmath>
#include <functional>
#include <random>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include "features/settings/settings_fixture.hpp"
#include "core/random.hpp"

namespace mivora {
namespace {

using SettingsStoreTest = testing::SettingsDatabaseTest;

TEST_F(SettingsStoreTest, EmptyTableLoadsTheDefaults) {
    // All defaults come from code; asr_auth_mode is checked by value because it reads as
    // token-plan when neither a key nor a mode is stored.
    auto loaded = load_persistent_settings(*db);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, default_persistent_settings());
    EXPECT_EQ(loaded->asr_auth_mode, "token-plan");
    EXPECT_EQ(row_count(), 0);  // loading writes nothing
}

TEST_F(SettingsStoreTest, WholeRecordRoundTripsAndOtherKeysSurvive) {
    // A key outside the record, planted before the save, must pass through untouched.
    put_raw("general.background", R"({"runInBackground":true,"askBeforeClose":false})");
    const auto record = testing::every_field_changed();
    // The three true arguments also write the switched rows (last project path, explorer menu,
    // quick commands).
    ASSERT_TRUE(save_settings_to_database(*db, record, true, true, true));
    auto loaded = load_persistent_settings(*db);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, record);
    EXPECT_EQ(raw("general.background"), R"({"runInBackground":true,"askBeforeClose":false})");
    // 55 is the 54 rows the record owns when both dock widths and every switched row are written,
    // plus general.background.
    EXPECT_EQ(row_count(), 55);

    // Stored forms as the other readers of these keys expect them.
    EXPECT_EQ(raw("theme.lightTheme"), R"("light-warm")");
    EXPECT_EQ(raw("general.lastProjectPath"), R"("/home/me/项目")");
    EXPECT_EQ(raw("terminal.lineHeight"), "1.25");
    EXPECT_EQ(raw("keyboard.shortcuts"), R"({"newTerminal":"Ctrl+T","openSettings":"Ctrl+,"})");
    EXPECT_EQ(raw("quickCommands.terminalCommands"), R"([{"command":"make","name":"build"}])");
    EXPECT_EQ(raw("git.autoFetchIntervalMinutes"), "30");
}

// Each case plants one unreadable value next to a valid language row and loads twice while
// capturing stderr; it expects the bad field at its default, its row unchanged and a single
// diagnostic line.
TEST_F(SettingsStoreTest, AStoredValueThatDoesNotReadCountsAsItsDefaultWithOneLineNamingItsKey) {
    struct Case {
        const char* key;
        const char* stored;
        const char* cause_part;  // a piece of the cause, or empty
    };
    // The cases cover an unknown theme name, a fraction or a quoted string for an integer, a
    // negative or fractional u32, null for the dock widths, a wrongly typed map entry, a short
    // array or an incomplete object for the sound map, a duplicate field, a number for a bool, and
    // a credential that is not JSON text. Duplicates are refused for the Feishu events, whereas
    // the dock widths map keeps the last repeat.
    const Case cases[] = {
        {"theme.lightTheme", "light-glass", ""},
        {"editor.fontSize", "14.5", ""},
        {"editor.fontSize", R"("14")", ""},
        {"git.autoFetchIntervalMinutes", "-1", "u32"},
        {"git.autoFetchIntervalMinutes", "5.5", ""},
        {"layout.auxiliaryDockWidths", "null", ""},
        {"layout.auxiliaryDockWidth", "null", ""},
        {"keyboard.shortcuts", R"({"a":1})", ""},
        {"notification.soundMap", R"(["a","b"])", "struct NotificationSoundMapRecord with 3 elements"},
        {"notification.soundMap", R"({"taskComplete":"a","error":"b"})", "missing field `waiting`"},
        {"notification.feishu.events", R"({"completed":true,"completed":false,"error":true,"waiting":true,"permission":true})",
         "duplicate field `completed`"},
        {"general.startupRestoreLastProject", "1", ""},
        {"voice.apiKey", "sk-unquoted", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.stored);
        // Emptied each round so that only this case's row and the language row exist.
        exec("DELETE FROM app_settings");
        put_raw(c.key, c.stored);
        // A valid row beside the bad one shows that one failure does not discard the rest of the
        // load.
        put_raw("general.language", R"("en")");
        ::testing::internal::CaptureStderr();
        auto loaded = load_persistent_settings(*db);
        // A second load in the same process must not report the value again; the line count below
        // checks this.
        auto again = load_persistent_settings(*db);
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(loaded) << loaded.error();
        ASSERT_TRUE(again) << again.error();
        auto expected = default_persistent_settings();
        expected.language = "en";  // the other rows read as stored
        EXPECT_EQ(*loaded, expected);
        EXPECT_EQ(raw(c.key), c.stored);  // nothing is repaired or deleted

        // One line for the value, however often it is loaded, naming the key and the cause (but
        // never a piece of a credential).
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_NE(said.find(fmt::format("Stored setting {} ", c.key)), std::string::npos) << said;
        // For the credential, only the English prefix is required, and the output must hold
        // nothing beginning with sk-.
        if (std::string_view(c.key) == "voice.apiKey") {
            EXPECT_EQ(said.find("sk-"), std::string::npos) << said;
        } else {
            EXPECT_NE(said.find(fmt::format("解析设置 {} 失败: ", c.key)), std::string::npos) << said;
            // An empty cause_part always matches, since find of an empty string returns 0.
            EXPECT_NE(said.find(c.cause_part), std::string::npos) << said;
        }
    }
    // Several damaged rows, and a value that is not text at all: each is named, the rest still reads.
    exec("DELETE FROM app_settings");
    // Unquoted oops is not valid JSON, so this row and the dark theme row both fail to parse.
    put_raw("git.defaultCommitMessageProfileId", "oops");
    put_raw("theme.darkTheme", "oops");
    put_raw("general.language", R"("ja")");
    // A blob literal stored where the load reads only text.
    exec("INSERT INTO app_settings VALUES ('terminal.fontSize', X'3133', 0)");
    ::testing::internal::CaptureStderr();
    auto loaded = load_persistent_settings(*db);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->language, "ja");
    EXPECT_EQ(loaded->dark_theme, default_persistent_settings().dark_theme);
    EXPECT_EQ(loaded->terminal_font_size, default_persistent_settings().terminal_font_size);
    EXPECT_EQ(loaded->default_git_commit_message_profile_id,
              default_persistent_settings().default_git_commit_message_profile_id);
    for (const char* key : {"theme.darkTheme", "terminal.fontSize", "git.defaultCommitMessageProfileId"})
        EXPECT_NE(said.find(fmt::format("Stored setting {} ", key)), std::string::npos) << key << "\n" << said;
    // The blob is reported by its type, not by its content.
    EXPECT_NE(said.find("column value holds a blob, not text"), std::string::npos) << said;

    // A statement that fails still fails the load, with the first key's text.
    exec("DROP TABLE app_settings");
    auto broken = load_persistent_settings(*db);
    ASSERT_FALSE(broken);
    // theme.lightTheme is the first key the load reads, so its name is in the error.
    EXPECT_EQ(broken.error(), "读取设置 theme.lightTheme 失败: no such table: app_settings");
}

// Each case stores one row and checks the field after loading, then compares the row to prove the
// correction lives only in memory.
TEST_F(SettingsStoreTest, LoadAppliesItsCorrections) {
    struct Case {
        const char* key;
        const char* stored;
        std::function<bool(const PersistentSettingsRecord&)> check;
    };
    // Only an exact, case-sensitive cmd survives as the shell; anything else becomes powershell.
    // The fetch interval is clamped to 1..60, even at the u32 maximum. null clears the optional
    // fields, and extra or repeated object members are ignored, with the last repeat winning.
    const Case cases[] = {
        {"terminal.defaultShell", R"("cmd")", [](auto& r) { return r.default_terminal_shell == "cmd"; }},
        {"terminal.defaultShell", R"("bash")", [](auto& r) { return r.default_terminal_shell == "powershell"; }},
        {"terminal.defaultShell", R"("CMD")", [](auto& r) { return r.default_terminal_shell == "powershell"; }},
        {"terminal.defaultShell", R"("cmd.exe")", [](auto& r) { return r.default_terminal_shell == "powershell"; }},
        {"terminal.defaultShell", R"("")", [](auto& r) { return r.default_terminal_shell == "powershell"; }},
        {"git.autoFetchIntervalMinutes", "0", [](auto& r) { return r.git_auto_fetch_interval_minutes == 1; }},
        {"git.autoFetchIntervalMinutes", "61", [](auto& r) { return r.git_auto_fetch_interval_minutes == 60; }},
        {"git.autoFetchIntervalMinutes", "4294967295", [](auto& r) { return r.git_auto_fetch_interval_minutes == 60; }},
        {"git.autoFetchIntervalMinutes", "30", [](auto& r) { return r.git_auto_fetch_interval_minutes == 30; }},
        {"terminal.lineHeight", "2", [](auto& r) { return r.terminal_line_height == 2.0; }},
        {"general.lastProjectPath", "null", [](auto& r) { return !r.last_project_path; }},
        {"agents.defaultAgentId", "null", [](auto& r) { return !r.default_agent_id; }},
        {"agents.permissionDefaults", "null", [](auto& r) { return r.agent_permission_defaults.is_null(); }},
        {"notification.soundMap", R"(["a","b","c"])",
         [](auto& r) { return r.notification_sound_map == NotificationSoundMapRecord{"a", "b", "c"}; }},
        {"notification.feishu.events", R"({"permission":false,"waiting":true,"error":true,"completed":true,"extra":1})",
         [](auto& r) { return r.feishu_notification_events == FeishuNotificationEventsRecord{true, true, true, false}; }},
        {"layout.auxiliaryDockWidths", R"({"file":300,"file":310})",
         [](auto& r) { return r.auxiliary_dock_widths == std::map<std::string, double>{{"file", 310.0}}; }},
        // Stored credentials that older versions wrote in the clear still read.
        {"voice.apiKey", R"("sk-plain")", [](auto& r) { return r.asr_api_key == "sk-plain" && r.asr_auth_mode == "api"; }},
        {"voice.polishApiKey", R"("pk-plain")", [](auto& r) { return r.voice_polish_api_key == "pk-plain"; }},
        // The speech auth mode, when not stored, follows the key.
        {"voice.apiKey", R"("  TP-abc")", [](auto& r) { return r.asr_auth_mode == "token-plan"; }},
        {"voice.apiKey", "\"\u3000\\ttp-abc \"", [](auto& r) { return r.asr_auth_mode == "token-plan"; }},
        {"voice.apiKey", R"("   ")", [](auto& r) { return r.asr_auth_mode == "token-plan"; }},
        {"voice.apiKey", R"("tpx-abc")", [](auto& r) { return r.asr_auth_mode == "api"; }},
    };
    // For the speech key, a key that is blank after trimming, including ideographic spaces and
    // tabs, or one starting with tp- in either case, gives token-plan; tpx- and other prefixes
    // give api.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.stored);
        exec("DELETE FROM app_settings");
        put_raw(c.key, c.stored);
        auto loaded = load_persistent_settings(*db);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_TRUE(c.check(*loaded));
        EXPECT_EQ(raw(c.key), c.stored);  // corrections are never written back
        // Exactly one row remains: the load inserts nothing, not even for fields it corrected.
        EXPECT_EQ(row_count(), 1);
    }
    // A stored auth mode is taken as it is, whatever the key would give.
    exec("DELETE FROM app_settings");
    put_raw("voice.apiKey", R"("tp-abc")");
    put_raw("voice.authMode", R"("api")");
    EXPECT_EQ(load_persistent_settings(*db)->asr_auth_mode, "api");
}

// Each case saves the defaults with one change and reads back the single row that change affects.
TEST_F(SettingsStoreTest, SaveNormalisesWhatItStores) {
    struct Case {
        std::function<void(PersistentSettingsRecord&)> change;
        const char* key;
        std::optional<std::string> stored;  // nullopt: row left as it was (absent here)
    };
    // Dock widths are clamped to 220..880, and a NaN or absent width writes no row. In the widths
    // map, sidebar is dropped although 300 is in range, and a lone infinite entry leaves {}. The
    // fetch interval is clamped to 1..60, and doubles keep a decimal point, so 1 is stored as 1.0.
    const Case cases[] = {
        {[](auto& r) { r.auxiliary_dock_width = 1000; }, "layout.auxiliaryDockWidth", "880.0"},
        {[](auto& r) { r.auxiliary_dock_width = 100; }, "layout.auxiliaryDockWidth", "220.0"},
        {[](auto& r) { r.auxiliary_dock_width = 300.5; }, "layout.auxiliaryDockWidth", "300.5"},
        {[](auto& r) { r.auxiliary_dock_width = std::nan(""); }, "layout.auxiliaryDockWidth", std::nullopt},
        {[](auto& r) { r.auxiliary_dock_width.reset(); }, "layout.auxiliaryDockWidth", std::nullopt},
        {[](auto& r) { r.auxiliary_dock_widths = std::map<std::string, double>{{"file", 150}, {"terminal", 900}, {"sidebar", 300}}; },
         "layout.auxiliaryDockWidths", R"({"file":220.0,"terminal":880.0})"},
        {[](auto& r) { r.auxiliary_dock_widths = std::map<std::string, double>{{"task", INFINITY}}; },
         "layout.auxiliaryDockWidths", "{}"},
        {[](auto& r) { r.auxiliary_dock_widths.reset(); }, "layout.auxiliaryDockWidths", std::nullopt},
        {[](auto& r) { r.git_auto_fetch_interval_minutes = 0; }, "git.autoFetchIntervalMinutes", "1"},
        {[](auto& r) { r.git_auto_fetch_interval_minutes = 90; }, "git.autoFetchIntervalMinutes", "60"},
        {[](auto& r) { r.terminal_line_height = 1; }, "terminal.lineHeight", "1.0"},
        {[](auto& r) { r.default_agent_id.reset(); }, "agents.defaultAgentId", "null"},
        {[](auto& r) { r.notification_sound_map = {"a", "b", "c"}; }, "notification.soundMap",
         R"({"error":"b","taskComplete":"a","waiting":"c"})"},
        // The Feishu rows follow remoteNotifications.feishu where it says something usable.
        {[](auto& r) {
             // The record's own flag says false, but remoteNotifications.feishu.enabled true is
             // what gets stored.
             r.feishu_notification_enabled = false;
             r.remote_notifications = json{{"feishu", {{"enabled", true}, {"thresholdMs", 60000}, {"events", {{"error", false}}}}}};
         },
         "notification.feishu.enabled", "true"},
        {[](auto& r) { r.remote_notifications = json{{"feishu", {{"thresholdMs", 60000}}}}; },
         "notification.feishu.thresholdMs", "60000"},
        {[](auto& r) { r.remote_notifications = json{{"feishu", {{"events", {{"error", false}, {"waiting", "no"}}}}}}; },
         "notification.feishu.events", R"({"completed":true,"error":false,"permission":true,"waiting":true})"},
        {[](auto& r) { r.remote_notifications = json{{"feishu", {{"thresholdMs", -5}}}}; },
         "notification.feishu.thresholdMs", "300000"},
        {[](auto& r) { r.remote_notifications = json{{"feishu", {{"thresholdMs", 1500.5}}}}; },
         "notification.feishu.thresholdMs", "300000"},
        {[](auto& r) {
             // A bare true instead of an object says nothing usable, so the record's own flag is
             // stored.
             r.feishu_notification_enabled = true;
             r.remote_notifications = json{{"feishu", true}};
         },
         "notification.feishu.enabled", "true"},
        {[](auto& r) { r.remote_notifications = json{{"feishu", {{"enabled", "yes"}}}}; }, "notification.feishu.enabled",
         "false"},
    };
    // Values under remoteNotifications.feishu of the wrong type or out of range are skipped in
    // favour of the record's own value: a negative or fractional threshold, a string enabled, or a
    // string event flag.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(fmt::format("case {} ({})", i, cases[i].key));
        exec("DELETE FROM app_settings");
        auto record = default_persistent_settings();
        cases[i].change(record);
        // This save leaves the switched rows alone, which is why no case targets them.
        ASSERT_TRUE(save_persistent_settings_all(*db, record));
        EXPECT_EQ(raw(cases[i].key), cases[i].stored);
    }
}

// Rows planted under the three switched keys and under the dock width must survive a save that
// does not ask for them.
TEST_F(SettingsStoreTest, SwitchedRowsAreWrittenOnlyWhenAsked) {
    put_raw("general.lastProjectPath", R"("/kept")");
    put_raw("general.explorerContextMenuEnabled", "true");
    put_raw("quickCommands.terminalCommands", "[1]");
    put_raw("layout.auxiliaryDockWidth", "500.0");
    auto record = testing::every_field_changed();
    // An absent width writes no row, so the planted 500.0 survives as well.
    record.auxiliary_dock_width.reset();
    ASSERT_TRUE(save_persistent_settings_all(*db, record));
    EXPECT_EQ(raw("general.lastProjectPath"), R"("/kept")");
    EXPECT_EQ(raw("general.explorerContextMenuEnabled"), "true");
    EXPECT_EQ(raw("quickCommands.terminalCommands"), "[1]");
    EXPECT_EQ(raw("layout.auxiliaryDockWidth"), "500.0");
    EXPECT_EQ(row_count(), 54);  // the 50 rows of the save and the 4 it left alone

    // With all three flags true, each switched row is rewritten from the record.
    ASSERT_TRUE(save_settings_to_database(*db, record, true, true, true));
    EXPECT_EQ(raw("general.lastProjectPath"), R"("/home/me/项目")");
    EXPECT_EQ(raw("general.explorerContextMenuEnabled"), "false");
    EXPECT_EQ(raw("quickCommands.terminalCommands"), R"([{"command":"make","name":"build"}])");
}

// Every row of a save lands, or none does: a save that fails at any row, or on a full file, leaves
// the stored record exactly as it was.
TEST_F(SettingsStoreTest, AFailedSaveChangesNothing) {
    // Snapshot of every row sorted by key, compared before and after each failed save.
    auto all_rows = [&] {
        auto conn = db->lock();
        auto stmt = Statement::prepare(conn.get(), "SELECT key, value FROM app_settings ORDER BY key");
        std::vector<std::pair<std::string, std::string>> out;
        while (stmt && *stmt->step())
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0)),
                             reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 1)));
        return out;
    };
    struct Case {
        std::string what;
        std::function<void()> obstruct;  // makes the save fail
        std::function<void()> clear;     // undoes it
        std::string error_part;
    };
    // Builds an obstruction that aborts any insert or update of one key, so the save fails partway
    // through at a chosen row; {0} fills in the key for both triggers.
    auto refusing = [&](std::string key) {
        return [this, key] {
            exec(fmt::format("CREATE TRIGGER refuse_i BEFORE INSERT ON app_settings WHEN NEW.key = '{0}' "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END; "
                             "CREATE TRIGGER refuse_u BEFORE UPDATE ON app_settings WHEN NEW.key = '{0}' "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                             key));
        };
    };
    auto untrigger = [this] { exec("DROP TRIGGER refuse_i; DROP TRIGGER refuse_u;"); };
    // The file may not grow past its present size: a full disk, as SQLite meets it.
    auto fill = [this] {
        auto conn = db->lock();
        auto pages = Statement::prepare(conn.get(), "PRAGMA page_count");
        ASSERT_TRUE(pages && *pages->step());
        // The limit is the current page count, so any write that needs a new page fails with
        // SQLITE_FULL.
        const auto limit = fmt::format("PRAGMA max_page_count = {}", sqlite3_column_int64(pages->get(), 0));
        ASSERT_EQ(sqlite3_exec(conn.get(), limit.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    };
    // Restores a large page limit so later saves can grow the file again.
    auto unfill = [this] { exec("PRAGMA max_page_count = 1073741823"); };
    // Refusals at the first, a middle and the last row show a rollback wherever the failure falls;
    // each error names the refused key.
    const std::vector<Case> cases = {
        {"the first row", refusing("theme.lightTheme"), untrigger, "保存设置 theme.lightTheme 失败: refused"},
        {"a middle row", refusing("terminal.renderer"), untrigger, "保存设置 terminal.renderer 失败: refused"},
        {"the last row", refusing("git.defaultCommitMessageProfileId"), untrigger,
         "保存设置 git.defaultCommitMessageProfileId 失败: refused"},
        {"a full file", fill, unfill, "database or disk is full"},
    };
    auto before = default_persistent_settings();
    before.voice_polish_instructions = "before";
    auto record = testing::every_field_changed();
    // The 256 KiB value forces the save to need new pages, so the full-file case fails even though
    // the other rows would fit in place.
    record.voice_polish_instructions = std::string(256 * 1024, 'x');  // more than the full file can take
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round first stores a known record without obstruction, so the snapshot reflects a
        // finished save rather than leftovers.
        ASSERT_TRUE(save_settings_to_database(*db, before, true, true, true));
        const auto stored = all_rows();
        c.obstruct();

        auto saved = save_settings_to_database(*db, record, true, true, true);
        ASSERT_FALSE(saved);
        EXPECT_NE(saved.error().find(c.error_part), std::string::npos) << saved.error();
        EXPECT_EQ(all_rows(), stored);
        c.clear();
        // Checked again once writes are possible, so no half-written save appears after the
        // obstacle is removed.
        EXPECT_EQ(all_rows(), stored);
    }
    // With the obstacle gone the same save goes through whole.
    ASSERT_TRUE(save_settings_to_database(*db, record, true, true, true));
    EXPECT_EQ(load_persistent_settings(*db).value(), record);
}

// A process killed at any moment of a save leaves one whole record: the one before or the one after.
TEST_F(SettingsStoreTest, AProcessKilledDuringSavesLeavesOneWholeRecord) {
    // first differs from second in every field, so a mix of the two would show in almost any
    // field.
    const auto first = testing::every_field_changed();
    auto second = default_persistent_settings();
    second.language = "ja";
    // The records as they read back (the save leaves the three switched rows to other code).
    ASSERT_TRUE(save_persistent_settings_all(*db, first));
    // Compared against what loads back rather than the records themselves, because this save does
    // not write the switched rows.
    const auto first_stored = load_persistent_settings(*db).value();
    ASSERT_TRUE(save_persistent_settings_all(*db, second));
    const auto second_stored = load_persistent_settings(*db).value();
    ASSERT_NE(first_stored, second_stored);

    const auto data_dir = dir.path() / "data";
    // Seeded from the device, so each run kills the child at different moments.
    std::mt19937 random(std::random_device{}());
    int mixed = 0;
    for (int round = 0; round < 20; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child opens its own connection and saves the two records alternately without end;
        // only SIGKILL should stop it, and exit codes 2 to 4 mark an open or save failure.
        if (child == 0) {
            ::close(ready[0]);
            auto own = open_database(data_dir);
            if (!own) ::_exit(2);
            for (unsigned i = 0;; ++i) {
                if (!save_persistent_settings_all(**own, i % 2 == 0 ? first : second)) ::_exit(3);
                // Readiness is signalled only after the first save completes, so the file holds a
                // whole record before any kill.
                if (i == 0 && ::write(ready[1], "r", 1) != 1) ::_exit(4);
            }
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the saving process did not get going";
        ::close(ready[0]);
        // A random pause of up to 20 ms lands the kill at varying points within a save.
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process ended on its own: " << status;

        // The next start reads the file afresh.
        auto reopened = open_database(data_dir);
        ASSERT_TRUE(reopened) << reopened.error();
        // A fresh connection sees only what reached the file; a torn save would load as neither
        // record.
        auto loaded = load_persistent_settings(**reopened);
        ASSERT_TRUE(loaded) << loaded.error();
        if (*loaded != first_stored && *loaded != second_stored) ++mixed;
    }
    EXPECT_EQ(mixed, 0) << "records that mixed two saves";
}

// Both credential rows must begin with the protected-value prefix inside the JSON quotes and
// contain no part of the secret.
TEST_F(SettingsStoreTest, CredentialsAreProtectedAtRest) {
    auto record = default_persistent_settings();
    record.asr_api_key = "sk-asr-very-secret";
    record.voice_polish_api_key = "pk-polish-very-secret";
    ASSERT_TRUE(save_persistent_settings_all(*db, record));

    for (const char* key : {"voice.apiKey", "voice.polishApiKey"}) {
        auto stored = raw(key);
        ASSERT_TRUE(stored);
        EXPECT_TRUE(stored->starts_with(std::string("\"") + std::string(platform::kProtectedValuePrefix))) << *stored;
        EXPECT_EQ(stored->find("very-secret"), std::string::npos);
    }
    auto loaded = load_persistent_settings(*db);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->asr_api_key, "sk-asr-very-secret");
    EXPECT_EQ(loaded->voice_polish_api_key, "pk-polish-very-secret");
    EXPECT_EQ(loaded->asr_auth_mode, "token-plan");  // stored by the save, not derived

    // An empty credential has nothing to protect and needs no key.
    record.asr_api_key.clear();
    ASSERT_TRUE(save_persistent_settings_all(*db, record));
    EXPECT_EQ(raw("voice.apiKey"), R"("")");
}

// Two ways a protected value fails to open: a broken payload under the current key, and a valid
// payload whose key is no longer installed.
TEST_F(SettingsStoreTest, AProtectedValueThatDoesNotOpenReadsAsEmptyWithOneLine) {
    auto record = testing::every_field_changed();
    ASSERT_TRUE(save_persistent_settings_all(*db, record));
    // Not base64 at all (and new on every run: each stored value is reported once per process).
    put_raw("voice.polishApiKey",
            fmt::format("\"{}garbage-{}\"", platform::kProtectedValuePrefix, random_hex128()));
    use_key_file("another-users.key");  // the asr key was protected under another key

    ::testing::internal::CaptureStderr();
    auto loaded = load_persistent_settings(*db);
    auto again = load_persistent_settings(*db);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(again);
    // Both credentials read as empty instead of failing the load.
    EXPECT_EQ(loaded->asr_api_key, "");
    EXPECT_EQ(loaded->voice_polish_api_key, "");
    EXPECT_EQ(loaded->language, "en");  // the rest of the load is unaffected
    // The auth mode was saved with the record, so it stays api even though the key now reads as
    // empty.
    EXPECT_EQ(loaded->asr_auth_mode, "api");

    EXPECT_NE(errors.find("voice.apiKey"), std::string::npos) << errors;
    EXPECT_NE(errors.find("voice.polishApiKey"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("sk-asr-secret"), std::string::npos);
    // Neither the secret nor the stored protected form may appear in the diagnostics.
    EXPECT_EQ(errors.find(platform::kProtectedValuePrefix), std::string::npos);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;  // once per value, not per load
    EXPECT_TRUE(raw("voice.apiKey")->starts_with("\"mivora-protected:v1:"));  // kept until saved again
}

TEST_F(SettingsStoreTest, SeedingWritesEveryRowOnce) {
    // With no legacy record, seeding writes the defaults.
    auto seeded = initialize_persistent_settings_in(*db, std::nullopt);
    ASSERT_TRUE(seeded) << seeded.error();
    EXPECT_EQ(*seeded, default_persistent_settings());
    EXPECT_EQ(row_count(), 52);  // every row but the two dock widths
    EXPECT_EQ(raw("general.lastProjectPath"), "null");
    EXPECT_EQ(raw("agents.defaultAgentId"), "null");
    EXPECT_EQ(raw("quickCommands.terminalCommands"), "[]");
    EXPECT_EQ(raw("general.explorerContextMenuEnabled"), "true");
    // Dock widths default to absent, so no row exists for them.
    EXPECT_FALSE(raw("layout.auxiliaryDockWidth"));

    auto legacy = testing::every_field_changed();
    // Rows exist now, so the legacy record is ignored and the answer is what loads: the defaults.
    auto second = initialize_persistent_settings_in(*db, legacy);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, default_persistent_settings());
}

TEST_F(SettingsStoreTest, SeedingStoresTheLegacySettingsNormalised) {
    // Legacy values go through the same normalisation as a save: 0 minutes becomes 1 and 1200
    // becomes 880.0, and the returned record matches what was stored.
    auto legacy = testing::every_field_changed();
    legacy.git_auto_fetch_interval_minutes = 0;
    legacy.auxiliary_dock_width = 1200;
    auto seeded = initialize_persistent_settings_in(*db, legacy);
    ASSERT_TRUE(seeded) << seeded.error();
    EXPECT_EQ(raw("git.autoFetchIntervalMinutes"), "1");
    EXPECT_EQ(raw("layout.auxiliaryDockWidth"), "880.0");
    EXPECT_EQ(seeded->git_auto_fetch_interval_minutes, 1u);
    EXPECT_EQ(seeded->auxiliary_dock_width, 880.0);
    EXPECT_EQ(seeded->asr_api_key, legacy.asr_api_key);
    // The credential is returned in the clear but stored protected.
    EXPECT_EQ(raw("voice.apiKey")->find(legacy.asr_api_key), std::string::npos);
}

TEST_F(SettingsStoreTest, AFailedSeedingLeavesTheTableEmptyForTheNextTry) {
    // Seeding is all or nothing: the refusal at voice.shortcut leaves zero rows, so the next call
    // still sees an empty table and seeds.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON app_settings WHEN NEW.key = 'voice.shortcut' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto failed = initialize_persistent_settings_in(*db, testing::every_field_changed());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "保存设置 voice.shortcut 失败: refused");
    EXPECT_EQ(row_count(), 0);
    exec("DROP TRIGGER refuse");
    auto seeded = initialize_persistent_settings_in(*db, testing::every_field_changed());
    ASSERT_TRUE(seeded) << seeded.error();
    EXPECT_EQ(*seeded, testing::every_field_changed());
}

TEST_F(SettingsStoreTest, AnyRowAtAllPreventsSeeding) {
    // Any row, even one the record does not own, counts as already seeded; the answer is then a
    // plain load, here the defaults.
    put_raw("general.background", R"({"runInBackground":true})");
    auto answered = initialize_persistent_settings_in(*db, testing::every_field_changed());
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, default_persistent_settings());
    EXPECT_EQ(row_count(), 1);

    exec("DROP TABLE app_settings");
    // A missing table fails the emptiness check, which reports the failure under its own prefix.
    auto broken = initialize_persistent_settings_in(*db, std::nullopt);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("检查设置数据库状态失败: ")) << broken.error();
}

// Eight threads sharing one database seed at the same instant. A trigger logs every update to
// app_settings, and seeding an empty table only inserts. Any logged update therefore means a
// second seeding ran.
TEST_F(SettingsStoreTest, TwoWindowsStartingAtOnceSeedOnlyOnce) {
    // Every further seeding would rewrite rows that exist by then; count those rewrites.
    constexpr int kWindows = 8;
    std::vector<PersistentSettingsRecord> legacy(kWindows, default_persistent_settings());
    // Each thread brings a distinct language, so the winning seed can be recognised.
    for (int w = 0; w < kWindows; ++w) legacy[w].language = fmt::format("lang-{}", w);
    for (int round = 0; round < 30; ++round) {
        exec("DROP TRIGGER IF EXISTS count_rewrites; DROP TABLE IF EXISTS rewrites; DELETE FROM app_settings;"
             "CREATE TABLE rewrites (key TEXT);"
             "CREATE TRIGGER count_rewrites AFTER UPDATE ON app_settings BEGIN INSERT INTO rewrites VALUES (NEW.key); END");
        std::barrier start(kWindows);
        // Pre-filled with failures, so an answer that is never assigned fails the check.
        std::vector<Result<PersistentSettingsRecord>> answers(kWindows, fail(""));
        std::vector<std::thread> windows;
        for (int w = 0; w < kWindows; ++w)
            windows.emplace_back([&, w] {
                // The barrier releases all threads together, widening the race.
                start.arrive_and_wait();
                answers[w] = initialize_persistent_settings_in(*db, legacy[w]);
            });
        for (auto& t : windows) t.join();
        for (const auto& a : answers) {
            ASSERT_TRUE(a) << a.error();
            EXPECT_EQ(*a, *answers[0]);  // everybody sees the one seeding
        }
        // The shared answer must be one thread's legacy record, namely the winner's.
        EXPECT_NE(std::find(legacy.begin(), legacy.end(), *answers[0]), legacy.end());
        auto conn = db->lock();
        auto stmt = Statement::prepare(conn.get(), "SELECT COUNT(*) FROM rewrites");
        ASSERT_TRUE(stmt && *stmt->step());
        // No rewrites may appear in any of the 30 rounds.
        ASSERT_EQ(sqlite3_column_int64(stmt->get(), 0), 0) << "round " << round;
    }
}

}  // namespace
}  // namespace mivora
