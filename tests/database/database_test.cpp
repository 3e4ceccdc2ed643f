#include "support/scoped_env.hpp"
#include "database/database.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/raw_db.hpp"
#include "database/settings_access.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {

using testing::RawDb;
using testing::TempDir;

std::string pragma_text(sqlite3* conn, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(conn, sql, -1, &stmt, nullptr), SQLITE_OK);
    std::string out;
    if (sqlite3_step(stmt) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return out;
}

TEST(OpenDatabase, CreatesFolderAndFileWithWalAndForeignKeys) {
    TempDir dir;
    const auto data_dir = dir.path() / "share" / "com.mivora.desktop";
    auto db = open_database(data_dir);
    ASSERT_TRUE(db.has_value()) << db.error();

    struct stat st{};
    ASSERT_EQ(::stat(data_dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_regular_file(data_dir / "mivora.db"));

    {
        auto conn = (*db)->lock();
        EXPECT_EQ(pragma_text(conn.get(), "PRAGMA journal_mode"), "wal");
        EXPECT_EQ(pragma_text(conn.get(), "PRAGMA foreign_keys"), "1");
        EXPECT_EQ(pragma_text(conn.get(), "PRAGMA user_version"), "9");
        ASSERT_SUCCEEDS(write_setting(conn.get(), "general.theme", "light-glass"));

        // Foreign keys are enforced, cascades included.
        EXPECT_NE(sqlite3_exec(conn.get(),
                               "INSERT INTO scheduled_task_runs (id, task_id, \"trigger\", status, config_snapshot_json,"
                               " created_at_ms) VALUES ('r1', 'no-such-task', 'manual', 'queued', '{}', 1)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        EXPECT_STREQ(sqlite3_errmsg(conn.get()), "FOREIGN KEY constraint failed");
        ASSERT_EQ(sqlite3_exec(conn.get(),
                               "INSERT INTO terminal_image_objects (file_name, size_bytes) VALUES ('a.png', 1);"
                               "INSERT INTO terminal_image_references (id, session_id, file_name, created_at_ms)"
                               " VALUES ('ref', 's', 'a.png', 1);"
                               "DELETE FROM terminal_image_objects;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(conn.get());
        EXPECT_EQ(pragma_text(conn.get(), "SELECT count(*) FROM terminal_image_references"), "0");
    }
    EXPECT_TRUE(std::filesystem::exists(data_dir / "mivora.db-wal"));

    db->reset();
    auto again = open_database(data_dir);
    ASSERT_TRUE(again.has_value()) << again.error();
    auto conn = (*again)->lock();
    EXPECT_EQ(read_setting(conn.get(), "general.theme").value(), "light-glass");
}

TEST(OpenDatabase, OlderFileIsBroughtUpToDate) {
    TempDir dir;
    {
        RawDb old(dir.path() / "mivora.db");
        old.exec("CREATE TABLE app_settings (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL,"
                 " updated_at_ms INTEGER NOT NULL);"
                 "INSERT INTO app_settings VALUES ('notification.volume', '0.5', 1), ('general.theme', '\"dark\"', 1);"
                 // the retired clipboard tables, with a row that refers to another, go with foreign keys on
                 "CREATE TABLE clipboard_content_objects (id TEXT PRIMARY KEY NOT NULL);"
                 "CREATE TABLE clipboard_attachments (id TEXT PRIMARY KEY NOT NULL,"
                 " object_id TEXT NOT NULL REFERENCES clipboard_content_objects (id));"
                 "INSERT INTO clipboard_content_objects VALUES ('o1');"
                 "INSERT INTO clipboard_attachments VALUES ('a1', 'o1');"
                 "PRAGMA user_version = 3;");
    }
    auto db = open_database(dir.path());
    ASSERT_TRUE(db.has_value()) << db.error();
    auto conn = (*db)->lock();
    EXPECT_EQ(pragma_text(conn.get(), "PRAGMA user_version"), "9");
    EXPECT_EQ(read_float_setting(conn.get(), "notification.volume").value(), std::nullopt);
    EXPECT_EQ(read_setting(conn.get(), "general.theme").value(), "dark");
    EXPECT_EQ(pragma_text(conn.get(), "SELECT count(*) FROM sqlite_master WHERE name LIKE 'clipboard_%'"), "0");
    EXPECT_EQ(pragma_text(conn.get(), "SELECT count(*) FROM sqlite_master WHERE name = 'workspace_recovery'"), "1");
}

TEST(OpenDatabase, FailuresHaveTheirTexts) {
    struct Case {
        std::string name;
        std::function<std::filesystem::path(const std::filesystem::path&)> prepare;  // gives the data folder
        std::string label;
        std::string cause;  // empty: any cause, as long as there is one
    };
    const std::vector<Case> cases = {
        {"data folder is a file",
         [](const auto& root) {
             std::ofstream(root / "data") << "x";
             return root / "data";
         },
         "无法创建应用数据目录: ", ""},
        {"data folder under a file",
         [](const auto& root) {
             std::ofstream(root / "data") << "x";
             return root / "data" / "nested";
         },
         "无法创建应用数据目录: ", ""},
        {"database name taken by a folder",
         [](const auto& root) {
             std::filesystem::create_directories(root / "data" / "mivora.db");
             return root / "data";
         },
         "无法打开设置数据库: ", "unable to open database file"},
        {"database file holds something else",
         [](const auto& root) {
             std::ofstream(root / "mivora.db") << std::string(4096, 'z');
             return root;
         },
         "无法启用 SQLite WAL 模式: ", "file is not a database"},
        {"schema step fails",
         [](const auto& root) {
             RawDb old(root / "mivora.db");
             old.exec("CREATE VIEW agent_usage_sessions AS SELECT 1 AS agent, 2 AS updated_at_ms;"
                      "PRAGMA user_version = 1;");
             return root;
         },
         "创建智能体用量账本失败: ", "views may not be indexed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto db = open_database(c.prepare(dir.path()));
        ASSERT_FALSE(db.has_value());
        ASSERT_TRUE(db.error().starts_with(c.label)) << db.error();
        const std::string cause = db.error().substr(c.label.size());
        if (c.cause.empty())
            EXPECT_FALSE(cause.empty());
        else
            EXPECT_EQ(cause, c.cause);
    }
}

using testing::ScopedEnv;

TEST(OpenDatabase, AppDatabaseLivesInTheApplicationDataFolder) {
    TempDir dir;
    ScopedEnv data_home("XDG_DATA_HOME", (dir.path() / "xdg").string());
    auto db = open_app_database();
    ASSERT_TRUE(db.has_value()) << db.error();
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "xdg" / "com.mivora.desktop" / "mivora.db"));
}

TEST(DatabaseLock, SerialisesReadModifyWriteAcrossThreads) {
    TempDir dir;
    auto opened = open_database(dir.path());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    std::shared_ptr<Database> db = *opened;

    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    std::vector<std::thread> threads;
    std::vector<std::string> errors(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([db, t, &errors] {
            for (int i = 0; i < kRounds; ++i) {
                auto conn = db->lock();
                auto current = read_integer_setting(conn.get(), "counter");
                if (!current) {
                    errors[t] = current.error();
                    return;
                }
                if (auto w = write_integer_setting(conn.get(), "counter", current->value_or(0) + 1); !w) {
                    errors[t] = w.error();
                    return;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");

    auto conn = db->lock();
    EXPECT_EQ(read_integer_setting(conn.get(), "counter").value(), kThreads * kRounds);
}

}  // namespace
}  // namespace mivora
