// The remote runner and the fetch, pull, push and safe-pull rows against bare repositories on
// disk: git's output as the message, the needs-fetch marker, the clean-state refusal, the time
// limit ending git's whole tree, credentials never prompted for, and the safe pull's stash tracked
// by its object id.
#include "features/git/git_remote.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <thread>

#include "database/database.hpp"
#include "features/git/git_commands.hpp"
#include "features/git/git_test_repo.hpp"
#include "features/git/git_utils.hpp"
#include "support/invocation.hpp"
#include "support/test_app.hpp"

namespace mivora::git {
namespace {

namespace fs = std::filesystem;
using testing::run_in;
using testing::TestRepo;

ResolvedNetworkProxy no_proxy() { return ResolvedNetworkProxy{"disabled", "disabled", {}, {}, "", {}}; }

// A working repository cloned from a bare "origin", and a second clone that publishes to it.
struct RemoteFixture : testing::RemotePair {
    RemoteFixture() { ensure_other(); }
    void publish(const std::string& file, const std::string& text) {
        testing::write_file(other / file, text);
        run_in(other, {"git", "add", "-A"});
        run_in(other, {"git", "commit", "-q", "-m", "upstream " + file});
        run_in(other, {"git", "push", "-q"});
    }
    std::size_t stash_count() const {
        const std::string list = work.git({"stash", "list"});
        return static_cast<std::size_t>(std::count(list.begin(), list.end(), '\n'));
    }
};

class GitRemoteTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::unsetenv("GIT_SSH_COMMAND");
    }
    void TearDown() override {
        set_git_remote_time_limit(std::chrono::seconds(300));
        ::unsetenv("GIT_SSH_COMMAND");
    }
};

TEST_F(GitRemoteTest, TheMessageIsGitsOutputOrTheCallersText) {
    TestRepo repo;
    repo.write("a.txt", "1\n");
    repo.commit_all("base");
    repo.git({"config", "alias.both", "!printf 'out line\\n'; printf 'err line\\n' >&2"});
    repo.git({"config", "alias.quiet", "!true"});
    repo.git({"config", "alias.loud-fail", "!printf '  refused  \\n' >&2; exit 1"});
    repo.git({"config", "alias.quiet-fail", "!exit 3"});
    repo.git({"config", "alias.bad-bytes", "!printf 'x\\377y'"});
    struct Case {
        std::string alias;
        bool success;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{{"both", true, "out line\nerr line"},
                                           {"quiet", true, "OK"},
                                           {"loud-fail", false, "refused"},
                                           {"quiet-fail", false, "FAILED"},
                                           {"bad-bytes", true, "x\xEF\xBF\xBDy"}}) {
        auto r = run_git_remote_command(repo.str(), {c.alias}, "OK", "FAILED", no_proxy());
        ASSERT_TRUE(r) << c.alias << ": " << r.error();
        EXPECT_EQ(r->success, c.success) << c.alias;
        EXPECT_EQ(r->message, c.message) << c.alias;
    }
}

