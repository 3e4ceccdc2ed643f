// Ending the agent processes of gone terminal sessions: which processes match, and real child
// processes ended or left alone through the two clean-up commands.
#include "terminal/session_process_cleanup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "platform/process.hpp"
#include "terminal/terminal_fixture.hpp"

namespace mivora::testing {
namespace {

TEST(SessionProcessMatching, ClaudeProcessesOfOneSession) {
    struct Case {
        std::vector<std::string> args;
        bool matches;
    };
    const std::vector<Case> cases = {
        {{"node", "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js", "--session-id", "s-1"}, true},
        {{"/usr/bin/claude", "--session-id=s-1"}, true},
        {{"CLAUDE", "--session-id", "s-1"}, true},          // the markers in any letter case
        {{"claude", "--session-id", "s-10"}, false},        // a longer id
        {{"claude", "--session-id", "S-1"}, false},         // the id in another letter case
        {{"claude", "--session-id=s-1x"}, false},
        {{"claude", "--resume", "s-1"}, false},             // no "--session-id"
        {{"claude", "--session-id"}, false},                // nothing after it
        {{"node", "server.js", "--session-id", "s-1"}, false},  // not Claude Code
    };
    for (const auto& c : cases) {
        AgentProcessEntry entry{1234, c.args, std::nullopt};
        EXPECT_EQ(is_claude_process_of_session(entry, "s-1"), c.matches) << ::testing::PrintToString(c.args);
    }
    EXPECT_FALSE(is_claude_process_of_session({1234, {"claude", "--session-id", ""}, std::nullopt}, ""));
}

TEST(SessionProcessMatching, StaleAgentProcessesCarryTheIdOfAGoneSession) {
    auto is_live = [](std::string_view id) { return id == "live"; };
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> session;
        bool stale;
    };
    const std::vector<Case> cases = {
        {{"node", "/home/u/.mivora/agent-hooks/mivora-hook.cjs"}, "gone", true},
        {{"claude", "--session-id", "x"}, "gone", true},
        {{"node", "/opt/@anthropic-ai/claude-code/cli.js"}, "gone", true},
        {{"node", "/srv/app/server.js"}, "gone", false},  // no agent marker
        {{"claude"}, "live", false},                      // its session still runs
        {{"claude"}, std::nullopt, false},                // started outside Mivora
        {{"claude"}, "", false},                          // not a session id
        {{"claude"}, "two words", false},
        {{"claude"}, std::string(129, 'a'), false},
    };
    for (const auto& c : cases) {
        AgentProcessEntry entry{1234, c.args, c.session};
        EXPECT_EQ(is_stale_agent_process(entry, is_live), c.stale)
            << ::testing::PrintToString(c.args) << " " << c.session.value_or("(none)");
    }
}

class SessionProcessCleanupTest : public TerminalFixture {
protected:
    // Starts `program` with `args`; with a session id, its environment carries it as
    // MIVORA_SESSION_ID (and never ours).
    std::shared_ptr<platform::ChildProcess> start(const std::filesystem::path& program, std::vector<std::string> args,
                                                  std::optional<std::string> session = std::nullopt) {
        platform::SpawnOptions options;
        options.program = program.string();
        options.args = std::move(args);
        options.stdout_mode = platform::Stdio::Null;
        options.stderr_mode = platform::Stdio::Null;
        std::vector<std::string> env;
        for (auto& entry : platform::current_environment())
            if (!entry.starts_with("MIVORA_SESSION_ID=")) env.push_back(entry);
        if (session) env.push_back("MIVORA_SESSION_ID=" + *session);
        options.env = std::move(env);
        auto spawned = platform::spawn_process(options);
        EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error());
        auto child = std::make_shared<platform::ChildProcess>(std::move(spawned->child));
        children.push_back(child);
        return child;
    }

    // Waits until /proc lists every one of `children` as an agent process.
    void wait_listed(const std::vector<std::shared_ptr<platform::ChildProcess>>& wanted) {
        ASSERT_TRUE(eventually([&] {
            auto listed = list_agent_processes();
            if (!listed) return false;
            std::size_t found = 0;
            for (auto& e : *listed)
                for (auto& w : wanted) found += e.pid == w->pid();
            return found == wanted.size();
        }));
    }

    void TearDown() override {
        // What the ended scripts left behind (their sleep) ends with their sessions.
        for (auto& child : children) child->kill_tree();
        TerminalFixture::TearDown();
    }

