/*
 * Exercises the full project search-index path: walking a project, admitting or refusing files,
 * decoding their text, writing the index file and its metadata, and publishing status events. A
 * build runs through build_ready and is checked by reading its index file directly with SQLite.
 * Each restore test first calls reset_search_index_runtime, so restore_project_index must rebuild
 * the status from the file on disk. Status publishing is guarded by a generation number and by a
 * paused state. Content decoding is checked through read_index_text, and single-file admission
 * through admit_index_path.
 */
#include <sqlite3.h>

#include "features/search_index/index_admission.hpp"
#include "features/search_index/index_build.hpp"
#include "features/search_index/search_index_fixture.hpp"

namespace mivora {
namespace {
namespace fs = std::filesystem;

class IndexBuildTest : public testing::SearchIndexTest {};

// Opens the file read-only and returns every row as text, with SQL NULL as "NULL". A failed
// prepare leaves st null, so the loop yields no rows.
std::vector<std::vector<std::string>> rows_of(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::vector<std::vector<std::string>> out;
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            auto* t = sqlite3_column_text(st, i);
            row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        out.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

TEST_F(IndexBuildTest, BuildAdmitsRecordsSkipsAndPublishesItsPhasesInOrder) {
    write(project / "src" / "a.ts", "const needle = 1;\n");
    write(project / ".hidden.md", "hidden text\n");
    write(project / "blob.bin", std::string("ab\0cd", 5));
    // Exactly 5,242,880 bytes is still indexed, while over.txt, one byte more, is refused during
    // the walk.
    write(project / "exact.txt", std::string(5'242'880, 'x'));
    write(project / "over.txt", std::string(5'242'881, 'x'));
    // The Build folder is excluded while builder is kept, so exclusion matches whole folder names,
    // not prefixes.
    write(project / "deep" / "Build" / "notes.txt", "never\n");
    write(project / "deep" / "builder" / "notes.txt", "kept\n");
    // .ignore excludes debug.log. The .ignore file itself and the dot file .hidden.md are still
    // indexed.
    write(project / ".ignore", "*.log\n");
    write(project / "debug.log", "ignored\n");
    auto p = project_of(project);
    auto status = build_ready(p);
    ASSERT_EQ(status.state, "ready") << status.error.value_or("");
    EXPECT_EQ(status.backend, "fts5");
    EXPECT_EQ(status.phase, "ready");
    // a.ts, .hidden.md, blob.bin, exact.txt, builder/notes.txt, .ignore
    EXPECT_EQ(status.total_files, 6u);
    EXPECT_EQ(status.indexed_files, 5u);
    EXPECT_EQ(status.skipped_files, 2u);  // over.txt refused during the walk, blob.bin written as skipped
    EXPECT_GT(status.index_size_bytes, 0u);

    auto files = rows_of(index_file(p), "SELECT relative_path, encoding, status FROM indexed_files ORDER BY relative_path");
    std::vector<std::vector<std::string>> expected = {
        {".hidden.md", "utf-8", "indexed"},   {".ignore", "utf-8", "indexed"},
        {"blob.bin", "NULL", "skipped"},      {"deep/builder/notes.txt", "utf-8", "indexed"},
        {"exact.txt", "utf-8", "indexed"},    {"src/a.ts", "utf-8", "indexed"}};
    EXPECT_EQ(files, expected);
    auto meta = rows_of(index_file(p), "SELECT key, value FROM index_meta ORDER BY rowid");
    // index_meta holds nine keys in insertion order. skipped_files (index 7) is "1" because it
    // counts only blob.bin's written row, while the status's 2 also counts over.txt.
    ASSERT_EQ(meta.size(), 9u);
    std::vector<std::string> keys;
    for (auto& r : meta) keys.push_back(r[0]);
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "project_path", "project_key", "state", "built_at",
                                              "total_files", "indexed_files", "skipped_files", "total_bytes"}));
    EXPECT_EQ(meta[7][1], "1");
    // Searching for NEEDLE finds the lowercase source text, and content_fts rowids line up with
    // indexed_files ids.
    auto matched = rows_of(index_file(p),
                           "SELECT relative_path FROM content_fts JOIN indexed_files ON indexed_files.id = "
                           "content_fts.rowid WHERE content_fts MATCH '\"NEEDLE\"'");
    EXPECT_EQ(matched, (std::vector<std::vector<std::string>>{{"src/a.ts"}}));

    // The statuses went preflight -> building/writing -> building/finalizing -> ready, never back.
    std::vector<std::string> phases;
    // Consecutive repeats are collapsed, since one state/phase pair can be published many times
    // during progress.
    for (auto& e : events_named("search-index-status")) {
        auto tag = e.at("state").get<std::string>() + "/" + e.at("phase").get<std::string>();
        if (phases.empty() || phases.back() != tag) phases.push_back(tag);
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"preflight/discovering", "building/writing", "building/finalizing",
                                                "ready/ready"}));
    // A last-used marker is written beside the index file.
    EXPECT_TRUE(fs::exists(index_file(p).parent_path() / "last-used"));
}

