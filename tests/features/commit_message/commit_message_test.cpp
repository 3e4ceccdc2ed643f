// Commit messages from a fake agent over a real repository: which changes the prompt describes,
// the prompt's exact form and limits, the refusals that start no agent, and the command's failure
// as an object.
#include "features/commit_message/commit_message.hpp"
#include "features/commit_message/commit_message_commands.hpp"

#include <gtest/gtest.h>

#include "database/database.hpp"
#include "fake_agent.hpp"
#include "features/git/git_test_repo.hpp"
#include "support/invocation.hpp"
#include "support/test_app.hpp"

namespace mivora {
namespace {

using git::testing::TestRepo;
using testing::FakeAgent;

// The same disabled-proxy value that the agent text run tests use.
ResolvedNetworkProxy no_proxy() { return ResolvedNetworkProxy{"disabled", "disabled", std::nullopt, std::nullopt, "", std::nullopt}; }

// Resolves every agent to the fake script. The no-op sleep keeps any retry from waiting, while
// `now` and the budget keep their defaults.
AgentTextRunHooks hooks_for(const FakeAgent& agent) {
    AgentTextRunHooks h;
    const std::string path = agent.path();
    h.resolve = [path](std::string_view) -> Result<std::string> { return path; };
    h.sleep = [](std::chrono::milliseconds) {};
    return h;
}

// The text of the prompt between a heading line and the next empty line.
std::string section(const std::string& prompt, const std::string& heading) {
    // The heading must be a whole line with a newline before it, so a heading on the prompt's
    // first line is not found. "<missing>" makes such a miss show up plainly in the comparison.
    const auto at = prompt.find("\n" + heading + "\n");
    if (at == std::string::npos) return "<missing>";
    // The +2 skips the newline on each side of the heading. For "x\nH\nbody\n\n", `at` is 1,
    // `start` is 1 + 1 + 2 = 4 and the result is "body". When no blank line follows, the rest of
    // the prompt is returned.
    const auto start = at + heading.size() + 2;
    const auto end = prompt.find("\n\n", start);
    return prompt.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// a.txt is staged and b.txt is changed but unstaged. `color.ui always` is set so the absence of
// ESC bytes shows that the run's git output is uncoloured.
TEST(CommitMessage, OnlyStagedChangesWhenAnythingIsStaged) {
    TestRepo repo;
    repo.write("a.txt", "a\n");
    repo.write("b.txt", "b\n");
    repo.commit_all("base");
    repo.write("a.txt", "staged change\n");
    repo.git({"add", "a.txt"});
    repo.write("b.txt", "unstaged change\n");
    repo.git({"config", "color.ui", "always"});

    FakeAgent agent("echo 'feat: a'");
    auto message = run_commit_message_agent(repo.str(), "claude", "Conventional commits", no_proxy(), hooks_for(agent));
    ASSERT_TRUE(message) << message.error().code << " " << message.error().detail.value_or("");
    EXPECT_EQ(*message, "feat: a");
    const std::string prompt = agent.stdin_text();
    EXPECT_EQ(section(prompt, "本次提交范围："), "仅已暂存更改");
    EXPECT_EQ(section(prompt, "当前分支："), "main");
    // Only the staged file appears, in git's short status form with a tab between code and name.
    EXPECT_EQ(section(prompt, "Git Status（仅限本次提交范围）："), "M\ta.txt");
    EXPECT_NE(prompt.find("+staged change"), std::string::npos);
    EXPECT_EQ(prompt.find("unstaged change"), std::string::npos);
    EXPECT_EQ(prompt.find('\x1b'), std::string::npos);
    EXPECT_EQ(section(prompt, "当前选择的风格规则："), "Conventional commits");
    EXPECT_TRUE(prompt.starts_with("你是一个资深 Git 提交信息助手。"));
}

// The only change is an untracked file. The status shows it quoted because of the space, and the
// prompt ending right after the diff heading shows the diff section stays empty for untracked
// content.
TEST(CommitMessage, WithNothingStagedEveryChangeAndUntrackedFile) {
    TestRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    repo.write("new file.txt", "fresh\n");
    repo.git({"config", "color.ui", "always"});
    FakeAgent agent("echo 'chore: add file'");
    auto message = run_commit_message_agent(repo.str(), "claude", "rules", no_proxy(), hooks_for(agent));
    ASSERT_TRUE(message);
    const std::string prompt = agent.stdin_text();
    EXPECT_EQ(section(prompt, "本次提交范围："), "全部未暂存及未跟踪更改");
    EXPECT_EQ(section(prompt, "Git Status（仅限本次提交范围）："), "?? \"new file.txt\"");
    EXPECT_EQ(prompt.find('\x1b'), std::string::npos);
    EXPECT_TRUE(prompt.ends_with("Change Diff：\n"));
}

// Shell syntax and quotes in the changes reach the agent as they are and run nothing.
TEST(CommitMessage, DiffTextIsNeverRun) {
    TestRepo repo;
    repo.write("s.sh", "echo hi\n");
    repo.commit_all("base");
    repo.write("s.sh", "echo $(touch pwned) `touch pwned2` \"q\" 'q'\n");
    FakeAgent agent("echo 'fix: script'");
    ASSERT_TRUE(run_commit_message_agent(repo.str(), "claude", "rules", no_proxy(), hooks_for(agent)));
    EXPECT_NE(agent.stdin_text().find("+echo $(touch pwned) `touch pwned2` \"q\" 'q'"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(repo.path() / "pwned"));
    EXPECT_FALSE(std::filesystem::exists(repo.path() / "pwned2"));
}

// Each case must be refused before any agent starts: a clean repository, whitespace-only rules,
// and a folder that is not a repository. `dirty` makes the second case reach the rules check with
// real changes present. a.txt stays changed afterwards, which the third case does not touch since
// it uses another folder. Details are checked by prefix only.
TEST(CommitMessage, RefusalsStartNoAgent) {
    TestRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    mivora::testing::TempDir not_a_repo;
    struct Case {
        std::string project, rules, detail;
        bool dirty;
    };
    for (const Case& c : std::vector<Case>{{repo.str(), "rules", "当前没有可用于生成提交信息的 Git 变更", false},
                                           {repo.str(), " \n\t", "提交信息风格的生成规则不能为空", true},
                                           {not_a_repo.path().string(), "rules", "打开 Git 仓库失败", false}}) {
        SCOPED_TRACE(c.detail);
        if (c.dirty) repo.write("a.txt", "changed\n");
        FakeAgent agent("echo never");
        auto message = run_commit_message_agent(c.project, "claude", c.rules, no_proxy(), hooks_for(agent));
        ASSERT_FALSE(message);
        EXPECT_EQ(message.error().code, "invalidInput");
        EXPECT_EQ(message.error().attempts, 1u);
        EXPECT_FALSE(message.error().exit_code);
        ASSERT_TRUE(message.error().detail);
        EXPECT_TRUE(message.error().detail->starts_with(c.detail)) << *message.error().detail;
        EXPECT_EQ(agent.runs(), 0);
    }
}

TEST(CommitMessage, InputsAreCutAtTheirLimits) {
    const std::string exact(12000, 'x');
    // Outer whitespace is trimmed before the length check, so exactly 12000 characters pass
    // unchanged. One character more keeps the first 12000 and adds "\n...[truncated]".
    EXPECT_EQ(truncate_for_prompt("  " + exact + "\n", 12000), exact);
    EXPECT_EQ(truncate_for_prompt(exact + "y", 12000), exact + "\n...[truncated]");
    // Characters, not bytes.
    EXPECT_EQ(truncate_for_prompt("äöü", 2), "äö\n...[truncated]");

    // The last input reaches the prompt's diff section; at 12002 characters it keeps its first
    // 12000 plus the marker.
    CommitPromptInputs in{"s", "b", std::string(kScopeAll), "st", "sum", exact + "yz"};
    const std::string prompt = build_commit_message_prompt(in);
    EXPECT_TRUE(prompt.ends_with("Change Diff：\n" + exact + "\n...[truncated]"));
    // The inputs are single-line, so the 27 newlines are the template's 26 plus the one inside the
    // truncation marker.
    EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 26 + 1);
}

TEST(CommitMessage, TheCommandRejectsWithAnErrorObject) {
    mivora::testing::TempDir data;
    auto database = open_database(data.path() / "data");
    ASSERT_TRUE(database) << database.error();
    auto app = mivora::testing::make_test_app();
    ASSERT_NE(app, nullptr);
    // The command reads the database from the app's managed state, so it is managed before any
    // dispatch.
    app->state().manage(*database);
    ipc::CommandTable table;
    register_commit_message_commands(table);
    TestRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("base");

    // Dispatches one invocation through the command table and waits up to 60 s for the answer
    // recorded by the probe.
    auto call = [&](json payload) {
        mivora::testing::AnswerProbe probe;
        auto inv = mivora::testing::make_invocation(app.get(), "git_generate_commit_message", std::move(payload), probe,
                                                    app->get_window("main"));
        EXPECT_TRUE(table.dispatch(inv, TaskRuntime::shared()));
        return probe.wait(std::chrono::seconds(60));
    };
    auto clean = call({{"projectPath", repo.str()}, {"agentId", "claude"}, {"profileInstructions", "rules"}});
    ASSERT_FALSE(clean.ok);
    // A refusal reaches the caller as the error object in its JSON form.
    EXPECT_EQ(clean.body,
              R"({"code":"invalidInput","detail":"当前没有可用于生成提交信息的 Git 变更","exitCode":null,"attempts":1})");
    auto missing = call({{"projectPath", repo.str()}, {"agentId", "claude"}});
    ASSERT_FALSE(missing.ok);
    // A payload without profileInstructions fails before the run and answers with a plain JSON
    // string instead of an error object.
    EXPECT_TRUE(json::parse(missing.body).is_string());
}

}  // namespace
}  // namespace mivora
