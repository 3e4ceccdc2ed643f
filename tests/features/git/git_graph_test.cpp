// The commit graph against real repositories: paging by cursor and its limits, reference labels
// and their order, the file filter (exact path, first parent only), a commit's changed files with
// renames, and one file before and after a commit.
#include "features/git/git_graph.hpp"

#include <gtest/gtest.h>

#include "features/git/git_test_repo.hpp"
#include "features/git/git_utils.hpp"

namespace mivora::git {
namespace {

using testing::TestRepo;

std::string head_of(const TestRepo& repo, const std::string& rev = "HEAD") { return trim_copy(repo.git({"rev-parse", rev})); }

// `count` commits on main through fast-import (one process, however many commits).
void linear_history(const TestRepo& repo, int count) {
    std::string script;
    for (int i = 1; i <= count; ++i) {
        const std::string body = std::to_string(i) + "\n";
        script += "commit refs/heads/main\ncommitter T <t@example.invalid> " + std::to_string(1'000'000 + i) +
                  " +0000\ndata 2\nc\n";
        script += "M 100644 inline n.txt\ndata " + std::to_string(body.size()) + "\n" + body + "\n";
    }
    platform::SpawnOptions options;
    options.program = "git";
    options.args = {"fast-import", "--quiet"};
    options.cwd = repo.path();
    options.env = testing::git_test_env();
    options.stdin_mode = platform::Stdio::Pipe;
    platform::RunLimits limits;
    limits.timeout = std::chrono::seconds(60);
    limits.input = script;
    auto run = platform::run_captured(options, limits);
    ASSERT_TRUE(run && run->status.success()) << (run ? run->stderr_bytes : run.error().detail);
    repo.git({"reset", "-q", "--hard", "main"});
}

TEST(GitGraphTest, PagesChainByCursorWithinTheirLimits) {
    TestRepo repo;
    linear_history(repo, 250);
    const auto page = [&](std::optional<std::int64_t> limit, std::optional<std::string> cursor = std::nullopt) {
        auto r = read_graph_history(repo.str(), limit, cursor, std::nullopt);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : std::vector<GitGraphCommit>{};
    };
    EXPECT_EQ(page(std::nullopt).size(), 100u);
    EXPECT_EQ(page(500).size(), 200u);
    EXPECT_EQ(page(0).size(), 1u);
    const auto first = page(std::nullopt);
    const auto second = page(std::nullopt, first.back().oid);
    ASSERT_EQ(second.size(), 100u);
    EXPECT_EQ(first.back().parent_oids.front(), second.front().oid);
    EXPECT_EQ(page(std::nullopt, second.back().oid).size(), 50u);
    EXPECT_TRUE(page(std::nullopt, std::string(40, '0')).empty());
    EXPECT_EQ(first.front().oid, head_of(repo));
    EXPECT_EQ(first.front().short_oid, first.front().oid.substr(0, 7));
    EXPECT_EQ(first.front().timestamp_ms, 1'000'250'000);
    EXPECT_EQ(first.front().summary, "c");

    TestRepo empty;
    auto none = read_graph_history(empty.str(), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().starts_with("读取 HEAD 提交历史失败: ")) << none.error();
}

// Pages reuse the walk's order while the references stay; every change of a branch, tag or HEAD
// must show at once.
TEST(GitGraphTest, AKeptOrderNeverHidesAChangedHistory) {
    TestRepo repo;
    linear_history(repo, 5);
    const auto oids = [&](std::optional<std::string> cursor = std::nullopt) {
        auto page = read_graph_history(repo.str(), 100, cursor, std::nullopt);
        EXPECT_TRUE(page) << page.error();
        std::vector<std::string> out;
        if (page)
            for (const auto& c : *page) out.push_back(c.oid);
        return out;
    };
    const auto first = oids();
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(oids(first[1]), std::vector<std::string>(first.begin() + 2, first.end()));

    repo.write("n.txt", "six\n");
    repo.commit_all("six");
    auto now = oids();
    ASSERT_EQ(now.size(), 6u);
    EXPECT_EQ(now.front(), head_of(repo));

    repo.git({"checkout", "-q", "-b", "side", first[3]});
    repo.write("side.txt", "s\n");
    repo.commit_all("side");
    const std::string side = head_of(repo);
    now = oids();
    EXPECT_EQ(now.size(), 7u);
    EXPECT_NE(std::find(now.begin(), now.end(), side), now.end());

    repo.git({"checkout", "-q", "main"});
    repo.git({"branch", "-q", "-D", "side"});
    now = oids();
    EXPECT_EQ(now.size(), 6u);
    EXPECT_EQ(std::find(now.begin(), now.end(), side), now.end()) << "a deleted branch's commit is gone";

    repo.git({"tag", "gone", side});
    EXPECT_EQ(oids().size(), 7u) << "a tag brings it back";
    repo.git({"tag", "-d", "gone"});

    // Rewriting main's tip (an amend) replaces the commit at the top.
    repo.git({"commit", "-q", "--amend", "-m", "six again"});
    now = oids();
    EXPECT_EQ(now.size(), 6u);
    EXPECT_EQ(now.front(), head_of(repo));
}

TEST(GitGraphTest, ReferencesLabelTheirCommitsInKindOrder) {
    TestRepo repo;
    repo.write("a.txt", "1\n");
    repo.commit_all("base");
    repo.git({"tag", "v1"});
    repo.git({"tag", "-a", "-m", "annotated", "v0-annotated"});
    repo.git({"update-ref", "refs/remotes/origin/main", "HEAD"});
    repo.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
    repo.git({"branch", "alpha"});
    auto page = read_graph_history(repo.str(), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->size(), 1u);
    std::vector<std::string> labels;
    for (const auto& r : page->front().refs) labels.push_back(r.kind + ":" + r.name);
    EXPECT_EQ(labels, (std::vector<std::string>{"head:HEAD", "branch:alpha", "branch:main", "remote:origin/main",
                                                "tag:v0-annotated", "tag:v1"}));
}

TEST(GitGraphTest, TheFileFilterFollowsOneExactPath) {
    TestRepo repo;
    repo.write("src/a.ts", "one\n");
    repo.write("other.txt", "x\n");
    repo.commit_all("add a");
    repo.write("other.txt", "y\n");
    repo.commit_all("touch other");
    repo.git({"mv", "src/a.ts", "src/b.ts"});
    repo.commit_all("rename");
    repo.write("src/b.ts", "two\n");
    repo.commit_all("edit b");
    const auto summaries = [&](const std::string& path) {
        std::vector<std::string> out;
        auto page = read_graph_history(repo.str(), std::nullopt, std::nullopt, path);
        EXPECT_TRUE(page) << page.error();
        if (page)
            for (const auto& c : *page) out.push_back(c.summary);
        return out;
    };
    EXPECT_EQ(summaries(" src\\b.ts "), (std::vector<std::string>{"edit b", "rename"}));
    EXPECT_EQ(summaries("src/a.ts"), (std::vector<std::string>{"rename", "add a"}));
    // Matched literally, not as a pattern.
    EXPECT_TRUE(summaries("src/*.ts").empty());
    EXPECT_EQ(summaries("  ").size(), 4u);
}

TEST(GitGraphTest, CommitDetailListsChangesAgainstTheFirstParent) {
    TestRepo repo;
    repo.write("a.ts", "line 1\nline 2\nline 3\nline 4\n");
    repo.write("gone.txt", "bye\n");
    repo.commit_all("root");
    const std::string root = head_of(repo);
    repo.git({"mv", "a.ts", "b.ts"});
    repo.git({"rm", "-q", "gone.txt"});
    repo.write("new.txt", "n\n");
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "move things", "-m", "  the body  \n"});
    const std::string moved = head_of(repo);