TEST_F(GitRemoteTest, ABusyRepositoryIsRefusedBeforeGitStarts) {
    TestRepo repo;
    repo.write("a.txt", "1\n");
    repo.commit_all("base");
    const fs::path marker = repo.temp() / "ran";
    repo.git({"config", "alias.touch", "!touch " + marker.string()});
    testing::write_file(repo.path() / ".git/MERGE_HEAD", repo.git({"rev-parse", "HEAD"}));
    auto r = run_git_remote_command(repo.str(), {"touch"}, "", "", no_proxy());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("merge"), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(GitRemoteTest, ASuccessfulFetchClearsTheNeedsFetchMarkerOfTheRemotesItFetched) {
    RemoteFixture f;
    f.work.git({"remote", "add", "second", f.origin.string()});
    f.work.git({"remote", "add", "broken", (f.work.temp() / "missing.git").string()});
    const auto marker = [&](const std::string& remote) {
        return trim_copy(f.work.git({"config", "--get", "remote." + remote + ".mivoraNeedsFetch"}, false));
    };
    for (const char* r : {"origin", "second", "broken"}) f.work.git({"config", std::string("remote.") + r + ".mivoraNeedsFetch", "true"});

    // A failed fetch touches nothing.
    auto failed = run_git_remote_command(f.work.str(), {"fetch", "broken"}, "ok", "bad", no_proxy());
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_FALSE(failed->success);
    EXPECT_EQ(marker("broken"), "true");

    // One named remote: only its marker.
    auto one = run_git_remote_command(f.work.str(), {"fetch", "--prune", "second"}, "ok", "bad", no_proxy());
    ASSERT_TRUE(one && one->success) << (one ? one->message : one.error());
    EXPECT_EQ(marker("second"), "false");
    EXPECT_EQ(marker("origin"), "true");

    // Every remote when none is named; a remote without the marker still has none.
    f.work.git({"remote", "remove", "broken"});
    f.work.git({"remote", "add", "plain", f.origin.string()});
    auto all = run_git_remote_command(f.work.str(), {"fetch", "--all", "--prune"}, "ok", "bad", no_proxy());
    ASSERT_TRUE(all && all->success) << (all ? all->message : all.error());
    EXPECT_EQ(marker("origin"), "false");
    EXPECT_EQ(marker("plain"), "");
}

TEST_F(GitRemoteTest, TheTimeLimitEndsGitWithItsTransportAndItsChildren) {
    RemoteFixture f;
    const fs::path pid_file = f.work.temp() / "child.pid";
    const fs::path ssh = f.work.temp() / "fake-ssh";
    testing::write_file(ssh, "#!/bin/sh\nsleep 300 &\necho $! > " + pid_file.string() + "\nsleep 300\n");
    fs::permissions(ssh, fs::perms::owner_all);
    ::setenv("GIT_SSH_COMMAND", ssh.c_str(), 1);
    f.work.git({"remote", "add", "hung", "ssh://example.invalid/repo.git"});
    set_git_remote_time_limit(std::chrono::seconds(2));
    const auto start = std::chrono::steady_clock::now();
    auto r = run_git_remote_command(f.work.str(), {"fetch", "hung"}, "", "", no_proxy());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kGitRemoteTimeoutText);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    const std::string pid_text = testing::read_file(pid_file);
    ASSERT_FALSE(pid_text.empty());
    const pid_t child = std::stoi(pid_text);
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
        gone = ::kill(child, 0) != 0 || testing::read_file("/proc/" + std::to_string(child) + "/stat").find(") Z") !=
                                            std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gone) << "the transport's child " << child << " outlived the time-out";
}

TEST_F(GitRemoteTest, CredentialsAreNeverPromptedForAndUserInformationIsMasked) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c : std::vector<Case>{{"fatal: https://alice:s3cret@host/x.git", "fatal: https://***@host/x.git"},
                                           {"ssh://git@host/x and http://u@h/", "ssh://***@host/x and http://***@h/"},
                                           {"user@host:path stays", "user@host:path stays"},
                                           {"https://host/a@b", "https://host/a@b"}})
        EXPECT_EQ(mask_url_credentials(c.in), c.out);

    // A remote that asks for a password: git fails at once instead of waiting on a terminal.
    RemoteFixture f;
    ::setenv("GIT_SSH_COMMAND", "false", 1);
    f.work.git({"remote", "add", "secret", "ssh://bob:pw@127.0.0.1:1/repo.git"});
    auto r = run_git_remote_command(f.work.str(), {"fetch", "secret"}, "", "", no_proxy());
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->message.find("pw@"), std::string::npos) << r->message;
}

