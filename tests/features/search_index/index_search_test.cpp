// Index answers against scan answers over one project, and the index backend's choices.
#include "features/content_search/content_search.hpp"
#include "features/search_index/search_index_fixture.hpp"

namespace mivora {
namespace {
namespace fs = std::filesystem;

// Each test either compares a scan run with an index run of the same request on the fixture's
// project, or asks select_search_backend directly which backend it would use and why.
class IndexSearchTest : public testing::SearchIndexTest {
protected:
    // Builds a plain literal request for the fixture project; tests set the case, word, regex and
    // exclude flags afterwards. The search id is fixed, which suits one search at a time.
    ContentSearchRequest request(const std::string& query) const {
        ContentSearchRequest r;
        r.search_id = "s1";
        r.project_path = project.string();
        r.query = query;
        return r;
    }
    struct Outcome {
        ContentSearchSummary summary;
        // Kept as text so that two runs can be compared as sets, whatever order their batches
        // arrive in.
        std::set<std::string> hits;  // relative path:line:column
    };
    // Runs one search to completion and collects its matches. A null context gives the search no
    // index backend, which makes the scan baseline; the fixture's host and state let it choose the
    // index.
    Outcome run(const ContentSearchRequest& r, bool with_index) {
        Outcome out;
        // Guards the set in case batches are emitted from more than one thread.
        std::mutex lock;
        BatchEmitter emit = [&](const ContentSearchBatch& b) {
            std::lock_guard guard(lock);
            for (auto& m : b.matches)
                out.hits.insert(m.relative_path + ":" + std::to_string(m.line_number) + ":" + std::to_string(m.start_column));
        };
        IndexBackendContext ctx{host, state};
        auto summary = run_content_search(r, std::make_shared<CancelledIds>(), emit, 2, with_index ? &ctx : nullptr);
        // A failed search is reported with its error text and returns an empty outcome, so the
        // comparisons that follow fail instead of crashing.
        EXPECT_TRUE(summary) << (summary ? "" : summary.error());
        if (summary) out.summary = *summary;
        return out;
    }
};

TEST_F(IndexSearchTest, IndexAnswersEqualScanAnswers) {
    write(project / "src" / "main.ts", "const needle = 1;\nlet Needle = needle + 2;\n");
    write(project / "docs" / "greek.md", "ΣΊΣΥΦΟΣ and σίσυφος\n");
    // The bytes after the first needle are kept exactly as written; the index must match the scan
    // even on a file that is not valid UTF-8.
    write(project / "legacy" / "gbk.txt", "needle \xc4\xe3\xba\xc3 needle\n");  // GBK, not UTF-8
    write(project / "gen" / "out.ts", "needle generated\n");
    write(project / "notes.txt", "say \"quoted needle\" here\n");
    auto p = project_of(project);
    // The index is built once before any case runs, so every indexed run below is expected to use
    // it.
    ASSERT_EQ(build_ready(p).state, "ready");

    struct Case {
        const char* query;
        bool case_sensitive;
        bool whole_word;
        std::vector<std::string> exclude;
    };
    // The cases cover case folding, a case-sensitive query, whole words with the gen folder
    // excluded, a non-ASCII case-insensitive query, a query containing quote marks, and a query
    // with no hits.
    std::vector<Case> cases = {
        {"needle", false, false, {}},
        {"Needle", true, false, {}},
        {"needle", false, true, {"gen"}},
        {"σίσυφος", false, false, {}},
        {"\"quoted needle\"", false, false, {}},
        {"absent words", false, false, {}},
    };
    for (auto& c : cases) {
        auto r = request(c.query);
        r.case_sensitive = c.case_sensitive;
        r.whole_word = c.whole_word;
        r.exclude_patterns = c.exclude;
        auto scanned = run(r, false);
        auto indexed = run(r, true);
        EXPECT_EQ(indexed.summary.backend, "index") << c.query << " " << indexed.summary.fallback_reason.value_or("");
        EXPECT_EQ(indexed.hits, scanned.hits) << c.query;
        // Every case except the absent one must find something in the scan, so an
        // empty-equals-empty pass cannot hide a broken comparison.
        if (std::string(c.query) != "absent words") {
            EXPECT_FALSE(scanned.hits.empty()) << c.query;
        }
        // Counts are checked as well, because the set of locations collapses any match reported
        // twice.
        EXPECT_EQ(indexed.summary.match_count, scanned.summary.match_count) << c.query;
    }
}

TEST_F(IndexSearchTest, BackendChoiceReasons) {
    write(project / "a.txt", "alpha beta\n");
    auto p = project_of(project);
    struct Case {
        std::string query;
        bool regex;
        const char* reason;
        const char* index_state;
    };
    // The index is still off for this project, so the last case reports index_disabled. The second
    // query holds four bytes, one of them a NUL, and is still expected to be too short.
    std::vector<Case> before = {
        {"ab", false, "query_too_short", "not_applicable"},
        {std::string("ab\0c", 4), false, "query_too_short", "not_applicable"},
        {"alpha", true, "regex_query", "not_applicable"},
        {"alpha\nbeta", false, "multiline_query", "not_applicable"},
        {"alpha", false, "index_disabled", "disabled"},
    };
    IndexBackendContext ctx{host, state};
    for (auto& c : before) {
        auto r = request(c.query);
        r.use_regex = c.regex;
        auto choice = select_search_backend(r, c.query, &ctx);
        EXPECT_EQ(choice.fallback_reason.value_or(""), c.reason) << c.query;
        EXPECT_EQ(choice.index_state, c.index_state) << c.query;
    }
    // Enabled without an index on disk: the first search starts the build and scans meanwhile.
    ASSERT_TRUE(save_index_project_preferences(*database, p.project_key, true));
    auto first = select_search_backend(request("alpha"), "alpha", &ctx);
    EXPECT_EQ(first.fallback_reason.value_or(""), "index_not_ready");
    // The build runs in the background, so by the time the state is read it may be in preflight,
    // building, or already done.
    EXPECT_TRUE(first.index_state == "preflight" || first.index_state == "building" || first.index_state == "ready");
    ASSERT_TRUE(wait_until([&] { return status_of(p) && status_of(p)->state == "ready"; }));
    auto ready = select_search_backend(request("alpha"), "alpha", &ctx);
    EXPECT_EQ(ready.backend, "index");
    ASSERT_TRUE(ready.candidates);
    // a.txt is the only file and contains alpha, so the index yields exactly one candidate file.
    EXPECT_EQ(ready.candidates->size(), 1u);
    // A reconciliation that has not run yet keeps searches on the scan.
    {
        auto record = get_pending_change_record(*state.pending, p.project_key);
        std::lock_guard guard(record->pending_lock);
        // Records a change with no paths but with its flag set; selection then reports the project
        // as reconciling.
        record_pending_changes(record->pending, {}, true, host.now());
    }
    auto reconciling = select_search_backend(request("alpha"), "alpha", &ctx);
    EXPECT_EQ(reconciling.fallback_reason.value_or(""), "index_reconciling");
    EXPECT_EQ(reconciling.index_state, "reconciling");
}

// The index still holds the old text, yet the indexed search must find the new word, so the index
// run has to read files recorded as changed on disk.
TEST_F(IndexSearchTest, TextChangedOnDiskIsFoundBeforeTheIndexUpdate) {
    write(project / "a.txt", "nothing here\n");
    auto p = project_of(project);
    ASSERT_EQ(build_ready(p).state, "ready");
    {
        auto record = get_pending_change_record(*state.pending, p.project_key);
        std::lock_guard guard(record->pending_lock);
        // Clears whatever the build left pending, so only the edit below is recorded.
        record->pending = PendingChanges{};
    }
    write(project / "a.txt", "now a walrus lives here\n");
    ASSERT_TRUE(wait_until([&] {
        auto record = get_pending_change_record(*state.pending, p.project_key);
        std::lock_guard guard(record->pending_lock);
        return record->pending.changed_paths.contains(project / "a.txt");
    }));
    auto found = run(request("walrus"), true);
    EXPECT_EQ(found.summary.backend, "index");
    // Column 7 is the 1-based column of walrus in "now a walrus lives here".
    EXPECT_EQ(found.hits, (std::set<std::string>{"a.txt:1:7"}));
    // The search counted itself as running while it read the index, and only then.
    auto record = get_pending_change_record(*state.pending, p.project_key);
    std::lock_guard guard(record->pending_lock);
    // The counter returns to zero once the search has finished with the index; a leftover count
    // would hold back later index updates.
    EXPECT_EQ(record->pending.active_searches, 0u);
}

TEST_F(IndexSearchTest, BrokenIndexFileFallsBackAndRebuilds) {
    write(project / "a.txt", "alpha beta\n");
    auto p = project_of(project);
    ASSERT_EQ(build_ready(p).state, "ready");
    // Overwrites the built index file in place with bytes that are not a database.
    write(index_file(p), "garbage that is no database at all, long enough to be read as a header........");
    auto broken = run(request("alpha"), true);
    EXPECT_EQ(broken.summary.backend, "scan");
    // The query failure starts a rebuild, while this search falls back to scanning and still finds
    // the one match in a.txt.
    EXPECT_EQ(broken.summary.fallback_reason.value_or(""), "index_query_failed_rebuilding");
    EXPECT_EQ(broken.hits.size(), 1u);
    EXPECT_TRUE(wait_until([&] { return status_of(p) && status_of(p)->state == "ready"; }));
    // Once the rebuild is ready, the next search is back on the index.
    EXPECT_EQ(run(request("alpha"), true).summary.backend, "index");
}

}  // namespace
}  // namespace mivora
