/*
 * Tests the move of application data from the former brand's folders to the new brand's folders.
 * It covers mapping the app identifier, copying the tree so the former tree stays unchanged byte
 * for byte and by timestamp, copying SQLite databases through a backup that copes with a live
 * writer, a lock and a stall limit, cleanup and retry after failure, and the per-project config
 * copy. Helpers take before-and-after snapshots and look for leftover staging folders.
 * MigrationOptions hooks inject failures, concurrent writes and a fake clock.
 */
#include "support/scoped_env.hpp"
#include "app/brand_migration.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace mivora {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Expected user-facing text of a failed copy: the first placeholder takes the former folder and
// the second the underlying reason, as the failure tests format it.
constexpr const char* kCopyFailure = "无法迁移旧版应用数据，请关闭旧版后重试。原始数据仍保留在 {}: {}";

// Parent folders are created first so callers can write nested paths in one call. Truncation makes
// a second write replace the content. ASSERT_TRUE in a void helper only returns from this helper,
// not from the calling test.
void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(out.good()) << path;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One-shot digest through EVP_Digest, rendered as two lowercase hex digits per byte, so 64
// characters for SHA-256.
std::string sha256(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// Every name under `root` with its type, mode, modification time and content hash (link targets
// for links). A SQLite "-shm" file is listed by name only: it is the wal-index that every reader
// of a WAL database updates, not data.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Keys are paths relative to the root, so the ordered map makes two snapshots comparable with
    // plain equality whatever order the iterator walks in.
    std::map<std::string, std::string> out;
    // lstat describes a link itself rather than its target. A path that vanishes between listing
    // and describing gives "(gone)" instead of throwing.
    auto describe = [](const fs::path& path, bool content_matters) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) return std::string("(gone)");
        std::string d = fmt::format("mode={:o}", st.st_mode);
        if (!content_matters) return d;
        // Nanoseconds are included so a rewrite with identical content still shows up as a change.
        d += fmt::format(" mtime={}.{}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        if (S_ISLNK(st.st_mode)) d += " -> " + fs::read_symlink(path).string();
        // Only regular files are read and hashed; reading the FIFO in the former tree would block
        // waiting for a writer.
        if (S_ISREG(st.st_mode)) d += " sha256=" + sha256(read_file(path));
        return d;
    };
    // The root's own mode and mtime count, so adding or removing any direct entry changes the
    // snapshot.
    out["."] = describe(root, true);
    // recursive_directory_iterator does not follow directory links by default, so a link to the
    // outside folder is listed once and never walked.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        // For example "bravelin.db-shm" keeps only its mode, because opening the WAL database to
        // copy it rewrites that file.
        out[rel] = describe(it->path(), !rel.ends_with("-shm"));
    }
    return out;
}

// Names only, relative to root: used to check exactly which entries exist, with contents checked
// separately.
std::set<std::string> names_under(const fs::path& root) {
    std::set<std::string> names;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        names.insert(fs::relative(it->path(), root).string());
    return names;
}

// Only direct children whose name starts with the staging prefix are listed. The error_code
// overload makes a missing parent give an empty list instead of throwing.
std::vector<std::string> staging_folders(const fs::path& parent) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(parent, ec))
        if (entry.path().filename().string().starts_with(kMigrationStagingPrefix))
            found.push_back(entry.path().filename().string());
    return found;
}

// True for a dangling link too, where fs::exists follows the link and reports nothing.
bool exists_no_follow(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// Owns one SQLite connection; copying is deleted so the handle is closed exactly once. EXPECT is
// used because fatal assertions cannot appear in a constructor.
struct Db {
    sqlite3* handle = nullptr;
    explicit Db(const fs::path& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &handle, flags, nullptr), SQLITE_OK) << path;
    }
    ~Db() { sqlite3_close(handle); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Returns the raw SQLite result code for callers to compare with SQLITE_OK; the error message
    // is freed and dropped.
    int exec(const std::string& sql) {
        char* message = nullptr;
        int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message);
        if (message) sqlite3_free(message);
        return rc;
    }
    // First column of the first row as text. "(error)" comes back when preparing fails or no row
    // is produced, so an expectation fails with a readable value.
    std::string text(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        std::string value = "(error)";
        if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        // sqlite3_finalize accepts a null statement, so this runs on every path.
        sqlite3_finalize(stmt);
        return value;
    }
};

