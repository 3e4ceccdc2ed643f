#include "features/settings/settings_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cmath>
#include <functional>
#include <thread>

#include "features/settings/settings_fixture.hpp"
#include "core/random.hpp"

namespace mivora {
namespace {

using SettingsStoreTest = testing::SettingsDatabaseTest;

TEST_F(SettingsStoreTest, EmptyTableLoadsTheDefaults) {
    auto loaded = load_persistent_settings(*db);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, default_persistent_settings());
    EXPECT_EQ(loaded->asr_auth_mode, "token-plan");
    EXPECT_EQ(row_count(), 0);  // loading writes nothing
}

TEST_F(SettingsStoreTest, WholeRecordRoundTripsAndOtherKeysSurvive) {
    put_raw("general.background", R"({"runInBackground":true,"askBeforeClose":false})");
    const auto record = testing::every_field_changed();
    ASSERT_TRUE(save_settings_to_database(*db, record, true, true, true));
    auto loaded = load_persistent_settings(*db);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, record);
    EXPECT_EQ(raw("general.background"), R"({"runInBackground":true,"askBeforeClose":false})");
    EXPECT_EQ(row_count(), 55);

    // Stored forms as the other readers of these keys expect them.
    EXPECT_EQ(raw("theme.lightTheme"), R"("light-warm")");
    EXPECT_EQ(raw("general.lastProjectPath"), R"("/home/me/项目")");
    EXPECT_EQ(raw("terminal.lineHeight"), "1.25");
    EXPECT_EQ(raw("keyboard.shortcuts"), R"({"newTerminal":"Ctrl+T","openSettings":"Ctrl+,"})");
    EXPECT_EQ(raw("quickCommands.terminalCommands"), R"([{"command":"make","name":"build"}])");
    EXPECT_EQ(raw("git.autoFetchIntervalMinutes"), "30");
}

TEST_F(SettingsStoreTest, AStoredValueThatDoesNotParseFailsTheLoadNamingItsKey) {
    struct Case {
        const char* key;
        const char* stored;
        const char* cause_part;  // a piece of the cause, or empty
    };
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
        exec("DELETE FROM app_settings");
        put_raw(c.key, c.stored);
        auto loaded = load_persistent_settings(*db);
        ASSERT_FALSE(loaded);
        EXPECT_TRUE(loaded.error().starts_with(fmt::format("解析设置 {} 失败: ", c.key))) << loaded.error();
        EXPECT_NE(loaded.error().find(c.cause_part), std::string::npos) << loaded.error();
    }
    // The first bad key in read order is the one reported, and the database stays usable.
    exec("DELETE FROM app_settings");
    put_raw("git.defaultCommitMessageProfileId", "oops");
    put_raw("theme.darkTheme", "oops");
    auto loaded = load_persistent_settings(*db);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with("解析设置 theme.darkTheme 失败: ")) << loaded.error();
    exec("DELETE FROM app_settings");
    EXPECT_TRUE(load_persistent_settings(*db));
}

TEST_F(SettingsStoreTest, LoadAppliesItsCorrections) {
    struct Case {
        const char* key;
        const char* stored;
        std::function<bool(const PersistentSettingsRecord&)> check;
    };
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
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.stored);
        exec("DELETE FROM app_settings");
        put_raw(c.key, c.stored);
        auto loaded = load_persistent_settings(*db);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_TRUE(c.check(*loaded));
        EXPECT_EQ(raw(c.key), c.stored);  // corrections are never written back
        EXPECT_EQ(row_count(), 1);
    }
    // A stored auth mode is taken as it is, whatever the key would give.
    exec("DELETE FROM app_settings");
    put_raw("voice.apiKey", R"("tp-abc")");
    put_raw("voice.authMode", R"("api")");
    EXPECT_EQ(load_persistent_settings(*db)->asr_auth_mode, "api");
}

TEST_F(SettingsStoreTest, SaveNormalisesWhatItStores) {
    struct Case {
        std::function<void(PersistentSettingsRecord&)> change;
        const char* key;
        std::optional<std::string> stored;  // nullopt: row left as it was (absent here)
    };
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
             r.feishu_notification_enabled = true;
             r.remote_notifications = json{{"feishu", true}};
         },
         "notification.feishu.enabled", "true"},
        {[](auto& r) { r.remote_notifications = json{{"feishu", {{"enabled", "yes"}}}}; }, "notification.feishu.enabled",
         "false"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(fmt::format("case {} ({})", i, cases[i].key));
        exec("DELETE FROM app_settings");
        auto record = default_persistent_settings();
        cases[i].change(record);
        ASSERT_TRUE(save_persistent_settings_all(*db, record));
        EXPECT_EQ(raw(cases[i].key), cases[i].stored);
    }
}

TEST_F(SettingsStoreTest, SwitchedRowsAreWrittenOnlyWhenAsked) {
    put_raw("general.lastProjectPath", R"("/kept")");
    put_raw("general.explorerContextMenuEnabled", "true");
    put_raw("quickCommands.terminalCommands", "[1]");
    put_raw("layout.auxiliaryDockWidth", "500.0");
    auto record = testing::every_field_changed();
    record.auxiliary_dock_width.reset();
    ASSERT_TRUE(save_persistent_settings_all(*db, record));
    EXPECT_EQ(raw("general.lastProjectPath"), R"("/kept")");
    EXPECT_EQ(raw("general.explorerContextMenuEnabled"), "true");
    EXPECT_EQ(raw("quickCommands.terminalCommands"), "[1]");
    EXPECT_EQ(raw("layout.auxiliaryDockWidth"), "500.0");
    EXPECT_EQ(row_count(), 54);  // the 50 rows of the save and the 4 it left alone

    ASSERT_TRUE(save_settings_to_database(*db, record, true, true, true));
    EXPECT_EQ(raw("general.lastProjectPath"), R"("/home/me/项目")");
    EXPECT_EQ(raw("general.explorerContextMenuEnabled"), "false");
    EXPECT_EQ(raw("quickCommands.terminalCommands"), R"([{"command":"make","name":"build"}])");
}

