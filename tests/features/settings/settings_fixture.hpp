/*
 * Gives each settings test its own database under a temporary folder, along with helpers that
 * read, write and count rows of the app_settings table directly. These helpers bypass the settings
 * store, so tests can plant exact stored text and inspect what a save wrote. SetUp opens the
 * database and then installs a shared DataProtection backed by a key file. TearDown clears that
 * shared instance so the next test starts with no key installed. The free function
 * every_field_changed builds a record that a save followed by a load must reproduce exactly.
 */
#pragma once
// A real settings database in a temporary folder, with the credentials protected under a key file
// of that folder, and raw access to the rows.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "features/settings/persistent_settings.hpp"
#include "database/database.hpp"
#include "database/statement.hpp"
#include "platform/data_protection.hpp"
#include "support/temp_dir.hpp"

namespace mivora::testing {

class SettingsDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The database lives in the data subfolder, and key files are placed beside it, so a
        // reopen by path finds both.
        auto opened = open_database(dir.path() / "data");
        // A fatal failure here stops the test before its body runs, so db is never used while
        // still empty.
        ASSERT_TRUE(opened) << opened.error();
        db = *opened;
        // Installed only after the database is open; a test may call use_key_file again later to
        // swap in a different key.
        use_key_file("settings-protection.key");
    }
    // Clears the process-wide protection so no later test reuses this test's key.
    void TearDown() override { platform::DataProtection::set_shared(nullptr); }

    // Protection under the key in `name` (created on first use), as a fresh process would have it.
    void use_key_file(const std::string& name) {
        // Replaces the shared instance rather than changing it, so values protected under the
        // previous key no longer open.
        platform::DataProtection::set_shared(std::make_shared<platform::DataProtection>(
            std::make_unique<platform::KeyFileKeySource>(dir.path() / "data" / name)));
    }

    // Returns the stored text of one row, or nullopt when no row has that key; EXPECT is used
    // instead of ASSERT because gtest's fatal assertions only work in functions returning void.
    std::optional<std::string> raw(const std::string& key) {
        auto conn = db->lock();
        auto stmt = Statement::prepare(conn.get(), "SELECT value FROM app_settings WHERE key = ?1");
        EXPECT_TRUE(stmt);
        EXPECT_TRUE(stmt->bind(1, key));
        auto row = stmt->step();
        EXPECT_TRUE(row);
        // A failed step is an error; a successful step that yields false means no row matched.
        if (!row || !*row) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0)));
    }

    // Upserts the exact text given, with none of the store's encoding or protection, so tests can
    // plant values the store would never write; a new row gets updated_at_ms 0, and an existing
    // one keeps its timestamp.
    void put_raw(const std::string& key, const std::string& text) {
        auto conn = db->lock();
        auto stmt = Statement::prepare(conn.get(),
                                       "INSERT INTO app_settings (key, value, updated_at_ms) VALUES (?1, ?2, 0) "
                                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind(1, key));
        ASSERT_TRUE(stmt->bind(2, text));
        ASSERT_TRUE(stmt->run());
    }

    // Runs one or more semicolon-separated statements; SQLite's error message is appended to the
    // failure output.
    void exec(const std::string& sql) {
        auto conn = db->lock();
        char* message = nullptr;
        ASSERT_EQ(sqlite3_exec(conn.get(), sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    }

    // Counts every row in app_settings, including keys the settings record does not own.
    std::int64_t row_count() {
        auto conn = db->lock();
        auto stmt = Statement::prepare(conn.get(), "SELECT COUNT(*) FROM app_settings");
        EXPECT_TRUE(stmt && *stmt->step());
        return sqlite3_column_int64(stmt->get(), 0);
    }

    TempDir dir;
    // Shared with the store under test; each helper holds db->lock() for the span of its
    // statement.
    std::shared_ptr<Database> db;
};

// A record in which every field differs from its default.
inline PersistentSettingsRecord every_field_changed() {
    // Used by round-trip tests, where any field the store drops or garbles shows up as a mismatch
    // against this record.
    PersistentSettingsRecord r;
    r.auxiliary_dock_width = 300.5;
    r.auxiliary_dock_widths = std::map<std::string, double>{{"file", 240.0}, {"terminal", 500.25}};
    r.light_theme = "light-warm";
    r.dark_theme = "dark-mocha";
    r.theme_category = "light";
    r.language = "en";
    r.network_proxy_mode = "custom";
    r.network_custom_proxy_url = "http://127.0.0.1:8080";
    r.network_no_proxy = "localhost";
    r.startup_restore_last_project = false;
    r.explorer_context_menu_enabled = false;
    r.project_open_behavior = "new-window";
    // Non-ASCII path text tests that the stored JSON keeps UTF-8 intact.
    r.last_project_path = "/home/me/项目";
    r.editor_font_size = 16;
    r.terminal_font_size = 13;
    r.terminal_cursor_blink = false;
    r.terminal_line_height = 1.25;
    r.terminal_scrollback = 10000;
    r.terminal_renderer = "webgl";
    r.default_terminal_shell = "cmd";
    // Nested JSON checks that objects are stored whole rather than flattened.
    r.agent_permission_defaults = json{{"claude", "ask"}, {"codex", json{{"mode", 2}}}};
    r.notification_enabled = false;
    r.notification_sound_enabled = false;
    // The sound map is positional; its stored form names the three entries taskComplete, error and
    // waiting, in that order.
    r.notification_sound_map = {"chime", "bell", "glass"};
    r.notification_threshold_ms = 20000;
    r.terminal_completion_notifications_enabled = false;
    r.terminal_completion_notification_threshold_ms = 45000;
    r.remote_notifications = json{{"slack", true}};
    r.feishu_notification_enabled = true;
    r.feishu_notification_threshold_ms = 600000;
    // Four positional flags; the last one is permission, as the load-corrections test shows.
    r.feishu_notification_events = {false, true, false, true};
    // This key and the polish key are protected by the save, so the stored rows hold neither
    // secret.
    r.asr_api_key = "sk-asr-secret";
    r.asr_auth_mode = "api";
    r.asr_model = "other-asr";
    r.asr_region = "singapore";
    r.asr_language = "ja";
    r.voice_polish_enabled = false;
    r.voice_polish_model = "deepseek-chat";
    r.voice_polish_provider = "openai";
    r.voice_polish_api_key = "pk-polish-secret";
    r.voice_polish_auth_mode = "token-plan";
    r.voice_polish_region = "europe";
    r.voice_polish_style = "structured";
    // A quote and a newline test the escaping of string values.
    r.voice_polish_instructions = "Keep \"quotes\" and\nnew lines";
    r.voice_shortcut = "Alt+Space";
    r.keyboard_shortcuts = {{"openSettings", "Ctrl+,"}, {"newTerminal", "Ctrl+T"}};
    r.voice_input_target = "terminal";
    r.voice_trigger_visible = false;
    // JSON values are held with their objects sorted by name, as the reader and the store give them.
    r.terminal_quick_commands = json::array({json{{"command", "make"}, {"name", "build"}}});
    r.default_agent_id = "codex";
    r.git_commit_message_profiles = json::array({json{{"id", "mine"}, {"instructions", "short"}, {"name", "Mine"}}});
    r.git_auto_fetch = false;
    r.git_auto_fetch_interval_minutes = 30;
    r.default_git_commit_message_profile_id = "mine";
    return r;
}

}  // namespace mivora::testing
