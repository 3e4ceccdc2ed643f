#include "support/scoped_env.hpp"
#include "database/database.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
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
        // The schema steps commit without waiting for the disk; every write after them waits (FULL).
        EXPECT_EQ(pragma_text(conn.get(), "PRAGMA synchronous"), "2");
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

std::string file_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const std::filesystem::path& file) {
    struct stat st{};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st.st_mode & 07777;
}

// A database file that is not one (or is malformed) is kept under another name, never deleted, and
// the application starts on a fresh file.
TEST(OpenDatabase, ADamagedFileIsKeptAsideAndAFreshOneStarts) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> damage;  // given the database file
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"garbage bytes",
         [](const auto& file) { std::ofstream(file, std::ios::binary) << std::string(4096, 'z'); },
         "file is not a database"},
        {"a header and nothing sensible after it",
         [](const auto& file) {
             std::ofstream(file, std::ios::binary) << std::string("SQLite format 3\0", 16) << std::string(4080, '\x7f');
         },
         "file is not a database"},
        {"a real database whose schema page is overwritten",
         [](const auto& file) {
             {
                 RawDb old(file);
                 old.exec("CREATE TABLE app_settings (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL, "
                          "updated_at_ms INTEGER NOT NULL); PRAGMA user_version = 9;");
             }
             std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
             f.seekp(100);
             f << std::string(400, '\xff');
         },
         "malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir.path() / "mivora.db";
        c.damage(file);
        std::ofstream(dir.path() / "mivora.db-wal", std::ios::binary) << "stale log of the damaged file";
        const std::string damaged = file_bytes(file);

        ::testing::internal::CaptureStderr();
        auto db = open_database(dir.path());
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(db.has_value()) << db.error();

        const auto& set_aside = (*db)->set_aside();
        ASSERT_TRUE(set_aside);
        EXPECT_EQ(set_aside->file, file);
        EXPECT_EQ(set_aside->kept_as.parent_path(), dir.path());
        EXPECT_TRUE(set_aside->kept_as.filename().string().starts_with("mivora.db.damaged-")) << set_aside->kept_as;
        EXPECT_NE(set_aside->cause.find(c.cause), std::string::npos) << set_aside->cause;
        EXPECT_EQ(file_bytes(set_aside->kept_as), damaged);  // kept whole
        // The damaged file's log never passes for the fresh file's (SQLite drops a log it cannot use).
        EXPECT_NE(file_bytes(dir.path() / "mivora.db-wal"), "stale log of the damaged file");
        // One line naming both files.
        EXPECT_NE(said.find(file.string()), std::string::npos) << said;
        EXPECT_NE(said.find(set_aside->kept_as.string()), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

        // The fresh file is a working database of the current version.
        {
            auto conn = (*db)->lock();
            EXPECT_EQ(pragma_text(conn.get(), "PRAGMA user_version"), "9");
            ASSERT_SUCCEEDS(write_setting(conn.get(), "general.language", "en"));
        }
        db->reset();
        auto again = open_database(dir.path());
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_FALSE((*again)->set_aside());
        auto conn = (*again)->lock();
        EXPECT_EQ(read_setting(conn.get(), "general.language").value(), "en");
    }

    // A second damaged file within the same second is kept beside the first, not over it.
    TempDir dir;
    std::vector<std::filesystem::path> kept;
    for (int round = 0; round < 2; ++round) {
        std::ofstream(dir.path() / "mivora.db", std::ios::binary) << std::string(4096, char('a' + round));
        ::testing::internal::CaptureStderr();
        auto db = open_database(dir.path());
        (void)::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(db.has_value()) << db.error();
        ASSERT_TRUE((*db)->set_aside());
        kept.push_back((*db)->set_aside()->kept_as);
    }
    EXPECT_NE(kept[0], kept[1]);
    EXPECT_EQ(file_bytes(kept[0]), std::string(4096, 'a'));
    EXPECT_EQ(file_bytes(kept[1]), std::string(4096, 'b'));
}

TEST(OpenDatabase, TheFileAndItsLogAreForTheUserAlone) {
    TempDir dir;
    {
        auto db = open_database(dir.path() / "new");
        ASSERT_TRUE(db.has_value()) << db.error();
        auto conn = (*db)->lock();
        ASSERT_SUCCEEDS(write_setting(conn.get(), "general.language", "en"));  // brings the -wal and -shm
        for (const char* name : {"mivora.db", "mivora.db-wal", "mivora.db-shm"})
            EXPECT_EQ(mode_of(dir.path() / "new" / name), 0600u) << name;
    }
    // Files an earlier version left readable by others are put right at the next start.
    const auto old = dir.path() / "old";
    std::filesystem::create_directories(old);
    {
        RawDb raw(old / "mivora.db");
        raw.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);");
        for (const char* name : {"mivora.db", "mivora.db-wal", "mivora.db-shm"})
            ASSERT_EQ(::chmod((old / name).c_str(), 0644), 0) << name;
        auto db = open_database(old);
        ASSERT_TRUE(db.has_value()) << db.error();
        for (const char* name : {"mivora.db", "mivora.db-wal", "mivora.db-shm"})
            EXPECT_EQ(mode_of(old / name), 0600u) << name;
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