TEST_F(SettingsStoreTest, AFailingRowStopsTheSaveThere) {
    exec("CREATE TRIGGER refuse_renderer BEFORE INSERT ON app_settings WHEN NEW.key = 'terminal.renderer' "
         "BEGIN SELECT RAISE(ABORT, 'renderer refused'); END");
    auto saved = save_persistent_settings_all(*db, testing::every_field_changed());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "保存设置 terminal.renderer 失败: renderer refused");
    EXPECT_EQ(raw("terminal.scrollback"), "10000");  // row 18, before it
    EXPECT_FALSE(raw("terminal.renderer"));
    EXPECT_FALSE(raw("terminal.defaultShell"));  // row 20, after it
    EXPECT_FALSE(raw("git.defaultCommitMessageProfileId"));
}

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
    EXPECT_EQ(loaded->asr_api_key, "");
    EXPECT_EQ(loaded->voice_polish_api_key, "");
    EXPECT_EQ(loaded->language, "en");  // the rest of the load is unaffected
    EXPECT_EQ(loaded->asr_auth_mode, "api");

    EXPECT_NE(errors.find("voice.apiKey"), std::string::npos) << errors;
    EXPECT_NE(errors.find("voice.polishApiKey"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("sk-asr-secret"), std::string::npos);
    EXPECT_EQ(errors.find(platform::kProtectedValuePrefix), std::string::npos);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;  // once per value, not per load
    EXPECT_TRUE(raw("voice.apiKey")->starts_with("\"mivora-protected:v1:"));  // kept until saved again
}

TEST_F(SettingsStoreTest, SeedingWritesEveryRowOnce) {
    auto seeded = initialize_persistent_settings_in(*db, std::nullopt);
    ASSERT_TRUE(seeded) << seeded.error();
    EXPECT_EQ(*seeded, default_persistent_settings());
    EXPECT_EQ(row_count(), 52);  // every row but the two dock widths
    EXPECT_EQ(raw("general.lastProjectPath"), "null");
    EXPECT_EQ(raw("agents.defaultAgentId"), "null");
    EXPECT_EQ(raw("quickCommands.terminalCommands"), "[]");
    EXPECT_EQ(raw("general.explorerContextMenuEnabled"), "true");
    EXPECT_FALSE(raw("layout.auxiliaryDockWidth"));

    auto legacy = testing::every_field_changed();
    auto second = initialize_persistent_settings_in(*db, legacy);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, default_persistent_settings());
}

TEST_F(SettingsStoreTest, SeedingStoresTheLegacySettingsNormalised) {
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
    EXPECT_EQ(raw("voice.apiKey")->find(legacy.asr_api_key), std::string::npos);
}

TEST_F(SettingsStoreTest, AnyRowAtAllPreventsSeeding) {
    put_raw("general.background", R"({"runInBackground":true})");
    auto answered = initialize_persistent_settings_in(*db, testing::every_field_changed());
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, default_persistent_settings());
    EXPECT_EQ(row_count(), 1);

    exec("DROP TABLE app_settings");
    auto broken = initialize_persistent_settings_in(*db, std::nullopt);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("检查设置数据库状态失败: ")) << broken.error();
}

TEST_F(SettingsStoreTest, TwoWindowsStartingAtOnceSeedOnlyOnce) {
    // Every further seeding would rewrite rows that exist by then; count those rewrites.
    constexpr int kWindows = 8;
    std::vector<PersistentSettingsRecord> legacy(kWindows, default_persistent_settings());
    for (int w = 0; w < kWindows; ++w) legacy[w].language = fmt::format("lang-{}", w);
    for (int round = 0; round < 30; ++round) {
        exec("DROP TRIGGER IF EXISTS count_rewrites; DROP TABLE IF EXISTS rewrites; DELETE FROM app_settings;"
             "CREATE TABLE rewrites (key TEXT);"
             "CREATE TRIGGER count_rewrites AFTER UPDATE ON app_settings BEGIN INSERT INTO rewrites VALUES (NEW.key); END");
        std::barrier start(kWindows);
        std::vector<Result<PersistentSettingsRecord>> answers(kWindows, fail(""));
        std::vector<std::thread> windows;
        for (int w = 0; w < kWindows; ++w)
            windows.emplace_back([&, w] {
                start.arrive_and_wait();
                answers[w] = initialize_persistent_settings_in(*db, legacy[w]);
            });
        for (auto& t : windows) t.join();
        for (const auto& a : answers) {
            ASSERT_TRUE(a) << a.error();
            EXPECT_EQ(*a, *answers[0]);  // everybody sees the one seeding
        }
        EXPECT_NE(std::find(legacy.begin(), legacy.end(), *answers[0]), legacy.end());
        auto conn = db->lock();
        auto stmt = Statement::prepare(conn.get(), "SELECT COUNT(*) FROM rewrites");
        ASSERT_TRUE(stmt && *stmt->step());
        ASSERT_EQ(sqlite3_column_int64(stmt->get(), 0), 0) << "round " << round;
    }
}

}  // namespace
}  // namespace mivora
