// Branches against real git: the listing's order and ahead/behind, creating, switching (also to a
// remote-tracking branch and to a name that is also a file), deleting, merging, and names refused
// before git runs.
#include "features/git/git_branch.hpp"

#include <gtest/gtest.h>

#include "features/git/git_test_repo.hpp"
#include "features/git/git_utils.hpp"

namespace mivora::git {
namespace {

namespace fs = std::filesystem;
using testing::run_in;
using testing::TestRepo;

struct Cloned {
    TestRepo origin;
    fs::path work;
    Cloned() {
        origin.write("a.txt", "base\n");
        origin.commit_all("base");
        origin.git({"branch", "feature"});
        work = origin.temp() / "work";
        run_in(origin.temp(), {"git", "clone", "-q", origin.str(), work.string()});
        run_in(work, {"git", "config", "user.name", "W"});
        run_in(work, {"git", "config", "user.email", "w@example.invalid"});
    }
    std::string git(std::vector<std::string> args, bool ok = true) const {
        args.insert(args.begin(), "git");
        return run_in(work, std::move(args), ok);
    }
    void commit(const std::string& file, const std::string& text) const {
        testing::write_file(work / file, text);
        git({"add", "-A"});
        git({"commit", "-q", "-m", file});
    }
};

TEST(GitBranchTest, TheListingOrdersCurrentLocalRemoteAndCountsAheadBehind) {
    Cloned c;
    c.origin.write("up.txt", "1\n");
    c.origin.commit_all("upstream");
    c.git({"fetch", "-q"});
    c.commit("l1.txt", "1\n");
    c.commit("l2.txt", "2\n");
    c.git({"branch", "zeta"});
    c.git({"branch", "alpha"});
    // An upstream that was pruned away: null and zero counts.
    c.git({"branch", "--track", "gone", "origin/feature"});
    c.git({"update-ref", "-d", "refs/remotes/origin/feature"});

    auto items = list_git_branches(c.work.string());
    ASSERT_TRUE(items) << items.error();
    std::vector<std::string> names;
    for (const auto& i : *items) names.push_back(i.name);
    EXPECT_EQ(names, (std::vector<std::string>{"main", "alpha", "gone", "zeta", "origin/HEAD", "origin/main"}));
    EXPECT_TRUE((*items)[0].is_current);
    EXPECT_EQ((*items)[0].upstream, "origin/main");
    EXPECT_EQ((*items)[0].ahead, 2u);
    EXPECT_EQ((*items)[0].behind, 1u);
    EXPECT_EQ((*items)[2].upstream, std::nullopt);
    EXPECT_EQ((*items)[2].ahead + (*items)[2].behind, 0u);
    EXPECT_TRUE((*items)[4].is_remote);

    // Detached: nothing current, local branches by name.
    c.git({"checkout", "-q", "--detach"});
    auto detached = list_git_branches(c.work.string());
    ASSERT_TRUE(detached);
    EXPECT_EQ((*detached)[0].name, "alpha");
    for (const auto& i : *detached) EXPECT_FALSE(i.is_current);
}

TEST(GitBranchTest, CreatingAtHeadAndItsRefusals) {
    TestRepo empty;
    auto none = create_git_branch(empty.str(), "x");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().starts_with("获取 HEAD 失败: ")) << none.error();
    auto listed = list_git_branches(empty.str());
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());

    Cloned c;
    ASSERT_TRUE(create_git_branch(c.work.string(), "topic"));
    EXPECT_EQ(trim_copy(c.git({"rev-parse", "--abbrev-ref", "HEAD"})), "main");
    EXPECT_EQ(c.git({"rev-parse", "topic"}), c.git({"rev-parse", "HEAD"}));
    for (const char* bad : {"topic", "bad..name"}) {
        auto r = create_git_branch(c.work.string(), bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().starts_with("创建分支失败: ")) << r.error();
    }
}

