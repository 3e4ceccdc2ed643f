// Remote configuration against real repositories: the validators, the remote state, a changed URL
// marking its remote and dropping its remote-tracking references until a fetch, the upstream,
// connecting a remote with a first push, and publishing refused on a changed branch or an
// unverified remote.
#include "features/git/git_remote_config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "features/git/git_test_repo.hpp"

namespace mivora::git {
namespace {

namespace fs = std::filesystem;
using testing::run_in;
using testing::TestRepo;

ResolvedNetworkProxy no_proxy() { return ResolvedNetworkProxy{"disabled", "disabled", {}, {}, "", {}}; }

std::string bare(const TestRepo& repo, const std::string& name) {
    const fs::path path = repo.temp() / name;
    run_in(repo.temp(), {"git", "init", "-q", "--bare", "-b", "main", path.string()});
    return path.string();
}

TEST(GitRemoteConfigTest, Validators) {
    using V = Result<std::string> (*)(std::string_view);
    struct Case {
        V validate;
        std::string in, out, error;
    };
    const std::string charset = "远程名称只能包含字母、数字、点、下划线和连字符";
    for (const Case& c : std::vector<Case>{{validate_remote_name, " origin-2 ", "origin-2", ""},
                                           {validate_remote_name, "my_remote.backup", "my_remote.backup", ""},
                                           {validate_remote_name, "my remote", "", charset},
                                           {validate_remote_name, "ürsprung", "", charset},
                                           {validate_remote_name, "-x", "", charset},
                                           {validate_remote_name, "  ", "", "远程名称不能为空"},
                                           {validate_remote_url, "  ", "", "远程仓库地址不能为空"},
                                           {validate_remote_url, "--upload-pack=x", "", "远程仓库地址无效"},
                                           {validate_remote_url, "a\nb", "", "远程仓库地址无效"},
                                           {validate_push_branch, "-f", "", "推送分支无效"},
                                           {validate_push_branch, " main ", "main", ""}}) {
        auto r = c.validate(c.in);
        EXPECT_EQ(r ? *r : std::string(), c.out) << c.in;
        EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.in;
    }
}

TEST(GitRemoteConfigTest, AChangedUrlNeedsAFetchAndDropsTheRemotesBranches) {
    TestRepo repo;
    auto empty = read_remote_state(repo.str());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->branch_name, std::nullopt);
    EXPECT_FALSE(empty->has_commit);

    repo.write("a.txt", "1\n");
    repo.commit_all("base");
    const std::string first = bare(repo, "first.git");
    const std::string second = bare(repo, "second.git");
    ASSERT_TRUE(save_remote(repo.str(), "origin", first, false));
    EXPECT_FALSE(save_remote(repo.str(), "origin", first, false));
    repo.git({"push", "-q", "-u", "origin", "main"});
    repo.git({"remote", "set-head", "origin", "main"});

    auto state = read_remote_state(repo.str());
    ASSERT_TRUE(state) << state.error();
    ASSERT_EQ(state->remotes.size(), 1u);
    EXPECT_EQ(state->remotes[0].url, first);
    EXPECT_EQ(state->upstream, "refs/remotes/origin/main");
    EXPECT_EQ(state->branches, std::vector<std::string>{"origin/main"});
    EXPECT_EQ(state->branch_name, "main");
    EXPECT_TRUE(state->has_commit);
    EXPECT_FALSE(state->requires_fetch);

    // The same URL changes nothing.
    ASSERT_TRUE(save_remote(repo.str(), "origin", first, true));
    EXPECT_FALSE(read_remote_state(repo.str())->requires_fetch);

    ASSERT_TRUE(save_remote(repo.str(), "origin", second, true));
    state = read_remote_state(repo.str());
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->requires_fetch);
    EXPECT_TRUE(state->branches.empty());
    EXPECT_EQ(repo.git({"for-each-ref", "refs/remotes/origin/"}), "");
    auto published = publish_branch(repo.str(), "origin", "main", no_proxy());
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(), "远程地址已改变，请先获取更新验证新仓库");

    auto fetched = run_git_remote_command(repo.str(), {"fetch", "--all", "--prune"}, "", "", no_proxy());
    ASSERT_TRUE(fetched && fetched->success);
    EXPECT_FALSE(read_remote_state(repo.str())->requires_fetch);
    auto ok = publish_branch(repo.str(), "origin", "main", no_proxy());
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(ok->success) << ok->message;
    EXPECT_EQ(run_in(repo.temp(), {"git", "--git-dir", second, "rev-parse", "main"}), repo.git({"rev-parse", "HEAD"}));

    repo.git({"checkout", "-q", "-b", "other"});
    auto moved = publish_branch(repo.str(), "origin", "main", no_proxy());
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "当前分支已改变，请重新打开发布窗口");
    ASSERT_TRUE(set_upstream(repo.str(), "other", "origin/main"));
    EXPECT_EQ(trim_copy(repo.git({"rev-parse", "--abbrev-ref", "other@{upstream}"})), "origin/main");
    EXPECT_FALSE(set_upstream(repo.str(), "other", "origin/missing"));
}

TEST(GitRemoteConfigTest, ConnectingARemotePushesOnceAndRefusesAnotherUrl) {
    TestRepo repo;
    repo.write("a.txt", "1\n");
    repo.commit_all("base");
    const std::string target = bare(repo, "target.git");
    auto connected = add_remote_and_push(repo.str(), "upstream", target, "main", no_proxy());
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_TRUE(connected->success) << connected->message;
    EXPECT_EQ(trim_copy(repo.git({"rev-parse", "--abbrev-ref", "main@{upstream}"})), "upstream/main");
    // Same URL: only pushes.
    auto again = add_remote_and_push(repo.str(), "upstream", target, "main", no_proxy());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->success);
    auto other = add_remote_and_push(repo.str(), "upstream", bare(repo, "other.git"), "main", no_proxy());
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "远程仓库 upstream 已存在，地址为 " + target);
    // A first push that fails keeps the remote and says so.
    auto failed = add_remote_and_push(repo.str(), "broken", (repo.temp() / "missing.git").string(), "main", no_proxy());
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_FALSE(failed->success);
    EXPECT_TRUE(failed->message.starts_with("远程仓库已配置，但首次推送失败：")) << failed->message;
    EXPECT_NE(repo.git({"remote"}).find("broken"), std::string::npos);
}

}  // namespace
}  // namespace mivora::git
