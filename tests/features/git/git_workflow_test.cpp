// The panel's remote workflows against bare repositories on disk: the stages each action runs
// and where it stops, the guards that re-read HEAD and the sync configuration before every
// network stage (a fake ssh changes them half-way), the commit id that survives a failed push or
// is replaced by a rebase, the push destination, and the command's argument check.
#include "features/git/git_workflow.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "database/database.hpp"
#include "features/git/git_commands.hpp"
#include "features/git/git_remote.hpp"
#include "features/git/git_test_repo.hpp"
#include "features/git/git_utils.hpp"
#include "support/invocation.hpp"
#include "support/test_app.hpp"

namespace mivora::git {
namespace {

namespace fs = std::filesystem;
using testing::run_in;
using testing::TestRepo;

// rev-parse output ends in a newline, which trimmed removes so that ids compare equal with the
// workflow's commit ids.
std::string trimmed(const std::string& text) { return trim_copy(text); }

// Every workflow in these tests gets this value, with "disabled" in its first two fields and the
// rest empty.
ResolvedNetworkProxy no_proxy() { return ResolvedNetworkProxy{"disabled", "disabled", {}, {}, "", {}}; }

// The second clone is made when first needed: most cases never publish.
struct Fixture : testing::RemotePair {
    // Commits `count` new files in the second clone, then pushes them. This moves origin ahead
    // while work's origin/main stays where its last fetch left it.
    void publish(int count) {
        ensure_other();
        // With zero, the clone still exists afterwards, but nothing is committed or pushed.
        if (count == 0) return;
        for (int i = 0; i < count; ++i) {
            testing::write_file(other / ("up" + std::to_string(i) + ".txt"), "up\n");
            run_in(other, {"git", "add", "-A"});
            run_in(other, {"git", "commit", "-q", "-m", "upstream " + std::to_string(i)});
        }
        // A single push after the loop sends all `count` commits; for example, publish(2) leaves
        // work 2 behind.
        run_in(other, {"git", "push", "-q"});
    }
    // Each file becomes its own commit, ahead of origin/main. The prefix keeps names such as
    // "feature0.txt" apart from "local0.txt".
    void local(int count, const std::string& prefix = "local") {
        for (int i = 0; i < count; ++i) {
            work.write(prefix + std::to_string(i) + ".txt", "mine\n");
            work.commit_all(prefix + " " + std::to_string(i));
        }
    }
    // rev resolves in the work repository (HEAD, HEAD~1, origin/main). origin_rev resolves in the
    // bare origin, whose branches hold what was actually pushed.
    std::string rev(const std::string& what) const { return trimmed(work.git({"rev-parse", what})); }
    std::string origin_rev(const std::string& what) const {
        return trimmed(run_in(origin, {"git", "rev-parse", what}));
    }
    // Always runs on the work repository, with "main" as the expected branch unless told
    // otherwise.
    WorkflowResult run(WorkflowAction action, std::optional<std::string> message = std::nullopt,
                       std::vector<std::string> files = {}, const std::string& branch = "main") const {
        return run_git_workflow(work.str(), branch, action, message, files, no_proxy());
    }
};

class GitWorkflowTest : public ::testing::Test {
protected:
    // The workflow reads this process's environment (the fake ssh below works through setenv). So
    // the system config is kept out, and any ssh override left by an earlier test is removed.
    void SetUp() override {
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::unsetenv("GIT_SSH_COMMAND");
        ::unsetenv("GIT_SSH_VARIANT");
    }
    // Removes the fake ssh again, so later tests reach the bare repositories directly.
    void TearDown() override {
        ::unsetenv("GIT_SSH_COMMAND");
        ::unsetenv("GIT_SSH_VARIANT");
    }
};

// setup changes the fixture after one local commit, and text is the exact message expected.
struct PrepareCase {
    const char* name;
    std::function<void(Fixture&)> setup;
    WorkflowAction action;
    std::string text;
};

// Each case fails in "prepare" with its text: nothing committed, nothing pushed.
void expect_refused_in_prepare(const std::vector<PrepareCase>& cases) {
    // A fresh fixture per case keeps each case's configuration from leaking into the next.
    for (const PrepareCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.local(1);
        c.setup(f);
        // An untracked file gives the commit actions something to commit. An unchanged HEAD
        // afterwards therefore shows that prepare stopped them.
        f.work.write("pending.txt", "x\n");
        const std::string head = f.rev("HEAD");
        const std::string remote_main = f.origin_rev("main");
        const WorkflowResult r = f.run(c.action, "message", {"pending.txt"}, "main");
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.failed_stage, "prepare");
        EXPECT_EQ(r.message, c.text);
        EXPECT_EQ(r.commit_oid, std::nullopt);
        EXPECT_EQ(f.rev("HEAD"), head) << "nothing is committed";
        EXPECT_EQ(f.origin_rev("main"), remote_main) << "nothing is pushed";
    }
}

TEST_F(GitWorkflowTest, PrepareRefusesAnotherOrADetachedHeadOrNoUpstream) {
    // Checking out side or detaching makes HEAD differ from the expected "main". Unsetting
    // branch.main.remote leaves no upstream.
    expect_refused_in_prepare({
        {"another branch checked out", [](Fixture& f) { f.work.git({"checkout", "-q", "-b", "side"}); },
         WorkflowAction::Push, std::string(kWorkflowBranchChanged)},
        {"detached HEAD", [](Fixture& f) { f.work.git({"checkout", "-q", "--detach"}); }, WorkflowAction::Sync,
         std::string(kWorkflowBranchChanged)},
        {"no upstream", [](Fixture& f) { f.work.git({"config", "--unset", "branch.main.remote"}); },
         WorkflowAction::CommitAndPush, "当前分支没有上游，请先发布分支"},
    });
}

TEST_F(GitWorkflowTest, PrepareRefusesUpstreamsItCannotSync) {
    // Three upstreams are refused with one message: "." names the local repository, a remote name
    // begins with '-', and a merge ref lies outside refs/heads.
    expect_refused_in_prepare({
        {"upstream is a local branch", [](Fixture& f) { f.work.git({"config", "branch.main.remote", "."}); },
         WorkflowAction::Pull, "当前上游配置不支持远程同步"},
        {"option-like remote", [](Fixture& f) { f.work.git({"config", "branch.main.remote", "-uorigin"}); },
         WorkflowAction::Pull, "当前上游配置不支持远程同步"},
        {"merge outside refs/heads", [](Fixture& f) { f.work.git({"config", "branch.main.merge", "refs/tags/v1"}); },
         WorkflowAction::Sync, "当前上游配置不支持远程同步"},
    });
}

TEST_F(GitWorkflowTest, PrepareRefusesABadPushTargetOrAPendingFetch) {
    // remote.pushDefault applies to every branch, and "--mirror" begins with '-'. The marker cases
    // refuse both a commit-and-sync and a push.
    expect_refused_in_prepare({
        {"option-like push remote", [](Fixture& f) { f.work.git({"config", "remote.pushDefault", "--mirror"}); },
         WorkflowAction::Push, "推送目标配置无效"},
        {"changed URL not yet fetched",
         [](Fixture& f) { f.work.git({"config", "remote.origin.mivoraNeedsFetch", "true"}); },
         WorkflowAction::CommitAndSync, "远程地址已改变，请先获取更新以验证新仓库"},
        {"push remote carries the marker",
         [](Fixture& f) {
             // The marker sits only on the separate push remote "fork", so the refusal shows it is
             // checked there too, not only on the upstream.
             f.work.git({"remote", "add", "fork", f.origin.string()});
             f.work.git({"config", "branch.main.pushRemote", "fork"});
             f.work.git({"config", "remote.fork.mivoraNeedsFetch", "true"});
         },
         WorkflowAction::Push, "远程地址已改变，请先获取更新以验证新仓库"},
    });
}

// While the marker is set, the push stops in prepare. A fetch of origin through
// run_git_remote_command clears it, and the same push then succeeds.
TEST_F(GitWorkflowTest, TheMarkerHoldsUntilAFetchClearsIt) {
    Fixture f;
    f.local(1);
    f.work.git({"config", "remote.origin.mivoraNeedsFetch", "true"});
    EXPECT_EQ(f.run(WorkflowAction::Push).failed_stage, "prepare");
    // "ok" and "failed" are passed only as message arguments; the test looks at success alone.
    auto fetched = run_git_remote_command(f.work.str(), {"fetch", "origin"}, "ok", "failed", no_proxy());
    ASSERT_TRUE(fetched && fetched->success);
    const WorkflowResult r = f.run(WorkflowAction::Push);
    EXPECT_TRUE(r.success) << r.message;
}

// behind is the number of commits published upstream first, and ahead the number of local commits.
struct SyncCase {
    int behind;
    int ahead;
};

// Local and remote agree afterwards, history stays linear, and nothing is pushed when nothing was ahead.
void expect_sync(const std::vector<SyncCase>& cases) {
    // Copies each case so that every iteration builds its own fixture.
    for (const SyncCase c : cases) {
        SCOPED_TRACE(std::to_string(c.behind) + " behind, " + std::to_string(c.ahead) + " ahead");
        Fixture f;
        f.publish(c.behind);
        f.local(c.ahead);
        const std::string before_remote = f.origin_rev("main");
        const WorkflowResult r = f.run(WorkflowAction::Sync);
        ASSERT_TRUE(r.success) << r.message << " at " << r.failed_stage.value_or("-");
        EXPECT_EQ(r.failed_stage, std::nullopt);
        EXPECT_EQ(r.message, "");
        EXPECT_EQ(r.commit_oid, std::nullopt);
        // Local and remote now agree; with nothing ahead nothing was pushed.
        EXPECT_EQ(f.rev("HEAD"), f.origin_rev("main"));
        if (c.ahead == 0) {
            EXPECT_EQ(f.origin_rev("main"), before_remote);
        }
        // A fast-forward keeps every local commit; a rebase keeps them linear on top of the remote's.
        const std::string merges = f.work.git({"rev-list", "--merges", "HEAD"});
        EXPECT_EQ(merges, "");
        // The count is 1 base commit plus behind plus ahead. For example, {1, 1} gives 3: the
        // base, the upstream commit and the local one replayed on top.
        EXPECT_EQ(trimmed(f.work.git({"rev-list", "--count", "HEAD"})), std::to_string(1 + c.behind + c.ahead));
    }
}

// {0, 0} has nothing to do, and {2, 0} fast-forwards over two upstream commits.
TEST_F(GitWorkflowTest, SyncWithNothingToPushOnlyFastForwards) { expect_sync({{0, 0}, {2, 0}}); }

// {1, 1} needs a rebase before pushing, while {0, 3} only pushes.
TEST_F(GitWorkflowTest, SyncRebasesWhenBothSidesMovedAndPushesWhatIsAhead) { expect_sync({{1, 1}, {0, 3}}); }

TEST_F(GitWorkflowTest, CommitActionsKeepTheirCommitWhateverFollows) {
    {
        SCOPED_TRACE("a rebase replaces the commit id");
        Fixture f;
        f.publish(1);
        f.work.write("mine.txt", "mine\n");
        // Upstream moved by one commit, so the new commit is rebased onto it and gets a new id.
        const WorkflowResult r = f.run(WorkflowAction::CommitAndSync, "mine", {"mine.txt"});
        ASSERT_TRUE(r.success) << r.message;
        ASSERT_TRUE(r.commit_oid);
        EXPECT_EQ(*r.commit_oid, f.rev("HEAD"));
        EXPECT_EQ(f.origin_rev("main"), *r.commit_oid);
        EXPECT_EQ(trimmed(f.work.git({"log", "-1", "--format=%s"})), "mine");
        // The reported id is the rebased one: it is HEAD and origin's main, and its parent is the
        // published commit.
        EXPECT_EQ(f.rev("HEAD~1"), f.origin_rev("main~1")) << "rebased onto the upstream commit";
    }
    {
        SCOPED_TRACE("no message");
        Fixture f;
        f.work.write("mine.txt", "mine\n");
        // Without a message, the workflow stops at the commit stage before anything is made, so no
        // id is returned.
        const WorkflowResult r = f.run(WorkflowAction::CommitAndPush, std::nullopt, {"mine.txt"});
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.failed_stage, "commit");
        EXPECT_EQ(r.message, "提交说明不能为空");
        EXPECT_EQ(r.commit_oid, std::nullopt);
    }
    {
        SCOPED_TRACE("a rejected push, then a quiet fetch");
        Fixture f;
        f.publish(1);
        const std::string remote_tip = f.origin_rev("main");
        // Confirms the premise that work has not yet seen the published commit, so the push must
        // be rejected as non-fast-forward.
        ASSERT_NE(f.rev("origin/main"), remote_tip);
        f.work.write("mine.txt", "mine\n");
        const WorkflowResult r = f.run(WorkflowAction::CommitAndPush, "mine", {"mine.txt"});
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.failed_stage, "push");
        ASSERT_TRUE(r.commit_oid);
        EXPECT_EQ(*r.commit_oid, f.rev("HEAD"));
        EXPECT_NE(r.message.find("rejected"), std::string::npos) << r.message;
        EXPECT_EQ(f.origin_rev("main"), remote_tip);
        // The commit id survives the failed push, and origin/main now matches the remote tip.
        EXPECT_EQ(f.rev("origin/main"), remote_tip) << "the upstream remote was fetched after the rejection";
    }
}