    auto detail = read_commit_detail(repo.str(), moved);
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ(detail->body, "the body");
    EXPECT_EQ(detail->changed_files, 3u);
    EXPECT_EQ(detail->insertions, 1u);
    EXPECT_EQ(detail->deletions, 1u);
    std::vector<std::string> rows;
    for (const auto& f : detail->files) rows.push_back(f.status + ":" + f.path + "<" + f.old_path.value_or("-"));
    EXPECT_EQ(rows, (std::vector<std::string>{"renamed:b.ts<a.ts", "deleted:gone.txt<-", "added:new.txt<-"}));

    auto first = read_commit_detail(repo.str(), root);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "");
    for (const auto& f : first->files) EXPECT_EQ(f.status, "added");

    auto bad = read_commit_detail(repo.str(), "xyz");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("解析提交 OID 失败: ")) << bad.error();
    const std::string unknown(40, 'a');
    auto missing = read_commit_detail(repo.str(), unknown);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("读取提交 " + unknown + " 失败: ")) << missing.error();
}

TEST(GitGraphTest, FileDiffAtACommitReadsBothSidesFromTheTrees) {
    TestRepo repo;
    repo.write("a.txt", "old\n");
    repo.commit_all("root");
    const std::string root = head_of(repo);
    repo.git({"mv", "a.txt", "b.txt"});
    repo.write("b.txt", "new\n");
    repo.write("big.bin", std::string(8 * 1024 * 1024 + 1, 'x'));
    repo.commit_all("rename and grow");
    const std::string next = head_of(repo);
    // The work tree and index hold something else entirely: never read.
    repo.write("b.txt", "work tree\n");

    auto renamed = read_commit_file_diff(repo.str(), next, "b.txt", std::string("a.txt"));
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(renamed->original_content, "old\n");
    EXPECT_EQ(renamed->modified_content, "new\n");
    EXPECT_EQ(renamed->original_label, root.substr(0, 7));

    auto added = read_commit_file_diff(repo.str(), root, "a.txt", std::nullopt);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->original_content, "");
    EXPECT_EQ(added->original_label, "empty");

    std::string upper = next;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto labelled = read_commit_file_diff(repo.str(), upper, "b.txt", std::nullopt);
    ASSERT_TRUE(labelled) << labelled.error();
    EXPECT_EQ(labelled->modified_label, upper.substr(0, 7));

    auto big = read_commit_file_diff(repo.str(), next, "big.bin", std::nullopt);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "FILE_PREVIEW_TOO_LARGE:git:8");
    auto bad = read_commit_file_diff(repo.str(), "nothex", "b.txt", std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Parsing commit OID failed: ")) << bad.error();
}

}  // namespace
}  // namespace mivora::git