TEST(GitBranchTest, SwitchingTracksRemoteBranchesAndNeverTouchesAFileOfTheSameName) {
    Cloned c;
    ASSERT_TRUE(switch_git_branch(c.work.string(), "origin/feature"));
    EXPECT_EQ(trim_copy(c.git({"rev-parse", "--abbrev-ref", "HEAD"})), "feature");
    EXPECT_EQ(trim_copy(c.git({"rev-parse", "--abbrev-ref", "feature@{upstream}"})), "origin/feature");
    // A local feature exists now: git's refusal is the error.
    c.git({"checkout", "-q", "main"});
    auto again = switch_git_branch(c.work.string(), "origin/feature");
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("feature"), std::string::npos) << again.error();

    ASSERT_TRUE(switch_git_branch(c.work.string(), "origin/HEAD"));
    EXPECT_EQ(trim_copy(c.git({"rev-parse", "--abbrev-ref", "HEAD"})), "HEAD");

    // A branch called like a tracked file with local edits: the switch keeps the edits.
    c.git({"checkout", "-q", "main"});
    c.commit("a.txt", "committed\n");
    c.git({"branch", "a.txt"});
    testing::write_file(c.work / "a.txt", "my edit\n");
    ASSERT_TRUE(switch_git_branch(c.work.string(), "a.txt"));
    EXPECT_EQ(testing::read_file(c.work / "a.txt"), "my edit\n");
    EXPECT_EQ(trim_copy(c.git({"rev-parse", "--abbrev-ref", "HEAD"})), "a.txt");
    // A file name that is no branch: refused, the file untouched.
    testing::write_file(c.work / "a.txt", "second edit\n");
    c.git({"checkout", "-q", "main"}, false);
    c.commit("b.txt", "b\n");
    testing::write_file(c.work / "b.txt", "edited b\n");
    EXPECT_FALSE(switch_git_branch(c.work.string(), "b.txt"));
    EXPECT_EQ(testing::read_file(c.work / "b.txt"), "edited b\n");
}

TEST(GitBranchTest, DeletingAndMerging) {
    Cloned c;
    c.git({"checkout", "-q", "-b", "side"});
    c.commit("s.txt", "side\n");
    c.git({"checkout", "-q", "main"});
    auto unmerged = delete_git_branch(c.work.string(), "side", false);
    ASSERT_FALSE(unmerged);
    EXPECT_NE(unmerged.error().find("side"), std::string::npos);
    EXPECT_FALSE(delete_git_branch(c.work.string(), "main", true));

    auto merged = merge_git_branch(c.work.string(), "side");
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_TRUE(merged->success) << merged->message;
    auto again = merge_git_branch(c.work.string(), "side");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->success);
    EXPECT_NE(again->message.find("up to date"), std::string::npos) << again->message;
    ASSERT_TRUE(delete_git_branch(c.work.string(), "side", false));

    // Diverged history: a real merge commit, made without waiting for an editor.
    c.git({"checkout", "-q", "-b", "other"});
    c.commit("o.txt", "o\n");
    c.git({"checkout", "-q", "main"});
    c.commit("m.txt", "m\n");
    auto merge_commit = merge_git_branch(c.work.string(), "other");
    ASSERT_TRUE(merge_commit);
    EXPECT_TRUE(merge_commit->success) << merge_commit->message;
    // Conflicts: success false with git's report.
    c.git({"checkout", "-q", "-b", "clash"});
    c.commit("a.txt", "clash\n");
    c.git({"checkout", "-q", "main"});
    c.commit("a.txt", "main\n");
    auto conflict = merge_git_branch(c.work.string(), "clash");
    ASSERT_TRUE(conflict);
    EXPECT_FALSE(conflict->success);
    EXPECT_NE(conflict->message.find("CONFLICT"), std::string::npos) << conflict->message;
}

TEST(GitBranchTest, NamesThatGitWouldReadAsOptionsAreRefusedBeforeItRuns) {
    Cloned c;
    for (const std::string bad : {"-D", "--orphan=x", "main\nother", "x\r"}) {
        EXPECT_FALSE(switch_git_branch(c.work.string(), bad)) << bad;
        EXPECT_FALSE(delete_git_branch(c.work.string(), bad, true)) << bad;
        EXPECT_FALSE(merge_git_branch(c.work.string(), bad)) << bad;
    }
    EXPECT_EQ(trim_copy(c.git({"rev-parse", "--abbrev-ref", "HEAD"})), "main");
}

}  // namespace
}  // namespace mivora::git