// A database with `rows` rows of about 3 KB each (roughly one page per row).
void fill_database(Db& db, int rows) {
    // IF NOT EXISTS lets the same database be filled again to add rows.
    ASSERT_EQ(db.exec("CREATE TABLE IF NOT EXISTS notes(id INTEGER PRIMARY KEY, body BLOB)"), SQLITE_OK);
    // The recursive CTE counts 1 to rows and inserts one random 3000-byte blob per number in a
    // single statement. For example, rows = 3 commits three rows at once.
    ASSERT_EQ(db.exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                                  "INSERT INTO notes(body) SELECT randomblob(3000) FROM n",
                                  rows)),
              SQLITE_OK);
}

using testing::ScopedEnv;

// A user's folders under a temporary root: the XDG data folder, the home folder and a folder
// outside both that links may point at.
class BrandMigrationTest : public ::testing::Test {
protected:
    // canonical resolves any link in the temporary path, so paths built here match what relative()
    // and the migration produce.
    void SetUp() override {
        root = fs::canonical(temp.path());
        data = root / "data";
        home = root / "home";
        outside = root / "outside";
        fs::create_directories(data);
        fs::create_directories(home);
        // Link targets outside the former folder; their content must never turn up in the new
        // folder.
        write_file(outside / "secret.txt", "outside the former folder");
        write_file(outside / "dir" / "inner.txt", "inside a linked folder");
    }

    // The same data folder serves as both roaming and local app data, with home as the profile, in
    // the order the resolved fields are checked.
    MigrationBaseFolders bases() const { return {data, data, home}; }
    fs::path former_app_dir() const { return data / "com.bravelin.desktop"; }
    fs::path new_app_dir() const { return data / "com.mivora.desktop"; }

    // Files, nested folders and a closed database: what a failure half-way can interrupt.
    void make_small_former_tree() {
        // Seven entries reach before_copy_entry: a.json, b.json, sub, sub/c.txt, sub/deeper,
        // sub/deeper/d.txt and bravelin.db. That is why the "last entry" failure case uses 7.
        const fs::path former = former_app_dir();
        write_file(former / "a.json", "{\"a\":1}");
        write_file(former / "b.json", "{\"b\":2}");
        write_file(former / "sub" / "c.txt", "c");
        write_file(former / "sub" / "deeper" / "d.txt", "d");
        // The connection closes when the function returns, leaving a rollback-journal database
        // with no side files.
        Db db(former / "bravelin.db");
        fill_database(db, 3);
    }

    testing::TempDir temp;
    fs::path root, data, home, outside;
};

TEST(BrandMigrationIdentifierTest, FormerIdentifierCarriesTheBuildSuffix) {
    // The part after "com.mivora.desktop" (".dev", "-beta") carries over to the former identifier.
    // A shorter identifier, another prefix or an empty one maps to nothing.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"com.mivora.desktop", "com.bravelin.desktop"},
        {"com.mivora.desktop.dev", "com.bravelin.desktop.dev"},
        {"com.mivora.desktop-beta", "com.bravelin.desktop-beta"},
        {"com.mivora.deskto", std::nullopt},
        {"org.example.desktop", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [identifier, expected] : cases) EXPECT_EQ(legacy_app_identifier(identifier), expected) << identifier;
}

TEST(BrandMigrationIdentifierTest, RecordIsTheExactCompactJson) {
    // 46 bytes including the trailing newline; checking the size too catches any extra or missing
    // byte.
    EXPECT_EQ(kMigrationRecord.size(), 46u);
    EXPECT_EQ(kMigrationRecord, "{\"from\":\"Bravelin\",\"to\":\"Mivora\",\"version\":1}\n");
}

