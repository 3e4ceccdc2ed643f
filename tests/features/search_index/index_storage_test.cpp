/*
 * Checks the search index's storage commands against a temporary base folder: the cache root and
 * quota settings, moving and clearing the cache, evicting old indexes, project keys, and the
 * per-project enable, pause, resume, rebuild and remove commands. Each test builds projects
 * through the fixture, calls a command, and then inspects the files on disk, the stored settings
 * and the runtime status. Moving and clearing are checked to touch only the cache's own folders,
 * so files placed beside them by anyone else stay in place.
 */
#include "database/settings_access.hpp"
#include "features/search_index/index_commands.hpp"
#include "features/search_index/search_index_fixture.hpp"

namespace mivora {
namespace {
namespace fs = std::filesystem;

class IndexStorageTest : public testing::SearchIndexTest {
protected:
    // Creates a project folder under base with a single a.txt holding the given text and returns
    // its root.
    fs::path make_project(const std::string& name, const std::string& text) {
        auto root = base / name;
        write(root / "a.txt", text);
        return root;
    }
};

TEST_F(IndexStorageTest, QuotaAndRootAreChecked) {
    write(base / "plain-file", "x");
    struct Case {
        std::optional<std::string> root;
        std::uint64_t quota;
        const char* error;  // empty: accepted
    };
    // 268'435'456 bytes is 256 × 1024 × 1024, the smallest quota accepted, so one byte less is
    // refused. A root made only of spaces counts as blank and selects the default folder.
    std::vector<Case> cases = {
        {std::nullopt, 268'435'455, "Search index cache limit must be at least 256 MiB"},
        {std::nullopt, 268'435'456, ""},
        {"relative/dir", 268'435'456, "Search index cache folder must be an absolute path"},
        {(base / "plain-file").string(), 268'435'456, "Search index cache folder points to a file"},
        {"   ", 300'000'000, ""},
    };
    for (auto& c : cases) {
        auto answer = relocate_search_index_cache(host, state, c.root, c.quota);
        if (*c.error) {
            ASSERT_FALSE(answer) << c.error;
            EXPECT_EQ(answer.error(), c.error);
        } else {
            ASSERT_TRUE(answer) << answer.error();
            // Every accepted case here has either no root or a blank one, so the answer always
            // names the default folder under the cache.
            EXPECT_EQ(answer->cache_root, (cache / "search-index").string());
            EXPECT_EQ(answer->quota_bytes, c.quota);
        }
    }
    auto stored = load_search_index_storage_settings(*database);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->cache_root);  // blank means the default, stored as null
    // A duplicate key in the stored setting is a parse error.
    {
        auto conn = database->lock();
        // Writes the stored setting directly so that its JSON holds quotaBytes twice; the status
        // command must refuse it rather than pick one of the two values.
        sqlite3_exec(conn.get(),
                     "UPDATE app_settings SET value = '{\"quotaBytes\":300000000,\"quotaBytes\":1}' WHERE key = "
                     "'searchIndex.storage'",
                     nullptr, nullptr, nullptr);
    }
    auto duplicate = search_index_storage_status(host);
    ASSERT_FALSE(duplicate);
    // Only the part of the error text that names the setting key is matched.
    EXPECT_NE(duplicate.error().find("解析设置 searchIndex.storage 失败"), std::string::npos) << duplicate.error();
}

TEST_F(IndexStorageTest, RelocationMovesOnlyTheCacheAndRefusesForeignOrNestedRoots) {
    auto p = project_of(make_project("one", "alpha\n"));
    ASSERT_EQ(build_ready(p).state, "ready");
    auto old_root = cache / "search-index";
    // This file is not written by the cache, so it must survive both the move and the later clear.
    write(old_root / "decoy.txt", "not ours");

    // Nested either way, or a folder with someone else's files: refused, nothing moves.
    write(base / "foreign" / "keep.txt", "someone's");
    // The first target lies inside the current root, base/cache is nesting in the other direction,
    // and foreign already holds another file; each one must be refused.
    for (auto target : {old_root / "inner", base / "cache", base / "foreign"}) {
        auto refused = relocate_search_index_cache(host, state, target.string(), kDefaultIndexQuotaBytes);
        EXPECT_FALSE(refused) << target;
    }
    // Refusals leave the built index where it was.
    EXPECT_TRUE(fs::exists(index_file(p)));

    auto target = base / "moved" / "idx";
    fs::create_directories(target);
    auto moved = relocate_search_index_cache(host, state, target.string(), kDefaultIndexQuotaBytes);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->cache_root, target.string());
    EXPECT_EQ(moved->project_count, 1u);
    // The moved index keeps its layout: a v2 folder, then the project's own folder name, then
    // index.sqlite3.
    EXPECT_TRUE(fs::exists(target / "v2" / index_file(p).parent_path().filename() / "index.sqlite3"));
    EXPECT_EQ(read(old_root / "decoy.txt"), "not ours");
    EXPECT_EQ(read(base / "foreign" / "keep.txt"), "someone's");
    // After the move, no status is held for the project until it is resolved again.
    EXPECT_FALSE(status_of(p));  // the runtime starts over

    // Clearing removes the cache's own folders and keeps a stranger's file.
    write(target / "decoy.txt", "still not ours");
    auto cleared = clear_search_index_cache(host, state);
    ASSERT_TRUE(cleared) << cleared.error();
    // Clearing reports no projects and no used bytes, yet it removes only v2 and not the files
    // beside it.
    EXPECT_EQ(cleared->project_count, 0u);
    EXPECT_EQ(cleared->used_bytes, 0u);
    EXPECT_EQ(read(target / "decoy.txt"), "still not ours");
    EXPECT_FALSE(fs::exists(target / "v2"));
}

