/*
 * Tests how file-system changes reach the search index. Pure tests feed PendingChanges records
 * with fixed times to should_start_index_update, record_pending_changes and
 * complete_pending_changes. Fixture tests edit a ready project, wait for the watcher to record the
 * change, move the test clock forward until the update has run, and then read the result from the
 * index file or the status. A polling watcher is also checked on its own for create and remove
 * events.
 */
#include <sqlite3.h>

#include "features/search_index/index_build.hpp"
#include "features/search_index/search_index_fixture.hpp"

namespace mivora {
namespace {
namespace fs = std::filesystem;
using std::chrono::seconds;

class IndexWatchTest : public testing::SearchIndexTest {
protected:
    // Returns a copy of the project's pending record, taken under its lock, so callers can read it
    // without holding the lock.
    PendingChanges pending_of(const IndexProject& p) {
        auto record = get_pending_change_record(*state.pending, p.project_key);
        std::lock_guard guard(record->pending_lock);
        return record->pending;
    }
    bool rescan_requested(const IndexProject& p) { return pending_of(p).full_rescan.has_value(); }
    bool path_recorded(const IndexProject& p, const fs::path& path) { return pending_of(p).changed_paths.contains(path); }
    // A watched, ready project whose restore-time reconciliation has already run.
    IndexProject ready_project() {
        auto p = project_of(project);
        EXPECT_EQ(build_ready(p).state, "ready");
        auto record = get_pending_change_record(*state.pending, p.project_key);
        std::lock_guard guard(record->pending_lock);
        // Dropping whatever the build left queued means each test sees only its own changes.
        record->pending = PendingChanges{};
        return p;
    }
    // Moves the clock past the quiet time and waits for the update to be published. The clock moves
    // on at every look: events the watcher delivers late (a loaded machine) restart the quiet time,
    // and a clock that stood still would never let the update start.
    void settle(const IndexProject& p) {
        EXPECT_TRUE(wait_until([&] {
            // 31 s is past both the 30 s cool-down after an update and the 10 s quiet time, so
            // every look can let a waiting update begin.
            advance(seconds(31));
            auto pending = pending_of(p);
            // Settled means nothing is waiting and no update is running.
            return pending.changed_paths.empty() && !pending.full_rescan && !pending.update_running;
        }));
    }
    std::uint64_t indexed_count(const IndexProject& p) { return status_of(p)->indexed_files; }
};

// The table expects these rules: an update starts after 10 s without changes, or once changes have
// kept coming for 60 s. It never starts within 30 s of the last update, while one runs, or while a
// search reads the index.
TEST(IndexDebounceTest, QuietLongestAndCoolDownRules) {
    using T = SteadyTime;
    T t0 = T(std::chrono::hours(1));
    struct Case {
        const char* name;
        int first, last;  // seconds before now
        std::optional<int> last_update;
        bool running;
        std::uint64_t searches;
        bool starts;
    };
    // For example, "busy for 60 s" has its first change 60 s ago and its last 1 s ago, so the
    // quiet time never passed, yet the 60 s limit starts the update.
    std::vector<Case> cases = {
        {"quiet 9 s is not enough", 9, 9, {}, false, 0, false},
        {"quiet 10 s", 10, 10, {}, false, 0, true},
        {"busy for 59 s", 59, 1, {}, false, 0, false},
        {"busy for 60 s", 60, 1, {}, false, 0, true},
        {"29 s after an update", 60, 10, 29, false, 0, false},
        {"30 s after an update", 60, 10, 30, false, 0, true},
        {"an update runs", 60, 10, {}, true, 0, false},
        {"a search reads the index", 60, 10, {}, false, 1, false},
    };
    for (auto& c : cases) {
        PendingChanges p;
        T now = t0 + seconds(100);
        p.first_change_at = now - seconds(c.first);
        p.last_change_at = now - seconds(c.last);
        if (c.last_update) p.last_update_at = now - seconds(*c.last_update);
        p.update_running = c.running;
        p.active_searches = c.searches;
        EXPECT_EQ(should_start_index_update(p, now), c.starts) << c.name;
    }
    PendingChanges empty;
    // A record with no changes never starts an update.
    EXPECT_FALSE(should_start_index_update(empty, t0));
}

TEST(IndexDebounceTest, PendingBookkeepingKeepsLaterChanges) {
    PendingChanges p;
    SteadyTime t = SteadyTime(std::chrono::hours(1));
    record_pending_changes(p, {"/p/a"}, false, t);
    record_pending_changes(p, {"/p/b"}, false, t + seconds(5));
    // The sequence taken before c is recorded stands for what an update would have read.
    std::uint64_t seen = p.change_sequence;
    record_pending_changes(p, {"/p/c"}, false, t + seconds(8));
    // Completing with that sequence removes a and b but keeps c, which arrived afterwards.
    complete_pending_changes(p, seen, t + seconds(20));
    EXPECT_EQ(p.changed_paths.size(), 1u);
    EXPECT_TRUE(p.changed_paths.contains("/p/c"));
    // The remaining change waits a fresh window from its own time.
    EXPECT_EQ(*p.first_change_at, t + seconds(8));
    // Completing with the current sequence clears everything, so both change times are reset.
    complete_pending_changes(p, p.change_sequence, t + seconds(40));
    EXPECT_FALSE(p.first_change_at);
    EXPECT_FALSE(p.last_change_at);
    std::vector<fs::path> many;
    for (int i = 0; i < 1025; ++i) many.push_back("/p/f" + std::to_string(i));
    // 1025 paths at once are not kept one by one: the set stays empty and full_rescan holds the
    // current sequence.
    record_pending_changes(p, many, false, t + seconds(50));
    EXPECT_TRUE(p.changed_paths.empty());
    EXPECT_EQ(p.full_rescan, p.change_sequence);
}

TEST_F(IndexWatchTest, EditedFileIsUpdatedAfterTheQuietTime) {
    write(project / "src" / "a.txt", "old words\n");
    auto p = ready_project();
    write(project / "src" / "a.txt", "fresh zebra words\n");
    ASSERT_TRUE(wait_until([&] { return path_recorded(p, project / "src" / "a.txt"); }));
    // Nothing happens while the clock stands still.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(path_recorded(p, project / "src" / "a.txt"));
    settle(p);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(index_file(p).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // Reads the index file directly through SQLite to confirm the new word is in the full-text
    // table.
    sqlite3_prepare_v2(db, "SELECT count(*) FROM content_fts WHERE content_fts MATCH '\"zebra\"'", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST_F(IndexWatchTest, ManyNewFilesGiveOneReconciliation) {
    write(project / "keep.txt", "keep\n");
    auto p = ready_project();
    fs::create_directories(project / "bulk");
    // The folder's own creation asks for a rescan already; clear it to see what the files do.
    ASSERT_TRUE(wait_until([&] { return rescan_requested(p); }));
    {
        auto record = get_pending_change_record(*state.pending, p.project_key);
        std::lock_guard guard(record->pending_lock);
        record->pending = PendingChanges{};
    }
    // 1025 new files exceed what the pending set keeps, so the watcher should turn them into a
    // single rescan request.
    for (int i = 0; i < 1025; ++i) write(project / "bulk" / ("f" + std::to_string(i) + ".txt"), "bulk text\n");
    ASSERT_TRUE(wait_until([&] { return rescan_requested(p); }));
    EXPECT_TRUE(pending_of(p).changed_paths.size() <= kPendingPathLimit);
    settle(p);
    // 1026 is keep.txt plus the 1025 bulk files.
    EXPECT_EQ(indexed_count(p), 1026u);
}

TEST_F(IndexWatchTest, IgnoreEditsAndFolderRemovalsReconcileSkippedFoldersDoNothing) {
    write(project / "src" / "one.txt", "one\n");
    write(project / "logs" / "x.log", "log\n");
    write(project / "node_modules" / "pkg" / "index.js", "module\n");
    auto p = ready_project();
    // one.txt and x.log are indexed, while node_modules is skipped.
    ASSERT_EQ(indexed_count(p), 2u);

    write(project / "node_modules" / "pkg" / "other.js", "module\n");
    fs::remove_all(project / "node_modules" / "pkg");
    // Changes inside a skipped folder, including a folder removal, record nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto quiet = pending_of(p);
    EXPECT_FALSE(quiet.full_rescan);
    EXPECT_TRUE(quiet.changed_paths.empty());

    // A change to the ignore rules asks for a rescan, because the rules can add or drop any file.
    write(project / ".ignore", "*.log\n");
    ASSERT_TRUE(wait_until([&] { return rescan_requested(p); }));
    settle(p);
    // The count stays the same because one file leaves and one comes in.
    EXPECT_EQ(indexed_count(p), 2u);  // x.log left, .ignore came in

    fs::remove_all(project / "src");
    ASSERT_TRUE(wait_until([&] { return rescan_requested(p); }));
    settle(p);
    // Removing src drops one.txt, which leaves only .ignore.
    EXPECT_EQ(indexed_count(p), 1u);
}

TEST_F(IndexWatchTest, OverflowAsksForAFullRescan) {
    auto p = ready_project();
    auto* watcher = project_index_watcher(state, p.project_key);
    ASSERT_NE(watcher, nullptr);
    EXPECT_FALSE(watcher->is_polling());
    // An overflow means events may have been lost, so a full rescan is requested instead of a list
    // of paths.
    watcher->simulate_overflow();
    EXPECT_TRUE(wait_until([&] { return rescan_requested(p); }));
}

TEST_F(IndexWatchTest, PollingWatcherReportsChanges) {
    std::mutex lock;
    std::vector<DirWatchEvent> seen;
    write(project / "a.txt", "a");
    // Polls the project every 50 ms; events may arrive on another thread, hence the lock around
    // the list.
    auto watcher = start_polling_dir_watcher(project, {}, std::chrono::milliseconds(50), [&](const DirWatchEvent& e) {
        std::lock_guard guard(lock);
        seen.push_back(e);
    });
    ASSERT_TRUE(watcher);
    write(project / "b.txt", "b");
    fs::remove(project / "a.txt");
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard guard(lock);
        bool created = false, removed = false;
        for (auto& e : seen) {
            // Each change must arrive as its own event kind carrying exactly that one path.
            created |= e.kind == DirWatchEvent::Kind::create && e.paths == std::vector<fs::path>{project / "b.txt"};
            removed |= e.kind == DirWatchEvent::Kind::remove_file && e.paths == std::vector<fs::path>{project / "a.txt"};
        }
        return created && removed;
    }));
}

}  // namespace
}  // namespace mivora