TEST_F(BrandMigrationTest, CopiesTheFormerTreeWithNamesMappedAndLeavesItUntouched) {
    const fs::path former = former_app_dir();
    write_file(former / "settings.json", "{\"theme\":\"dark\"}");
    write_file(former / "notes" / "a.txt", "alpha");
    // The explicit length 11 keeps the embedded NUL and the 0xff byte; constructing from the bare
    // literal would stop at the NUL.
    write_file(former / "notes" / "deep" / "b.bin", std::string("\0\x01\x02 binary\xff", 11));
    fs::create_directories(former / "empty");
    // None of these three names appears in the expected new tree, so each is left behind.
    for (const char* skipped : {"runtime-v1.json", "bravelin.cmd", "bravelin"}) write_file(former / skipped, skipped);
    // Differs from a skipped name only by case and is expected to be copied.
    write_file(former / "Bravelin.cmd", "names are compared exactly");
    // None of the four links is in the expected names, so no link and no outside content reaches
    // the new folder.
    fs::create_symlink(outside / "secret.txt", former / "link-to-file");
    fs::create_symlink(outside / "dir", former / "link-to-dir");
    fs::create_symlink(root / "nowhere", former / "dangling");
    fs::create_symlink(outside / "secret.txt", former / "notes" / "nested-link");
    // The FIFO is absent from the expected names too; the snapshot lists it without opening it.
    ASSERT_EQ(::mkfifo((former / "pipe").c_str(), 0600), 0);

    // The former product still runs: its WAL database is open and its latest rows live only in
    // the -wal file.
    Db running(former / "bravelin.db");
    ASSERT_EQ(running.exec("PRAGMA journal_mode=WAL"), SQLITE_OK);
    // Disabling autocheckpoint keeps all 40 committed rows only in the -wal file. A plain copy of
    // bravelin.db would lose them, so a count of 40 in the copy shows it was read through SQLite.
    ASSERT_EQ(running.exec("PRAGMA wal_autocheckpoint=0"), SQLITE_OK);
    fill_database(running, 40);
    ASSERT_TRUE(fs::exists(former / "bravelin.db-wal"));
    ASSERT_TRUE(fs::exists(former / "bravelin.db-shm"));

    // A closed WAL database in a sub-folder, and a stray file under the converted name beside it.
    fs::create_directories(former / "nested");
    {
        // WAL mode persists in the file. Closing the last connection checkpoints the database and
        // removes its -wal file, which the next check confirms.
        Db closed(former / "nested" / "bravelin.db");
        ASSERT_EQ(closed.exec("PRAGMA journal_mode=WAL"), SQLITE_OK);
        fill_database(closed, 5);
    }
    ASSERT_FALSE(fs::exists(former / "nested" / "bravelin.db-wal"));
    // The stray file shares the converted name; the count of 5 in nested/mivora.db afterwards
    // shows the converted database took its place.
    write_file(former / "nested" / "mivora.db", "not a database");

    // The home pair: ".bravelin" in the profile folder is expected under ".mivora".
    write_file(home / ".bravelin" / "config.toml", "x = 1\n");

    // Snapshots are taken while the writer is still open, so a migration that checkpointed or
    // wrote into the former database would change its hash or mtime.
    const auto former_before = snapshot(former);
    const auto home_before = snapshot(home / ".bravelin");

    ASSERT_TRUE(migrate_legacy_app_data("com.mivora.desktop", bases()).has_value());

    const fs::path target = new_app_dir();
    // The record file appears in both new folders. No -wal or -shm file is carried over.
    EXPECT_EQ(names_under(target), (std::set<std::string>{"brand-migration.json", "settings.json", "notes", "notes/a.txt",
                                                          "notes/deep", "notes/deep/b.bin", "empty", "Bravelin.cmd",
                                                          "mivora.db", "nested", "nested/mivora.db"}));
    EXPECT_EQ(names_under(home / ".mivora"), (std::set<std::string>{"brand-migration.json", "config.toml"}));
    EXPECT_EQ(read_file(target / "brand-migration.json"), kMigrationRecord);
    EXPECT_EQ(read_file(home / ".mivora" / "brand-migration.json"), kMigrationRecord);
    EXPECT_EQ(read_file(target / "notes" / "deep" / "b.bin"), read_file(former / "notes" / "deep" / "b.bin"));
    EXPECT_EQ(read_file(target / "settings.json"), "{\"theme\":\"dark\"}");
    EXPECT_EQ(read_file(home / ".mivora" / "config.toml"), "x = 1\n");
    // The new folder gets mode 0700: owner bits only, group and other cleared.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(staging_folders(data).empty());
    EXPECT_TRUE(staging_folders(home).empty());

    // Mode, mtime and content hash of every former entry match the snapshot taken before the
    // migration.
    EXPECT_EQ(snapshot(former), former_before);
    EXPECT_EQ(snapshot(home / ".bravelin"), home_before);

    {
        // The block closes both read-only handles before the snapshot that follows.
        Db copy(target / "mivora.db", SQLITE_OPEN_READONLY);
        EXPECT_EQ(copy.text("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(copy.text("SELECT count(*) FROM notes"), "40");
        Db nested(target / "nested" / "mivora.db", SQLITE_OPEN_READONLY);
        EXPECT_EQ(nested.text("SELECT count(*) FROM notes"), "5");
    }

    // A second start finds the new folders and leaves everything as it is.
    const auto after_first = snapshot(target);
    // The new folder now exists, so this run must change nothing, down to mtimes.
    ASSERT_TRUE(migrate_legacy_app_data("com.mivora.desktop", bases()).has_value());
    EXPECT_EQ(snapshot(target), after_first);
    EXPECT_EQ(snapshot(former), former_before);
}

TEST_F(BrandMigrationTest, NothingIsCopiedUnlessTheFormerFolderExistsAndTheNewOneDoesNot) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& former, const fs::path& target)> arrange;
    };
    // Each arrangement either lacks a usable former folder or finds the new name already taken;
    // either way migrate_legacy_directory must succeed and write nothing.
    const std::vector<Case> cases = {
        {"new folder exists with other content",
         [](const fs::path& former, const fs::path& target) {
             write_file(former / "a.txt", "former");
             write_file(target / "a.txt", "new");
         }},
        {"a file stands at the new path",
         [](const fs::path& former, const fs::path& target) {
             write_file(former / "a.txt", "former");
             write_file(target, "a file");
         }},
        {"a dangling link stands at the new path",
         [this](const fs::path& former, const fs::path& target) {
             write_file(former / "a.txt", "former");
             // A dangling link still takes the new name, even though fs::exists would call it
             // absent.
             fs::create_symlink(root / "missing", target);
         }},
        {"no former folder", [](const fs::path&, const fs::path&) {}},
        {"the former path is a file", [](const fs::path& former, const fs::path&) { write_file(former, "a file"); }},
        {"the former path links to a folder",
         [this](const fs::path& former, const fs::path&) {
             write_file(root / "real" / "a.txt", "former");
             // A former path that is a link to a folder is not followed.
             fs::create_symlink(root / "real", former);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own parent folder named after it, so cases cannot disturb one
        // another.
        const fs::path parent = root / "case" / c.name;
        fs::create_directories(parent);
        const fs::path former = parent / "old";
        const fs::path target = parent / "new";
        c.arrange(former, target);
        // The snapshot covers the whole parent, so a new entry, a staging folder or a changed
        // mtime on either side fails the case.
        const auto before = snapshot(parent);

        ASSERT_TRUE(migrate_legacy_directory(former, target).has_value());

        EXPECT_EQ(snapshot(parent), before);
        EXPECT_TRUE(staging_folders(parent).empty());
    }
}

TEST_F(BrandMigrationTest, FoldersComeFromTheUsersXdgDataAndHomeFolders) {
    const fs::path xdg = root / "xdg";
    // HOME and XDG_DATA_HOME point under the temporary root so resolution can be checked against
    // known folders.
    ScopedEnv home_env("HOME", home.string());
    ScopedEnv data_env("XDG_DATA_HOME", xdg.string());

    const MigrationBaseFolders resolved = resolve_migration_base_folders();
    EXPECT_EQ(resolved.roaming_app_data, xdg);
    EXPECT_EQ(resolved.local_app_data, xdg);
    EXPECT_EQ(resolved.profile, home);

    // The home pair is migrated although no application-data folder exists.
    write_file(home / ".bravelin" / "history.json", "[]");
    // The overload without base folders resolves them from the environment. The XDG folder is
    // never created, because no former data folder exists there.
    ASSERT_TRUE(migrate_legacy_app_data("com.mivora.desktop").has_value());
    EXPECT_EQ(read_file(home / ".mivora" / "history.json"), "[]");
    EXPECT_FALSE(fs::exists(xdg));

    // A build with a suffix takes over the former build with the same suffix only.
    write_file(xdg / "com.bravelin.desktop.dev" / "dev.txt", "dev");
    write_file(xdg / "com.bravelin.desktop" / "release.txt", "release");
    // Only the ".dev" pair is migrated; the release former folder beside it produces no release
    // new folder.
    ASSERT_TRUE(migrate_legacy_app_data("com.mivora.desktop.dev").has_value());
    EXPECT_EQ(read_file(xdg / "com.mivora.desktop.dev" / "dev.txt"), "dev");
    EXPECT_FALSE(fs::exists(xdg / "com.mivora.desktop"));

    // Another identifier migrates nothing.
    ASSERT_TRUE(migrate_legacy_app_data("org.example.desktop").has_value());
    EXPECT_FALSE(fs::exists(xdg / "com.mivora.desktop"));
}

TEST_F(BrandMigrationTest, FailureHalfWayLeavesNoStagingFolderAndTheNextStartRetries) {
    make_small_former_tree();
    const fs::path former = former_app_dir();
    const fs::path target = new_app_dir();
    const auto former_before = snapshot(former);

    struct Case {
        const char* name;
        int fail_at_entry;  // 1-based count of entries about to be copied
        bool at_database;
    };
    // Failures at the third entry, at the last of the seven entries, and at the database found by
    // name. fail_at_entry is unused in the database case.
    for (const Case& c : {Case{"third entry", 3, false}, Case{"last entry", 7, false}, Case{"database", 0, true}}) {
        SCOPED_TRACE(c.name);
        int seen = 0;
        MigrationOptions options;
        // fail("injected") ends the copy; its text becomes the reason that follows the folder in
        // the failure message.
        options.before_copy_entry = [&](const fs::path& entry) -> Unit {
            ++seen;
            if (c.at_database ? entry.filename() == "bravelin.db" : seen == c.fail_at_entry) return fail("injected");
            return {};
        };
        auto result = migrate_legacy_app_data("com.mivora.desktop", bases(), options);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), fmt::format(kCopyFailure, former.string(), "injected"));
        // The hook ran at least up to the failing entry, so the error came from the injection.
        EXPECT_GE(seen, c.at_database ? 1 : c.fail_at_entry);
        EXPECT_TRUE(staging_folders(data).empty());
        // exists_no_follow makes even a dangling link at the new path count as leftover.
        EXPECT_FALSE(exists_no_follow(target));
        // Checked after every failed run, so the former tree is never changed by a partial copy.
        EXPECT_EQ(snapshot(former), former_before);
    }

    // After three failed runs a plain run succeeds, so no failure leaves anything that blocks a
    // retry.
    ASSERT_TRUE(migrate_legacy_app_data("com.mivora.desktop", bases()).has_value());
    EXPECT_EQ(names_under(target), (std::set<std::string>{"brand-migration.json", "a.json", "b.json", "sub", "sub/c.txt",
                                                          "sub/deeper", "sub/deeper/d.txt", "mivora.db"}));
    EXPECT_TRUE(staging_folders(data).empty());
}