TEST_F(IndexBuildTest, EmptyProjectGivesAValidIndex) {
    auto p = project_of(project);
    auto status = build_ready(p);
    ASSERT_EQ(status.state, "ready");
    EXPECT_EQ(status.total_files, 0u);
    auto meta = rows_of(index_file(p), "SELECT value FROM index_meta WHERE key = 'total_files'");
    EXPECT_EQ(meta, (std::vector<std::vector<std::string>>{{"0"}}));
}

TEST_F(IndexBuildTest, TruncatedIndexIsSetAsideAndRebuilt) {
    write(project / "a.txt", "alpha beta\n");
    auto p = project_of(project);
    ASSERT_EQ(build_ready(p).state, "ready");
    auto file = index_file(p);
    auto bytes = read(file);
    // Keeping only the first third of the bytes makes the file fail the integrity check.
    write(file, bytes.substr(0, bytes.size() / 3));
    EXPECT_EQ(check_index_integrity(file).kind, IntegrityVerdict::corrupt);
    // A restore refuses it and moves it aside; the next build takes its place.
    reset_search_index_runtime(state);
    auto restored = restore_project_index(host, state, p);
    ASSERT_TRUE(restored);
    // The restore call succeeds but returns no status, refusing the file and renaming it with an
    // "index.corrupt-" prefix.
    EXPECT_FALSE(*restored);
    ASSERT_EQ(build_ready(p).state, "ready");
    bool set_aside = false;
    for (auto& e : fs::directory_iterator(file.parent_path()))
        set_aside |= e.path().filename().string().starts_with("index.corrupt-");
    EXPECT_TRUE(set_aside);
    EXPECT_EQ(check_index_integrity(file).kind, IntegrityVerdict::healthy);
}

TEST_F(IndexBuildTest, RestoreTakesOnlyItsOwnReadyFile) {
    write(project / "a.txt", "alpha beta\n");
    auto p = project_of(project);
    ASSERT_EQ(build_ready(p).state, "ready");
    auto file = index_file(p);
    auto good = read(file);
    // Each edit starts from the known-good bytes, so each case differs from the built file in
    // exactly one change.
    auto edit = [&](const std::string& sql) {
        write(file, good);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        // The index's own connections may hold the file for a moment: wait rather than fail at once.
        sqlite3_busy_timeout(db, 30'000);
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    };
    struct Case {
        const char* name;
        std::string sql;
        bool restored;
    };
    // Only the untouched file restores. A mismatched schema version, project key or state, or a
    // negative file count, makes restore return an empty optional while still succeeding as a
    // call.
    std::vector<Case> cases = {
        {"as built", "SELECT 1", true},
        {"schema 1", "UPDATE index_meta SET value = '1' WHERE key = 'schema_version'", false},
        {"another key", "UPDATE index_meta SET value = '/elsewhere' WHERE key = 'project_key'", false},
        {"not ready", "UPDATE index_meta SET value = 'building' WHERE key = 'state'", false},
        {"bad number", "UPDATE index_meta SET value = '-3' WHERE key = 'total_files'", false},
    };
    for (auto& c : cases) {
        edit(c.sql);
        reset_search_index_runtime(state);
        auto restored = restore_project_index(host, state, p);
        ASSERT_TRUE(restored) << c.name;
        EXPECT_EQ(restored->has_value(), c.restored) << c.name;
        if (*restored) {
            EXPECT_EQ((*restored)->state, "ready");
            EXPECT_EQ((*restored)->backend, "fts5");
            EXPECT_EQ((*restored)->indexed_files, 1u);
        }
    }
    // Only the backup left (a swap cut short): it is moved back and restored.
    write(file, good);
    // With only a .backup file present, restore moves it back into place and restores from it.
    fs::rename(file, file.string() + ".backup");
    reset_search_index_runtime(state);
    auto restored = restore_project_index(host, state, p);
    ASSERT_TRUE(restored && *restored);
    EXPECT_TRUE(fs::exists(file));
    // A restore schedules one reconciliation with the disk.
    auto record = get_pending_change_record(*state.pending, p.project_key);
    std::lock_guard guard(record->pending_lock);
    EXPECT_TRUE(record->pending.full_rescan.has_value());
}

TEST_F(IndexBuildTest, StaleOrPausedBuildsNeverOverwriteTheStatus) {
    auto p = project_of(project);
    // The runtime entry is at generation 7 and starts in the preflight state.
    IndexRuntimeEntry entry;
    entry.generation = 7;
    entry.status = starting_index_status(p.display_path);
    {
        std::lock_guard guard(state.runtime->lock);
        state.runtime->entries[p.project_key] = entry;
    }
    auto progress = entry.status;
    progress.state = "building";
    // A publish from generation 6 is stale and dropped; the one from generation 7 lands.
    publish_index_status(host, *state.runtime, p.project_key, 6, progress);
    EXPECT_EQ(status_of(p)->state, "preflight");
    publish_index_status(host, *state.runtime, p.project_key, 7, progress);
    EXPECT_EQ(status_of(p)->state, "building");
    {
        std::lock_guard guard(state.runtime->lock);
        state.runtime->entries[p.project_key].status.state = "paused";
    }
    progress.state = "ready";
    // A paused entry keeps its state even against a ready status from its own generation.
    publish_index_status(host, *state.runtime, p.project_key, 7, progress);
    EXPECT_EQ(status_of(p)->state, "paused");
}

TEST_F(IndexBuildTest, AFailingBuildEndsFailedAndMissingFts5EndsUnsupported) {
    write(project / "a.txt", "alpha\n");
    auto p = project_of(project);
    // The cache root is a file: the project folder cannot be made.
    write(cache / "search-index", "not a folder");
    auto failed = build_ready(p);
    EXPECT_EQ(failed.state, "failed");
    EXPECT_EQ(failed.backend, "scan");
    EXPECT_NE(failed.error.value_or("").find("Failed to create search index directory"), std::string::npos);
    fs::remove(cache / "search-index");

    // Every new connection of this process loses its virtual table modules, FTS5 among them.
    auto drop = +[](sqlite3* db, char**, const sqlite3_api_routines*) -> int {
        sqlite3_drop_modules(db, nullptr);
        return SQLITE_OK;
    };
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(drop));
    auto unsupported = build_ready(p);
    sqlite3_reset_auto_extension();
    EXPECT_EQ(unsupported.state, "unsupported");
    EXPECT_EQ(unsupported.phase, "failed");
    EXPECT_NE(unsupported.error.value_or("").find("FTS5 is unavailable"), std::string::npos);
    // The unsupported build leaves no index file behind.
    EXPECT_FALSE(fs::exists(index_file(p)));
}