TEST_F(GitWorkflowTest, PushGoesToTheUpstreamNameOrToThePushRemote) {
    {
        SCOPED_TRACE("a local branch tracking another name pushes to that name");
        Fixture f;
        // feature tracks origin/main under another name, so the push must update main on origin.
        f.work.git({"checkout", "-q", "-b", "feature", "--track", "origin/main"});
        f.local(1, "feature");
        const WorkflowResult r = f.run(WorkflowAction::Push, std::nullopt, {}, "feature");
        ASSERT_TRUE(r.success) << r.message;
        EXPECT_EQ(f.origin_rev("main"), f.rev("HEAD"));
        // No feature branch was created on origin.
        EXPECT_EQ(run_in(f.origin, {"git", "branch", "--list", "feature"}), "");
    }
    {
        SCOPED_TRACE("another push remote gets the branch's own name");
        Fixture f;
        // A second bare repository serves as the push remote.
        const fs::path fork = f.work.temp() / "fork.git";
        run_in(f.work.temp(), {"git", "init", "-q", "--bare", "-b", "main", fork.string()});
        f.work.git({"remote", "add", "fork", fork.string()});
        f.work.git({"checkout", "-q", "-b", "feature", "--track", "origin/main"});
        // pushRemote overrides the upstream for pushing, and the branch keeps its own name there.
        f.work.git({"config", "branch.feature.pushRemote", "fork"});
        f.local(1, "feature");
        const std::string origin_main = f.origin_rev("main");
        const WorkflowResult r = f.run(WorkflowAction::Push, std::nullopt, {}, "feature");
        ASSERT_TRUE(r.success) << r.message;
        EXPECT_EQ(trimmed(run_in(fork, {"git", "rev-parse", "refs/heads/feature"})), f.rev("HEAD"));
        EXPECT_EQ(f.origin_rev("main"), origin_main);
    }
}