TEST_F(IndexStorageTest, EvictionDropsLeastRecentlyUsedAndForgetsThem) {
    auto a = project_of(make_project("a", std::string(4000, 'a')));
    auto b = project_of(make_project("b", std::string(4000, 'b')));
    ASSERT_EQ(build_ready(a).state, "ready");
    ASSERT_EQ(build_ready(b).state, "ready");
    // Overrides the recorded use times so that a is the older of the two indexes.
    write(index_file(a).parent_path() / "last-used", "100");
    write(index_file(b).parent_path() / "last-used", "200");
    // A quota below one index: everything may go, oldest first; a is forgotten with its folder.
    {
        auto conn = database->lock();
        // A one-byte quota is smaller than any index, so every index becomes a candidate for
        // eviction.
        ASSERT_TRUE(write_setting_as(conn.get(), kIndexStorageKey, SearchIndexStorageSettings{std::nullopt, 1}));
    }
    // b's folder is passed as the one to keep, so only a goes: its file is deleted, and its status
    // and watcher are dropped.
    ASSERT_TRUE(evict_old_indexes(host, state, index_file(b).parent_path()));
    EXPECT_FALSE(fs::exists(index_file(a)));
    EXPECT_TRUE(fs::exists(index_file(b)));
    EXPECT_FALSE(status_of(a));
    EXPECT_EQ(project_index_watcher(state, a.project_key), nullptr);
    // A busy project is passed over.
    {
        std::lock_guard guard(state.runtime->lock);
        // Marks b as building, so the second eviction, which names no real folder to keep, must
        // still skip it.
        state.runtime->entries[b.project_key].status.state = "building";
    }
    ASSERT_TRUE(evict_old_indexes(host, state, cache / "none"));
    EXPECT_TRUE(fs::exists(index_file(b)));
}

TEST_F(IndexStorageTest, LetterCaseMakesTwoProjects) {
    auto upper = make_project("App", "upper\n");
    auto lower = make_project("app", "lower\n");
    auto pu = project_of(upper), pl = project_of(lower);
    // The key is the path string with its letter case kept, so App and app get separate keys and
    // separate index folders.
    EXPECT_NE(pu.project_key, pl.project_key);
    EXPECT_EQ(pu.project_key, upper.string());
    EXPECT_NE(*project_index_dir(host, pu.project_key), *project_index_dir(host, pl.project_key));
    // Surrounding spaces are trimmed before the key is made.
    EXPECT_EQ(project_of(fs::path("  " + upper.string() + "  ")).project_key, pu.project_key);
    EXPECT_EQ(normalize_index_project("   ").error(), "Project path cannot be empty");
    // A path to a file is refused in the same way as a missing folder.
    EXPECT_EQ(normalize_index_project((upper / "a.txt").string()).error(), "Project directory does not exist");
}

TEST_F(IndexStorageTest, CommandsMoveTheProjectThroughItsStates) {
    write(project / "a.txt", "alpha\n");
    auto p = project_of(project);
    // Pausing is refused whenever no build is running, both before the index is enabled and after
    // it is ready.
    EXPECT_EQ(pause_project_index(host, state, project.string()).error(), "Only an active index build can be paused");
    auto enabled = set_project_index_enabled(host, state, project.string(), true);
    ASSERT_TRUE(enabled) << enabled.error();
    // Enabling returns at once in preflight, and the build then finishes in the background.
    EXPECT_EQ(enabled->state, "preflight");
    ASSERT_TRUE(wait_until([&] { return status_of(p)->state == "ready"; }));
    EXPECT_EQ(pause_project_index(host, state, project.string()).error(), "Only an active index build can be paused");
    EXPECT_EQ(resume_project_index(host, state, project.string()).error(), "No paused index build is available to resume");

    auto off = set_project_index_enabled(host, state, project.string(), false);
    ASSERT_TRUE(off);
    EXPECT_EQ(off->state, "disabled");
    auto json = JsonCodec<ProjectSearchIndexStatus>::write(*off);
    // A disabled status writes its file count and its error as JSON null.
    EXPECT_TRUE(json.at("totalFiles").is_null());
    EXPECT_TRUE(json.at("error").is_null());
    auto again = resolve_search_index_status(host, state, project.string());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->state, "disabled");

    // Enabling again restores the file at once.
    auto restored = set_project_index_enabled(host, state, project.string(), true);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->state, "ready");
    EXPECT_EQ(restored->backend, "fts5");

    auto rebuilt = rebuild_project_index(host, state, project.string());
    ASSERT_TRUE(rebuilt);
    // A rebuild starts over from preflight, which leaves a window in which pause can apply.
    EXPECT_EQ(rebuilt->state, "preflight");
    auto paused = pause_project_index(host, state, project.string());
    if (paused) {  // the build may already have ended on a fast machine
        EXPECT_EQ(paused->state, "paused");
        auto resumed = resume_project_index(host, state, project.string());
        ASSERT_TRUE(resumed);
        // Resuming leaves the paused state, and the build then goes on to ready.
        EXPECT_NE(resumed->state, "paused");
    }
    ASSERT_TRUE(wait_until([&] { return status_of(p)->state == "ready"; }));
    auto removed = remove_project_index(host, state, project.string());
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(removed->state, "disabled");
    // Removal deletes the project's index folder and leaves the index disabled, as a later status
    // lookup confirms.
    EXPECT_FALSE(fs::exists(index_file(p).parent_path()));
    EXPECT_EQ(resolve_search_index_status(host, state, project.string())->state, "disabled");
}

}  // namespace
}  // namespace mivora