TEST_F(BrandMigrationTest, FolderThatAppearsDuringTheCopyIsNeverReplaced) {
    make_small_former_tree();
    const fs::path target = new_app_dir();
    MigrationOptions options;
    // Creates the new folder before the first entry is copied, as though the new product had
    // started meanwhile.
    options.before_copy_entry = [&](const fs::path&) -> Unit {
        // Runs only while the folder is missing, so the file is written once.
        if (!fs::exists(target)) write_file(target / "made-by-mivora.txt", "keep me");
        return {};
    };

    auto result = migrate_legacy_app_data("com.mivora.desktop", bases(), options);
    ASSERT_FALSE(result.has_value());
    // This error is the bare strerror(EEXIST) text, not the close-and-retry message.
    EXPECT_EQ(result.error(), std::strerror(EEXIST));
    // Only the file made during the copy is present, so the staged copy did not replace the
    // folder.
    EXPECT_EQ(names_under(target), (std::set<std::string>{"made-by-mivora.txt"}));
    EXPECT_TRUE(staging_folders(data).empty());
}

TEST_F(BrandMigrationTest, UnreadableFileFailsTheCopyWithTheCloseAndRetryText) {
    make_small_former_tree();
    const fs::path former = former_app_dir();
    const fs::path locked = former / "sub" / "locked.txt";
    write_file(locked, "private");
    // Mode 0 should make the file unreadable to anyone but root.
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    struct Restore {
        fs::path path;
        // Runs however the test ends, including a skip or a failed ASSERT, and restores the mode.
        ~Restore() { ::chmod(path.c_str(), 0644); }
    } restore{locked};
    // Root ignores file modes, so the test skips instead of expecting a failure that cannot
    // happen.
    if (int fd = ::open(locked.c_str(), O_RDONLY); fd >= 0) {
        ::close(fd);
        GTEST_SKIP() << "file modes do not stop this user from reading (running as root)";
    }
    const auto former_before = snapshot(former);

    auto result = migrate_legacy_app_data("com.mivora.desktop", bases());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), fmt::format(kCopyFailure, former.string(), std::strerror(EACCES)));
    EXPECT_TRUE(staging_folders(data).empty());
    EXPECT_FALSE(exists_no_follow(new_app_dir()));
    EXPECT_EQ(snapshot(former), former_before);
}