TEST_F(GitRemoteTest, TheSafePullTracksItsStashByObjectId) {
    {  // Clean tree with an older stash: the older entry is neither applied nor dropped.
        RemoteFixture f;
        f.work.write("a.txt", "older\n");
        f.work.git({"stash", "push", "-q", "-m", "older"});
        f.publish("b.txt", "upstream\n");
        auto r = pull_with_stash(f.work.str(), no_proxy());
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->success) << r->message;
        EXPECT_EQ(r->restore_status, "notNeeded");
        EXPECT_EQ(r->stash_oid, std::nullopt);
        EXPECT_EQ(f.stash_count(), 1u);
        EXPECT_EQ(f.work.read("b.txt"), "upstream\n");
        EXPECT_EQ(f.work.read("a.txt"), "base\n");
    }
    {  // Local changes and a pull that succeeds: restored, the entry dropped, the older one kept.
        RemoteFixture f;
        f.work.write("a.txt", "older\n");
        f.work.git({"stash", "push", "-q", "-m", "older"});
        f.publish("b.txt", "upstream\n");
        f.work.write("a.txt", "mine\n");
        f.work.write("new.txt", "untracked\n");
        auto r = pull_with_stash(f.work.str(), no_proxy());
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->success);
        EXPECT_EQ(r->message, "拉取成功，本地修改已恢复");
        EXPECT_EQ(r->restore_status, "restored");
        EXPECT_EQ(f.stash_count(), 1u);
        EXPECT_NE(f.work.git({"stash", "list"}).find("older"), std::string::npos);
        EXPECT_EQ(f.work.read("a.txt"), "mine\n");
        EXPECT_EQ(f.work.read("new.txt"), "untracked\n");
    }
    {  // A pull that fails (diverged): the changes still come back and the entry goes.
        RemoteFixture f;
        f.publish("b.txt", "upstream\n");
        f.work.write("c.txt", "local commit\n");
        f.work.commit_all("local");
        f.work.git({"fetch", "-q"});
        f.work.write("a.txt", "mine\n");
        auto r = pull_with_stash(f.work.str(), no_proxy());
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(r->success);
        EXPECT_TRUE(r->message.ends_with("；本地修改已恢复")) << r->message;
        EXPECT_EQ(r->restore_status, "restored");
        EXPECT_EQ(f.stash_count(), 0u);
        EXPECT_EQ(f.work.read("a.txt"), "mine\n");
    }
    {  // The pulled commit touches the same lines: the entry stays, its id reported.
        RemoteFixture f;
        f.publish("a.txt", "theirs\n");
        f.work.write("a.txt", "mine\n");
        auto r = pull_with_stash(f.work.str(), no_proxy());
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->restore_status == "conflicts" || r->restore_status == "failed") << r->restore_status;
        ASSERT_TRUE(r->stash_oid);
        EXPECT_EQ(trim_copy(f.work.git({"rev-parse", "refs/stash"})), *r->stash_oid);
        EXPECT_EQ(f.stash_count(), 1u);
    }
    {  // Unmerged files: the fixed text, nothing stashed.
        RemoteFixture f;
        f.work.git({"checkout", "-q", "-b", "side"});
        f.work.write("a.txt", "side\n");
        f.work.commit_all("side");
        f.work.git({"checkout", "-q", "main"});
        f.work.write("a.txt", "main\n");
        f.work.commit_all("main change");
        f.work.git({"merge", "side"}, false);
        auto r = pull_with_stash(f.work.str(), no_proxy());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->message, "当前存在未解决的 Git 冲突，请先完成冲突处理后再拉取");
        EXPECT_EQ(f.stash_count(), 0u);
    }
}

TEST_F(GitRemoteTest, TheRowsResolveTheStoredProxyAndAnswerInKeyOrder) {
    mivora::testing::TempDir data;
    auto db = open_database(data.path() / "db");
    ASSERT_TRUE(db) << db.error();
    host::AppBuilder builder;
    builder.manage(*db);
    auto app = mivora::testing::make_test_app(std::move(builder));
    ASSERT_NE(app, nullptr);
    ipc::CommandTable table;
    register_git_commands(table);
    const auto call = [&](const std::string& command, json payload) {
        mivora::testing::AnswerProbe probe;
        auto inv = mivora::testing::make_invocation(app.get(), command, std::move(payload), probe, app->get_window("main"));
        EXPECT_TRUE(table.dispatch(inv, TaskRuntime::shared()));
        return probe.wait(std::chrono::seconds(60));
    };
    RemoteFixture f;
    f.publish("b.txt", "upstream\n");
    auto fetched = call("git_fetch", {{"projectPath", f.work.str()}});
    ASSERT_TRUE(fetched.ok) << fetched.body;
    EXPECT_TRUE(fetched.body.starts_with(R"({"success":true,"message":")")) << fetched.body;
    EXPECT_NE(fetched.body.find("origin/main"), std::string::npos) << fetched.body;
    auto pulled = call("git_pull_with_stash", {{"projectPath", f.work.str()}});
    ASSERT_TRUE(pulled.ok) << pulled.body;
    std::vector<std::string> keys;
    const json body = json::parse(pulled.body);
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"success", "message", "restoreStatus", "stashOid"}));
    f.work.write("c.txt", "x\n");
    f.work.commit_all("local");
    auto pushed = call("git_push", {{"projectPath", f.work.str()}});
    ASSERT_TRUE(pushed.ok) << pushed.body;
    EXPECT_TRUE(json::parse(pushed.body)["success"].get<bool>()) << pushed.body;
}

}  // namespace
}  // namespace mivora::git