TEST_F(IndexBuildTest, ContentReaderEncodingsMarksAndSkips) {
    struct Case {
        std::string bytes;
        std::string text;      // expected text, or
        std::string encoding;  // empty: a skip with `text` as its reason
    };
    // UTF-8 is returned as-is. A BOM is stripped and named in the encoding, and UTF-16 in either
    // byte order is converted. An odd UTF-16 length, a lone surrogate, NUL bytes without a BOM, or
    // invalid UTF-8 each become a skip.
    std::vector<Case> cases = {
        {"plain", "plain", "utf-8"},
        {"\xEF\xBB\xBFmarked", "marked", "utf-8-bom"},
        {std::string("\xFF\xFEh\0i\0", 6), "hi", "utf-16-le"},
        {std::string("\xFE\xFF\0h\0i", 6), "hi", "utf-16-be"},
        {std::string("\xFF\xFEh\0i", 5), "invalid UTF-16 byte length", ""},
        {std::string("\xFF\xFE\x00\xDC", 4), "unpaired surrogate found: dc00", ""},
        {std::string("h\0i\0", 4), "binary file", ""},
        {"caf\xE9", "", ""},  // invalid UTF-8: skipped with the decoder's reason
    };
    int n = 0;
    for (auto& c : cases) {
        // Files go in the outside folder, so only decoding is exercised here, not admission.
        auto path = outside / ("f" + std::to_string(n++));
        write(path, c.bytes);
        auto got = read_index_text(path);
        if (!c.encoding.empty()) {
            auto* text = std::get_if<IndexText>(&got);
            ASSERT_TRUE(text) << c.text;
            EXPECT_EQ(text->text, c.text);
            EXPECT_EQ(text->encoding, c.encoding);
        } else {
            auto* skip = std::get_if<IndexSkip>(&got);
            ASSERT_TRUE(skip) << c.text;
            if (!c.text.empty()) {
                EXPECT_EQ(skip->reason, c.text);
            }
        }
    }
}

TEST_F(IndexBuildTest, SinglePathAdmissionFollowsTheNearestIgnoreFile) {
    write(project / ".rgignore", "*.log\n");
    write(project / ".gitignore", "!debug.log\nsecret.txt\n");
    write(project / "debug.log", "x");
    write(project / "secret.txt", "x");
    write(project / "src" / "Node_Modules" / "x.js", "x");
    write(project / "src" / "node_modules.txt", "x");
    // .rgignore is read before .gitignore, so the later "!debug.log" cannot bring the file back.
    EXPECT_FALSE(admit_index_path(project, project / "debug.log"));  // .rgignore decides first
    EXPECT_TRUE(admit_index_path(project, project / "secret.txt"));  // no repository: .gitignore not read
    fs::create_directories(project / ".git");
    // Once a .git folder exists, .gitignore applies and secret.txt is refused.
    EXPECT_FALSE(admit_index_path(project, project / "secret.txt"));
    // A Node_Modules folder is refused despite its capitals, while a file merely named
    // node_modules.txt is admitted.
    EXPECT_FALSE(admit_index_path(project, project / "src" / "Node_Modules" / "x.js"));
    EXPECT_TRUE(admit_index_path(project, project / "src" / "node_modules.txt"));
    // The project root itself, and any path outside the project, are never admitted.
    EXPECT_FALSE(admit_index_path(project, project));
    EXPECT_FALSE(admit_index_path(project, outside / "x"));
}

}  // namespace
}  // namespace mivora