// The database copy against a former product that keeps writing or locking its database.
class BrandMigrationBackupTest : public BrandMigrationTest {
protected:
    // A clock that moves one second at every reading, and pauses that only count.
    void use_fake_time(MigrationOptions& options) {
        // Each reading adds one second, so the number of clock readings, not real time, drives the
        // stall limit. Pauses are only counted.
        options.now = [this] {
            fake_now += 1s;
            return fake_now;
        };
        options.sleep_for = [this](std::chrono::milliseconds) { ++pauses; };
    }
    std::chrono::steady_clock::time_point fake_now{};
    int pauses = 0;
};

TEST_F(BrandMigrationBackupTest, WritesDuringTheCopyEndUpInTheCopy) {
    const fs::path former = former_app_dir();
    fs::create_directories(former);
    Db writer(former / "bravelin.db");
    ASSERT_EQ(writer.exec("PRAGMA journal_mode=WAL"), SQLITE_OK);
    ASSERT_EQ(writer.exec("PRAGMA wal_autocheckpoint=0"), SQLITE_OK);
    // About 1500 pages need several backup steps, which gives the pauses in which the writer
    // commits.
    fill_database(writer, 1500);

    // The writer commits a row in each of the first pauses between backup steps, which makes
    // the backup start over from the new state.
    int written = 0;
    MigrationOptions options;
    options.sleep_for = [&](std::chrono::milliseconds) {
        if (written < 5 && writer.exec("INSERT INTO notes(body) VALUES (randomblob(100))") == SQLITE_OK) ++written;
    };
    ASSERT_TRUE(migrate_legacy_app_data("com.mivora.desktop", bases(), options).has_value());
    // All five writes committed, so the copy paused at least five times.
    EXPECT_EQ(written, 5);

    const fs::path target = new_app_dir();
    EXPECT_EQ(names_under(target), (std::set<std::string>{"brand-migration.json", "mivora.db"}));
    Db copy(target / "mivora.db", SQLITE_OPEN_READONLY);
    EXPECT_EQ(copy.text("PRAGMA integrity_check"), "ok");
    // 1500 rows plus the five committed during the copy: 1505.
    EXPECT_EQ(copy.text("SELECT count(*) FROM notes"), "1505");
}