// An ssh stand-in that first changes the working repository (as another process might while a
// fetch runs) and then runs git's pack command locally.
void install_fake_ssh(const fs::path& dir, const fs::path& work, const std::string& change) {
    // The script first runs `change` against the work repository. Then it drops the host argument
    // (with the "simple" variant, git passes the host before the remote command) and runs the pack
    // command locally through sh. chmod makes it executable, and setenv hands it to the workflow.
    const fs::path script = dir / "fake-ssh";
    testing::write_file(script, "#!/bin/sh\n"
                                "git -C '" + work.string() + "' " + change + " >/dev/null 2>&1\n"
                                "shift\n"
                                "exec sh -c \"$*\"\n");
    ::chmod(script.c_str(), 0755);
    ::setenv("GIT_SSH_COMMAND", script.c_str(), 1);
    ::setenv("GIT_SSH_VARIANT", "simple", 1);
}

// Each change happens in the middle of the fetch; the stage named is where the workflow reports
// stopping.
TEST_F(GitWorkflowTest, AChangeMadeDuringTheFetchStopsTheNextStage) {
    struct Case {
        const char* name;
        std::string change;
        std::string stage;
        std::string text;
    };
    // Moving the merge ref to refs/heads/other stops before the push. Pointing HEAD at side is
    // reported at the fetch stage.
    const std::vector<Case> cases = {
        {"the merge reference", "config branch.main.merge refs/heads/other", "push", std::string(kWorkflowTargetChanged)},
        {"HEAD", "symbolic-ref HEAD refs/heads/side", "fetch", std::string(kWorkflowBranchChanged)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.ensure_other();
        // origin gets a branch "other" equal to main, so the changed merge ref names a branch that
        // exists.
        run_in(f.other, {"git", "push", "-q", "origin", "main:other"});
        // side must exist for symbolic-ref to point HEAD at a real branch.
        f.work.git({"branch", "side"});
        // The ssh URL sends every transfer through GIT_SSH_COMMAND. The host is discarded by the
        // script, and the path is the bare origin.
        f.work.git({"remote", "set-url", "origin", "ssh://fake.invalid" + f.origin.string()});
        f.local(1);
        install_fake_ssh(f.work.temp(), f.work.path(), c.change);
        const std::string remote_main = f.origin_rev("main");
        // After a push, one of these two checks would show a moved ref.
        const WorkflowResult r = f.run(WorkflowAction::Sync);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.failed_stage, c.stage);
        EXPECT_EQ(r.message, c.text);
        EXPECT_EQ(f.origin_rev("main"), remote_main) << "nothing is pushed";
        EXPECT_EQ(run_in(f.origin, {"git", "rev-parse", "other"}), run_in(f.origin, {"git", "rev-parse", "main"}));
    }
}

