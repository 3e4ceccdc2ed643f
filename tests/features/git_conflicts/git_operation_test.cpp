// Aborting and continuing the operation that stopped, by the state git reports: the right git
// command per state, refusals that start nothing, no editor on continue, and a time limit that
// ends a git that hangs.
#include "features/git_conflicts/git_operation.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "conflict_repo.hpp"
#include "features/git/git_utils.hpp"
#include "features/git_conflicts/git_conflict.hpp"
#include "support/process_gone.hpp"
#include "support/scoped_env.hpp"

namespace mivora::git {
namespace {

using testing::TestRepo;

// A repository that cannot be opened gives "unreadable", so state comparisons fail instead of
// dereferencing an error.
std::string state_of(const TestRepo& repo) {
    auto opened = open_git_repository(repo.str());
    return opened ? repository_state_name(opened->get()) : "unreadable";
}

// Continue must not depend on an editor: any editor that runs fails the command.
struct NoEditor {
    // `false` exits non-zero, so any editor git launches makes the continue fail.
    mivora::testing::ScopedEnv git_editor{"GIT_EDITOR", "false"};
    mivora::testing::ScopedEnv editor{"EDITOR", "false"};
    mivora::testing::ScopedEnv visual{"VISUAL", "false"};
};

TEST(GitOperation, ResolvedConflictsContinueWithoutAnEditor) {
    NoEditor no_editor;
    // Continue is refused while f.txt is unresolved, then after resolution it must finish to a
    // clean state.
    for (const std::string operation : {"merge", "rebase", "cherry-pick", "revert"}) {
        SCOPED_TRACE(operation);
        TestRepo repo;
        testing::stop_in_conflict(repo, operation);
        ASSERT_NE(state_of(repo), "clean");
        auto early = continue_operation(repo.str());
        ASSERT_FALSE(early);
        EXPECT_EQ(early.error(), "仍有未解决冲突，请先逐个解决并暂存冲突文件");

        auto detail = read_conflict_detail(repo.str(), "f.txt");
        ASSERT_TRUE(detail);
        ASSERT_TRUE(resolve_conflict(repo.str(), "f.txt", "edited", std::string("done\n"), detail->revision));
        auto continued = continue_operation(repo.str());
        ASSERT_TRUE(continued) << continued.error();
        EXPECT_EQ(state_of(repo), "clean");
        EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
        // HEAD:f.txt reads the committed file, proving the continue made a commit with the
        // resolved text.
        EXPECT_EQ(repo.git({"show", "HEAD:f.txt"}), "done\n");
    }
}

TEST(GitOperation, AbortRestoresTheRepositoryByState) {
    for (const std::string operation : {"merge", "rebase", "cherry-pick", "revert"}) {
        SCOPED_TRACE(operation);
        TestRepo repo;
        testing::stop_in_conflict(repo, operation);
        // During a rebase HEAD is detached on topic's line, so the abort is expected to return to
        // main's commit. For the others, HEAD is still main's tip.
        const std::string head_before = operation == "rebase" ? repo.git({"rev-parse", "main"}) : repo.git({"rev-parse", "HEAD"});
        if (operation == "merge") {
            ASSERT_TRUE(abort_merge(repo.str()));
        } else {
            // abort_merge handles only the merge state and refuses the others without changing
            // them. abort_operation then picks the command for the state.
            auto refused = abort_merge(repo.str());
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error(), "当前并非合并状态；请使用通用 Git 操作中止功能");
            EXPECT_NE(state_of(repo), "clean");
            ASSERT_TRUE(abort_operation(repo.str()));
        }
        EXPECT_EQ(state_of(repo), "clean");
        EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), head_before);
        EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    }
}

TEST(GitOperation, StatesThePanelCannotFinishAreRefused) {
    TestRepo repo;
    repo.write("a.txt", "1\n");
    repo.commit_all("one");
    // In a clean repository each function refuses with its own message.
    auto abort_clean = abort_operation(repo.str());
    auto continue_clean = continue_operation(repo.str());
    ASSERT_FALSE(abort_clean);
    ASSERT_FALSE(continue_clean);
    EXPECT_EQ(abort_clean.error(), "当前没有可中止的 Git 操作");
    EXPECT_EQ(continue_clean.error(), "当前没有可继续的 Git 操作");

    repo.write("a.txt", "2\n");
    repo.commit_all("two");
    // A bisect state is one neither function finishes, so both refuse it and the state stays.
    repo.git({"bisect", "start"});
    ASSERT_EQ(state_of(repo), "bisect");
    // Taking each function's address means the same call must pass the time limit explicitly.
    for (auto* fn : {&abort_operation, &continue_operation}) {
        auto refused = (*fn)(repo.str(), kOperationTimeLimit);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "当前处于 bisect 状态，请使用 git bisect reset 结束操作");
    }
    EXPECT_EQ(state_of(repo), "bisect");
}

TEST(GitOperation, AHangingGitIsEndedAtTheTimeLimit) {
    TestRepo repo;
    testing::stop_in_conflict(repo, "merge");
    auto detail = read_conflict_detail(repo.str(), "f.txt");
    ASSERT_TRUE(resolve_conflict(repo.str(), "f.txt", "ours", std::nullopt, detail->revision));
    // The hook records its pid, and exec keeps that pid for the sleep, so the test can check
    // whether the sleeping process ended.
    const auto pid_file = repo.temp() / "hook.pid";
    testing::write_file(repo.path() / ".git" / "hooks" / "pre-commit",
                        "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 120\n");
    // owner_all makes the hook executable so that git runs it during the commit.
    std::filesystem::permissions(repo.path() / ".git" / "hooks" / "pre-commit", std::filesystem::perms::owner_all);

    const auto started = std::chrono::steady_clock::now();
    // A 2-second limit against a 120-second hook. Continuing a merge runs `git commit --no-edit`,
    // which the error must name.
    auto continued = continue_operation(repo.str(), std::chrono::seconds(2));
    ASSERT_FALSE(continued);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_NE(continued.error().find("git commit --no-edit"), std::string::npos) << continued.error();
    const std::string pid_text = testing::read_file(pid_file);
    ASSERT_FALSE(pid_text.empty());
    const pid_t hook = static_cast<pid_t>(std::stol(pid_text));
    bool gone = false;
    // This polls about 30 seconds (300 × 100 ms) for the hook to end, showing that the time limit
    // stops the hook as well as git.
    for (int i = 0; i < 300 && !gone; ++i) {
        gone = mivora::testing::process_gone(hook);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gone);
    // The commit never completed, so the repository is still mid-merge.
    EXPECT_EQ(state_of(repo), "merge");
}

}  // namespace
}  // namespace mivora::git