TEST_F(BrandMigrationBackupTest, LockedDatabaseFailsAfterTheWaitLimit) {
    const fs::path former = former_app_dir();
    fs::create_directories(former);
    // Held in a unique_ptr so the pause hook can release the lock if the backup never gives up.
    auto locker = std::make_unique<Db>(former / "bravelin.db");
    ASSERT_EQ(locker->exec("PRAGMA journal_mode=WAL"), SQLITE_OK);
    ASSERT_EQ(locker->exec("PRAGMA locking_mode=EXCLUSIVE"), SQLITE_OK);
    fill_database(*locker, 3);
    // EXCLUSIVE locking mode plus an open exclusive transaction keeps every other connection out
    // of the database.
    ASSERT_EQ(locker->exec("BEGIN EXCLUSIVE; INSERT INTO notes(body) VALUES (x'00')"), SQLITE_OK);

    MigrationOptions options;
    options.backup_stall_limit = 5s;
    use_fake_time(options);
    // Keeps the counting pause from use_fake_time and wraps it.
    auto guard = options.sleep_for;
    options.sleep_for = [&](std::chrono::milliseconds d) {
        guard(d);
        // At 1000 pauses the test records a failure and releases the lock, so a backup that
        // ignores the limit still ends.
        if (pauses == 1000 && locker) {
            ADD_FAILURE() << "the backup kept waiting past its limit";
            locker.reset();
        }
    };

    auto result = migrate_legacy_app_data("com.mivora.desktop", bases(), options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), fmt::format(kCopyFailure, former.string(), "database is locked"));
    EXPECT_GE(pauses, 1);
    // With a 5 s limit and one fake second per clock reading, only a handful of pauses fit, and 6
    // bounds them.
    EXPECT_LE(pauses, 6);
    EXPECT_TRUE(staging_folders(data).empty());
    EXPECT_FALSE(exists_no_follow(new_app_dir()));

    // Once the former product lets go, the next start migrates with every committed row.
    ASSERT_TRUE(locker);
    ASSERT_EQ(locker->exec("COMMIT"), SQLITE_OK);
    locker.reset();
    ASSERT_TRUE(migrate_legacy_app_data("com.mivora.desktop", bases()).has_value());
    Db copy(new_app_dir() / "mivora.db", SQLITE_OPEN_READONLY);
    // Three filled rows plus the one committed after the failure: 4.
    EXPECT_EQ(copy.text("SELECT count(*) FROM notes"), "4");
}