    // The clean-up limited to this test's own children: the real one would also end every other
    // process of this user that a Mivora terminal started (another test's hook scripts, the agents
    // of a Mivora that runs beside the tests).
    void end_stale_children() {
        ProcessEndOptions options;
        options.in_scope = [this](pid_t pid) {
            for (auto& child : children)
                if (child->pid() == pid) return true;
            return false;
        };
        ASSERT_TRUE(end_stale_session_processes(
            [this](std::string_view id) { return manager->is_session_active(std::string(id)); }, options));
    }

    std::vector<std::shared_ptr<platform::ChildProcess>> children;
};

TEST_F(SessionProcessCleanupTest, EndsOnlyTheClaudeProcessesOfAGoneSession) {
    write_program("claude", "#!/bin/sh\nsleep 60\n");
    // Ids of this run only: every process of this user with a matching id would be ended.
    const std::string gone = "gone-" + std::to_string(::getpid());
    const std::string live_id = "live-" + std::to_string(::getpid());
    const auto claude = bin / "claude";
    auto target = start(claude, {"--session-id", gone});
    auto longer = start(claude, {"--session-id", gone + "x"});
    auto cased = start(claude, {"--session-id", "GONE-" + std::to_string(::getpid())});
    auto other_flag = start(claude, {"--resume", gone});
    auto live = start(claude, {"--session-id=" + live_id});
    spawn(live_id);
    wait_listed({target, live});

    ok("cleanup_session_process", {{"sessionId", live_id}});  // still live: nothing ends
    ok("cleanup_session_process", {{"sessionId", gone}});
    ok("cleanup_session_process", {{"sessionId", ""}});
    EXPECT_TRUE(target->wait_for(5s));
    for (auto& survivor : {longer, cased, other_flag, live}) EXPECT_FALSE(survivor->try_wait().value()) << survivor->pid();
    ok("close_pty", {{"sessionId", live_id}});
    ok("cleanup_session_process", {{"sessionId", live_id}});
    EXPECT_TRUE(live->wait_for(5s));
}

TEST_F(SessionProcessCleanupTest, StaleSessionsEndOnlyAgentsOfMivoraTerminalsThatAreGone) {
    write_program("claude", "#!/bin/sh\nsleep 60 &\nwait\n");
    // A folder whose path names no agent marker (the fixture's folder is called "mivora-test-…").
    std::string pattern = (std::filesystem::temp_directory_path() / "agentproc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path plain = pattern;
    const auto node = plain / "node";
    std::ofstream(node) << "#!/bin/sh\nsleep 60 &\nwait\n";
    std::filesystem::permissions(node, std::filesystem::perms::owner_all);
    const auto stubborn_claude = plain / "claude";  // it ignores SIGTERM
    std::ofstream(stubborn_claude) << "#!/bin/sh\ntrap '' TERM\nsleep 60 &\nwait\nwait\n";
    std::filesystem::permissions(stubborn_claude, std::filesystem::perms::owner_all);

    const std::string gone = "gone-" + std::to_string(::getpid());
    const std::string live_id = "live-" + std::to_string(::getpid());
    spawn(live_id);
    auto dead_claude = start(bin / "claude", {}, gone);
    auto stubborn = start(stubborn_claude, {}, gone);
    auto hook_writer = start(node, {"/home/u/.mivora/agent-hooks/mivora-hook.cjs"}, gone);
    auto unrelated_node = start(node, {"/srv/app/server.js"}, gone);
    auto live_claude = start(bin / "claude", {}, live_id);
    auto own_claude = start(bin / "claude", {});  // started outside Mivora
    auto bad_id = start(bin / "claude", {}, "not a session id");
    wait_listed({dead_claude, stubborn, hook_writer, unrelated_node, live_claude, own_claude, bad_id});

    end_stale_children();
    for (auto& ended : {dead_claude, stubborn, hook_writer}) EXPECT_TRUE(ended->wait_for(5s)) << ended->pid();
    EXPECT_EQ(stubborn->exit_status()->signal, SIGKILL);  // it ignored SIGTERM
    EXPECT_EQ(dead_claude->exit_status()->signal, SIGTERM);
    for (auto& survivor : {unrelated_node, live_claude, own_claude, bad_id})
        EXPECT_FALSE(survivor->try_wait().value()) << survivor->pid();

    ok("close_pty", {{"sessionId", live_id}});
    end_stale_children();
    EXPECT_TRUE(live_claude->wait_for(5s));
    for (auto& survivor : {unrelated_node, own_claude, bad_id}) EXPECT_FALSE(survivor->try_wait().value()) << survivor->pid();
    std::filesystem::remove_all(plain);
}

TEST(SessionProcessList, AFolderThatCannotBeReadIsAFailure) {
    auto listed = list_agent_processes("/nonexistent-proc");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace mivora::testing
