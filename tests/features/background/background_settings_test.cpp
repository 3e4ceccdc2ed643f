/*
 * Tests the get and set commands for background settings against a real SQLite database in a
 * temporary directory, managed by the test app. The fixture collects every payload of the
 * background-settings-changed event under a mutex, and the tests lock it before reading. store_raw
 * writes arbitrary text under the general.background key without going through the settings code,
 * so the reader can be fed malformed rows. stored() reads the row back through read_json_setting
 * to check the exact stored shape.
 */
#include "features/background/background_settings.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "features/project_windows/window_test_support.hpp"
#include "database/settings_access.hpp"

namespace mivora {
namespace {

struct SettingsFixture {
    SettingsFixture() {
        db = *open_database(data.path());
        w = std::make_unique<testing::WindowApp>(std::vector<std::string>{"main"},
                                                 [this](host::AppBuilder& b) { b.manage(db); });
        // Records each announcement so the tests can assert that one store emits exactly one event
        // and a failed store emits none.
        w->app->listen("mivora:background-settings-changed", [this](const json& payload, const std::string&) {
            std::lock_guard lock(mutex);
            events.push_back(payload);
        });
    }
    void store_raw(const std::string& text) {
        auto conn = db->lock();
        sqlite3_stmt* s = nullptr;
        // INSERT OR REPLACE lets the loop below overwrite the same key on every case;
        // updated_at_ms is fixed at 0.
        sqlite3_prepare_v2(conn.get(), "INSERT OR REPLACE INTO app_settings (key, value, updated_at_ms) VALUES (?1, ?2, 0)",
                           -1, &s, nullptr);
        // SQLITE_TRANSIENT makes SQLite copy the text, so the buffers need not outlive the step.
        sqlite3_bind_text(s, 1, "general.background", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, text.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_finalize(s);
    }
    std::optional<json> stored() {
        auto conn = db->lock();
        auto value = read_json_setting(conn.get(), "general.background");
        // A failed read and a missing row both come back as nullopt.
        return value ? *value : std::nullopt;
    }

    testing::TempDir data;
    std::shared_ptr<Database> db;
    std::unique_ptr<testing::WindowApp> w;
    std::mutex mutex;
    std::vector<json> events;
};

TEST(BackgroundSettings, DefaultsStoreAndAnnounce) {
    SettingsFixture f;
    EXPECT_EQ(json::parse(f.w->call("get_background_settings", json(nullptr)).body),
              json({{"runInBackground", false}, {"askBeforeClose", true}}));

    // A missing key keeps its default, also when storing.
    EXPECT_EQ(f.w->call("set_background_settings", {{"settings", {{"runInBackground", true}}}}).body, "null");
    // Stored with its members sorted by name, as every settings row.
    EXPECT_EQ(f.stored(), json({{"askBeforeClose", true}, {"runInBackground", true}}));
    // get accepts an empty object as well as null for its arguments.
    EXPECT_EQ(json::parse(f.w->call("get_background_settings", json::object()).body),
              json({{"runInBackground", true}, {"askBeforeClose", true}}));
    std::lock_guard lock(f.mutex);
    // Exactly one event, carrying the merged settings rather than only the member that was sent.
    EXPECT_EQ(f.events, std::vector<json>{json({{"runInBackground", true}, {"askBeforeClose", true}})});
}

TEST(BackgroundSettings, StoredTextIsReadLeniently) {
    SettingsFixture f;
    struct Case {
        std::string stored;
        std::string answer;  // JSON of the result or of the error
        bool ok;
    };
    // Unknown members are ignored and missing ones take defaults, but duplicate keys and wrong
    // types are refused; for text that is not JSON only the error prefix is checked.
    const std::vector<Case> cases = {
        {R"({"askBeforeClose":false,"extra":1})", R"({"runInBackground":false,"askBeforeClose":false})", true},
        {R"({})", R"({"runInBackground":false,"askBeforeClose":true})", true},
        {R"({"runInBackground":true,"runInBackground":false})",
         json("解析设置 general.background 失败: duplicate field `runInBackground`").dump(), false},
        {R"({"runInBackground":"yes"})",
         json("解析设置 general.background 失败: invalid type: string \"yes\", expected a boolean").dump(), false},
        {"not json", "", false},
    };
    for (const auto& c : cases) {
        f.store_raw(c.stored);
        auto answer = f.w->call("get_background_settings", json(nullptr));
        EXPECT_EQ(answer.ok, c.ok) << c.stored;
        // An empty expected answer means the parser's message is not pinned, only its prefix.
        if (!c.answer.empty()) {
            EXPECT_EQ(json::parse(answer.body), json::parse(c.answer)) << c.stored;
        } else {
            EXPECT_TRUE(json::parse(answer.body).get<std::string>().starts_with("解析设置 general.background 失败: "))
                << answer.body;
        }
    }
    // The settings argument itself is read strictly by the dispatcher.
    auto refused = f.w->call("set_background_settings", {{"settings", {{"askBeforeClose", 1}}}});
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(json::parse(refused.body).get<std::string>().starts_with("invalid args `settings` for command `set_background_settings`"))
        << refused.body;
}

TEST(BackgroundSettings, AFailedStoreAnnouncesNothing) {
    SettingsFixture f;
    {
        auto conn = f.db->lock();
        // Without the table both the write and the later read fail, each with its own prefix.
        ASSERT_EQ(sqlite3_exec(conn.get(), "DROP TABLE app_settings", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    auto answer = f.w->call("set_background_settings", {{"settings", {{"askBeforeClose", false}}}});
    EXPECT_TRUE(json::parse(answer.body).get<std::string>().starts_with("保存设置 general.background 失败: ")) << answer.body;
    EXPECT_TRUE(json::parse(f.w->call("get_background_settings", json(nullptr)).body).get<std::string>().starts_with(
        "读取设置 general.background 失败: "));
    std::lock_guard lock(f.mutex);
    // The store failed, so nothing may be announced.
    EXPECT_TRUE(f.events.empty());
}

}  // namespace
}  // namespace mivora