TEST_F(BrandMigrationBackupTest, LongCopyThatKeepsProgressingIsNotCutOff) {
    const fs::path former = former_app_dir();
    {
        fs::create_directories(former);
        Db db(former / "bravelin.db");
        fill_database(db, 1500);
    }
    MigrationOptions options;
    // Each clock reading adds a second, so a limit on total time would cut this copy off long
    // before it finished.
    options.backup_stall_limit = 3s;
    use_fake_time(options);

    ASSERT_TRUE(migrate_legacy_app_data("com.mivora.desktop", bases(), options).has_value());
    // Far more fake time passed than the limit, but every step got further.
    EXPECT_GT(pauses, 5);
    Db copy(new_app_dir() / "mivora.db", SQLITE_OPEN_READONLY);
    EXPECT_EQ(copy.text("SELECT count(*) FROM notes"), "1500");
}

// A project folder, plus a decoy quick-commands.json outside it whose content must stay "outside".
class ProjectConfigMigrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        project = fs::canonical(temp.path()) / "project";
        outside = fs::canonical(temp.path()) / "outside";
        fs::create_directories(project);
        write_file(outside / "quick-commands.json", "outside");
    }
    testing::TempDir temp;
    fs::path project, outside;
};

constexpr char kFile[] = "quick-commands.json";