// Calls go through the command table with JSON payloads, as the interface sends them. Each probe
// waits up to 60 seconds for the answer.
TEST_F(GitWorkflowTest, TheCommandChecksItsActionAndAnswersInKeyOrder) {
    mivora::testing::TempDir data;
    auto db = open_database(data.path() / "db");
    ASSERT_TRUE(db) << db.error();
    host::AppBuilder builder;
    builder.manage(*db);
    auto app = mivora::testing::make_test_app(std::move(builder));
    ASSERT_NE(app, nullptr);
    ipc::CommandTable table;
    register_git_commands(table);
    const auto call = [&](json payload) {
        mivora::testing::AnswerProbe probe;
        auto inv = mivora::testing::make_invocation(app.get(), "git_run_workflow", std::move(payload), probe,
                                                    app->get_window("main"));
        EXPECT_TRUE(table.dispatch(inv, TaskRuntime::shared()));
        return probe.wait(std::chrono::seconds(60));
    };
    Fixture f;
    f.local(1);
    const std::string head = f.rev("HEAD");
    // An unknown action fails while the payload is read, with "unknown variant" in the body, and
    // the local commit stays unpushed.
    auto refused = call({{"projectPath", f.work.str()}, {"expectedBranch", "main"}, {"action", "force-push"},
                         {"files", json::array()}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.body.find("unknown variant `force-push`"), std::string::npos) << refused.body;
    EXPECT_NE(f.origin_rev("main"), head);
    // A payload without "files" is refused as well, even though a push uses no files.
    auto missing_files = call({{"projectPath", f.work.str()}, {"expectedBranch", "main"}, {"action", "push"}});
    EXPECT_FALSE(missing_files.ok);
    auto pushed = call({{"projectPath", f.work.str()}, {"expectedBranch", "main"}, {"action", "push"},
                        {"files", json::array()}});
    ASSERT_TRUE(pushed.ok) << pushed.body;
    // The body is compared as a string, so the key order is checked along with the values.
    EXPECT_EQ(pushed.body, R"({"commitOid":null,"success":true,"failedStage":null,"message":""})");
    EXPECT_EQ(f.origin_rev("main"), head);
}

}  // namespace
}  // namespace mivora::git
