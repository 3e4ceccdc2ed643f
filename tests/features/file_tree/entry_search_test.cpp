/*
 * Tests entry search across a project, starting with the per-entry score and the subsequence gap.
 * It then checks the ranked list from search_project_entries, which trims and case-folds the
 * query, skips some dependency folders and stops at two hundred results. The search also does not
 * enter links and passes over folders it cannot read.
 */
#include "features/file_tree/entry_search.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "features/file_tree/file_tree_fixture.hpp"
#include "support/unprivileged.hpp"

namespace fs = std::filesystem;

namespace mivora {
namespace {

class EntrySearchTest : public testing::ProjectFolderTest {
protected:
    // Runs a search and returns each hit relative to the project; EXPECT rather than ASSERT lets
    // it return an empty list on failure.
    std::vector<std::string> names(std::string_view query) {
        auto r = search_project_entries(project.string(), query);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        std::vector<std::string> out;
        if (r)
            for (auto& e : *r) out.push_back(fs::path(e.path).lexically_relative(project).string());
        return out;
    }
};

TEST(EntryScore, FollowsTheRuleTable) {
    struct Case {
        std::string name, rel, needle;
        // An empty score means no match; lower is better, with 0 for an exact name.
        std::optional<std::uint64_t> score;
    } cases[] = {
        {"readme", "readme", "readme", 0},
        {"readme.md", "readme.md", "readme", 103},
        {"my-readme", "my-readme", "readme", 203},
        {"main.rs", "src/main.rs", "src/main", 300},
        {"main.rs", "main.rs", "mrs", 404},
        {"xaybzc", "xaybzc", "abc", 403},
        {"node_modules", "node_modules", "node", 108},
        {".git", ".git", "git", 201},
        {"abc", "abc", "zzz", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(score_entry(c.name, c.rel, c.needle), c.score) << c.name << " " << c.needle;
    EXPECT_EQ(subsequence_gap("\u00E9x\u00E9", "\u00E9\u00E9"), std::optional<std::uint64_t>(1));  // counted in characters
    // An empty needle never matches.
    EXPECT_EQ(subsequence_gap("abc", ""), std::nullopt);
}

TEST_F(EntrySearchTest, RanksByScoreDepthAndTreeOrderAndSkipsDependencyFolders) {
    write(project / "readme.md", "");
    fs::create_directories(project / "Readme");
    write(project / "docs/README", "");
    write(project / "node_modules/readme", "");
    write(project / "Node_Modules/readme", "");
    write(project / ".git/readme", "");
    // The lowercase node_modules and .git folders are not entered, but Node_Modules is; ranking
    // goes by score first, so exact names at depth 2 still come before the prefix match readme.md.
    EXPECT_EQ(names("  README "), (std::vector<std::string>{"Readme", "docs/README", "Node_Modules/readme", "readme.md"}));
    EXPECT_TRUE(names("   ").empty());
    EXPECT_EQ(names("node"), (std::vector<std::string>{"Node_Modules", "node_modules", "Node_Modules/readme"}));
    write(project / "src/main.rs", "");
    EXPECT_EQ(names("src\\main"), std::vector<std::string>{"src/main.rs"});
    // The missing root is reported even for a blank query, so the root is checked before the
    // query.
    EXPECT_EQ(search_project_entries((base / "gone").string(), "x").error(), "项目目录不存在");
    EXPECT_EQ(search_project_entries((base / "gone").string(), " ").error(), "项目目录不存在");
}

TEST_F(EntrySearchTest, KeepsTheTwoHundredBestAndNeverEntersLinks) {
    // 250 matches spread over five folders exceed the cap.
    for (int i = 0; i < 250; ++i) write(project / ("d" + std::to_string(i % 5)) / ("match" + std::to_string(i)), "");
    write(project / "match", "");
    // The link points back at the project; following it would repeat every entry without end.
    link(project, project / "loop");
    auto r = search_project_entries(project.string(), "MATCH");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 200u);
    EXPECT_EQ(r->front().name, "match");
    EXPECT_EQ(r->at(1).name, "match0");  // 100 + 1, tree order among equals
    for (auto& e : *r) EXPECT_EQ(e.path.find("/loop/"), std::string::npos);
    // No entry contains Σ yet.
    EXPECT_EQ(names("Σ").size(), 0u);
    write(project / "ΣΑΣ", "");  // lower-cased with a final sigma
    EXPECT_EQ(names("σας"), std::vector<std::string>{"ΣΑΣ"});
}

TEST_F(EntrySearchTest, AnUnreadableFolderIsSkippedNotFatal) {
    // Root is needed so the search can run as an ordinary user who cannot read the 0700 folder,
    // while the others stay open with 0755.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to search as another user";
    write(project / "locked/target-inside", "");
    write(project / "open/target-outside", "");
    ::chmod((project / "locked").c_str(), 0700);
    ::chmod(base.c_str(), 0755);
    ::chmod(project.c_str(), 0755);
    ::chmod((project / "open").c_str(), 0755);
    auto r = testing::as_unprivileged([&] { return search_project_entries(project.string(), "target"); });
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().name, "target-outside");
}

}  // namespace
}  // namespace mivora