TEST_F(ProjectConfigMigrationTest, CopiesOnceFromInsideTheProjectOnly) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& project, const fs::path& outside)> arrange;
        std::optional<std::string> error;
        std::optional<std::string> new_content;  // of .mivora/quick-commands.json afterwards
    };
    const std::vector<Case> cases = {
        {"copied into a missing .mivora",
         [](const fs::path& p, const fs::path&) { write_file(p / ".bravelin" / kFile, "former"); }, std::nullopt,
         "former"},
        {"copied beside other files",
         [](const fs::path& p, const fs::path&) {
             write_file(p / ".bravelin" / kFile, "former");
             write_file(p / ".mivora" / "launchers.json", "[]");
         },
         std::nullopt, "former"},
        {"the new file exists, the former is not even looked at",
         [](const fs::path& p, const fs::path&) {
             // The former entry is a folder, which would be an error, yet the case succeeds
             // because the new file already exists.
             fs::create_directories(p / ".bravelin" / kFile);
             write_file(p / ".mivora" / kFile, "new");
         },
         std::nullopt, "new"},
        {"a dangling link holds the new name",
         [](const fs::path& p, const fs::path&) {
             write_file(p / ".bravelin" / kFile, "former");
             fs::create_directories(p / ".mivora");
             // A dangling link at the new name counts as taken; the case expects success and no
             // new content.
             fs::create_symlink(p / "missing", p / ".mivora" / kFile);
         },
         std::nullopt, std::nullopt},
        {"no former file", [](const fs::path&, const fs::path&) {}, std::nullopt, std::nullopt},
        {"the former entry is a folder",
         [](const fs::path& p, const fs::path&) { fs::create_directories(p / ".bravelin" / kFile); },
         "旧版项目配置必须位于项目目录内", std::nullopt},
        {"the former entry links outside the project",
         [](const fs::path& p, const fs::path& o) {
             fs::create_directories(p / ".bravelin");
             // The former entry is a link to a file outside the project: rejected with an error.
             fs::create_symlink(o / kFile, p / ".bravelin" / kFile);
         },
         "旧版项目配置必须位于项目目录内", std::nullopt},
        {"the former entry links to a file inside the project",
         [](const fs::path& p, const fs::path&) {
             write_file(p / "shared" / kFile, "shared");
             fs::create_directories(p / ".bravelin");
             // A link to a file inside the project is followed, and its content "shared" is
             // copied.
             fs::create_symlink(p / "shared" / kFile, p / ".bravelin" / kFile);
         },
         std::nullopt, "shared"},
        {".mivora links outside the project",
         [](const fs::path& p, const fs::path& o) {
             write_file(p / ".bravelin" / kFile, "former");
             fs::create_directories(o / "elsewhere");
             // ".mivora" itself links outside the project: rejected, and the outside folder must
             // stay empty.
             fs::create_symlink(o / "elsewhere", p / ".mivora");
         },
         ".mivora 配置路径必须位于项目目录内", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty project. The outside "elsewhere" folder is removed so one
        // case's folder does not leak into the next.
        fs::remove_all(project);
        fs::create_directories(project);
        fs::remove_all(outside / "elsewhere");
        c.arrange(project, outside);
        // is_regular_file follows links, so the linked-inside case records "shared" as the former
        // content.
        const bool former_was_file = fs::is_regular_file(project / ".bravelin" / kFile);
        const std::string former_content = former_was_file ? read_file(project / ".bravelin" / kFile) : "";

        auto result = migrate_legacy_project_config(project, kFile);
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
        } else {
            ASSERT_TRUE(result.has_value()) << result.error();
        }
        const fs::path new_file = project / ".mivora" / kFile;
        if (c.new_content) {
            EXPECT_EQ(read_file(new_file), *c.new_content);
        } else if (!fs::is_symlink(new_file)) {
            EXPECT_FALSE(exists_no_follow(new_file));
        }
        if (former_was_file) {
            EXPECT_EQ(read_file(project / ".bravelin" / kFile), former_content);
        }
        // Nothing may be written through a link to outside, and the decoy keeps its content.
        EXPECT_TRUE(!fs::exists(outside / "elsewhere") || fs::is_empty(outside / "elsewhere"));
        EXPECT_EQ(read_file(outside / kFile), "outside");

        // No temporary file is left, and a second call changes nothing.
        if (fs::is_directory(project / ".mivora")) {
            for (const auto& entry : fs::directory_iterator(project / ".mivora"))
                EXPECT_FALSE(entry.path().filename().string().ends_with(".migrating")) << entry.path();
            // Repeated only for successful cases; the snapshot includes mtimes, so even a rewrite
            // with the same content fails.
            if (!c.error) {
                const auto before = snapshot(project / ".mivora");
                EXPECT_TRUE(migrate_legacy_project_config(project, kFile).has_value());
                EXPECT_EQ(snapshot(project / ".mivora"), before);
            }
        }
    }
}

TEST_F(ProjectConfigMigrationTest, FileNameMustBeASingleName) {
    write_file(project / ".bravelin" / "x.json", "x");
    // Empty, dot names, a path that climbs out and a nested path are all refused, and ".mivora" is
    // never created for any of them.
    for (const char* name : {"", ".", "..", "../x.json", "sub/x.json"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(migrate_legacy_project_config(project, name).has_value());
    }
    EXPECT_FALSE(fs::exists(project / ".mivora"));
}

}  // namespace
}  // namespace mivora
