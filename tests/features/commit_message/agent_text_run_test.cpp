// The agent text run against fake agent programs: the command line and the prompt each agent
// gets, codex's event stream, the failure kinds and which of them are retried (on a clock that the
// test moves), the output cap, the budget, and no process left behind.
#include "features/commit_message/agent_text_run.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fake_agent.hpp"
#include "support/process_gone.hpp"

namespace mivora {
namespace {

using testing::FakeAgent;
using namespace std::chrono;

// Builds the proxy value that every test here passes to the run: its first two fields are
// "disabled" and its other fields are empty.
ResolvedNetworkProxy no_proxy() { return ResolvedNetworkProxy{"disabled", "disabled", std::nullopt, std::nullopt, "", std::nullopt}; }

// A clock that only moves when the run sleeps; the sleeps are recorded.
struct TestClock {
    // `base` is fixed when the clock is made. Time read through `now` is `base` plus `offset`, so
    // it moves only by the sum of the recorded sleeps and never by real time.
    steady_clock::time_point base = steady_clock::now();
    milliseconds offset{0};
    // The sleeps are kept in order so a test can compare the whole back-off schedule, for example
    // {1 s, 2 s} for a run that tried three times.
    std::vector<milliseconds> sleeps;
    // The hooks resolve any agent id to the fake script's path and read time from this clock. The
    // lambdas capture `this`, so the TestClock must outlive every run that uses these hooks. The
    // budget defaults to 90 s.
    AgentTextRunHooks hooks(const FakeAgent& agent, milliseconds budget = seconds(90)) {
        AgentTextRunHooks h;
        const std::string path = agent.path();
        h.resolve = [path](std::string_view) -> Result<std::string> { return path; };
        h.now = [this] { return base + offset; };
        h.sleep = [this](milliseconds d) {
            sleeps.push_back(d);
            // Advancing `offset` by the slept amount lets the run's budget check see time pass
            // without the test waiting.
            offset += d;
        };
        h.budget = budget;
        return h;
    }
};

// Same resolver as TestClock::hooks, but `now` and `sleep` keep their defaults. The tests that
// must really wait on a hanging or killed process use it.
AgentTextRunHooks real_clock(const FakeAgent& agent, milliseconds budget = seconds(90)) {
    AgentTextRunHooks h;
    const std::string path = agent.path();
    h.resolve = [path](std::string_view) -> Result<std::string> { return path; };
    h.budget = budget;
    return h;
}

// Polls up to 300 times, 100 ms apart (about 30 s in all), until the file ends in a newline. The
// script writes its pid with echo, so a newline marks a complete write. Returns 0 if the pid never
// appears, which the callers' ASSERT_GT then rejects.
pid_t read_pid(const std::filesystem::path& file) {
    for (int i = 0; i < 300; ++i) {
        const std::string text = git::testing::read_file(file);
        if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
        std::this_thread::sleep_for(milliseconds(100));
    }
    return 0;
}

// Gives the process the same 30 s window to disappear, so an end that lands shortly after the run
// returns still counts.
bool gone_soon(pid_t pid) {
    for (int i = 0; i < 300; ++i) {
        if (mivora::testing::process_gone(pid)) return true;
        std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
}

// The prompt holds command substitutions, backticks, both quote kinds and a `rm`. The checks show
// it arrives on standard input byte for byte and creates no file in the project or in the agent's
// folder. The fake's answer starts with CRLF, is wrapped in quotes and has four blank lines; the
// expected result shows those stripped and the gap reduced to one empty line.
TEST(AgentTextRun, ThePromptArrivesVerbatimOnStandardInputAndRunsNothing) {
    FakeAgent agent("printf '\\r\\n\"Fix: parser keeps quotes\"\\r\\n\\n\\n\\n- detail one\\n'");
    mivora::testing::TempDir project;
    const std::string prompt = "diff:\n+ echo $(touch pwned) `touch pwned2` 'single' \"double\" \\ ; rm -rf x\n";
    TestClock clock;
    auto answer = run_agent_text("claude", prompt, project.path().string(), no_proxy(), clock.hooks(agent));
    ASSERT_TRUE(answer) << answer.error().code;
    EXPECT_EQ(*answer, "Fix: parser keeps quotes\n\n- detail one");
    EXPECT_EQ(agent.stdin_text(), prompt);
    // The prompt is not part of claude's arguments, and `--tools` is given an empty string as its
    // value.
    EXPECT_EQ(agent.argv(), (std::vector<std::string>{"-p", "--output-format", "text", "--max-turns", "8", "--tools", "",
                                                      "--strict-mcp-config"}));
    // Compared against the canonical project path, since the run's working folder is recorded by
    // the script's `pwd`.
    EXPECT_EQ(agent.cwd(), std::filesystem::canonical(project.path()).string());
    EXPECT_FALSE(std::filesystem::exists(project.path() / "pwned"));
    EXPECT_FALSE(std::filesystem::exists(project.path() / "pwned2"));
    EXPECT_FALSE(std::filesystem::exists(agent.root() / "pwned"));
}

TEST(AgentTextRun, CommandLinesPerAgent) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
        {"codex", {"exec", "--disable", "apps", "--disable", "plugins", "--disable", "hooks", "--sandbox", "read-only",
                   "--ephemeral", "--color", "never", "--json", "-"}},
        {"qoder", {"-p", "--input-format", "text", "--output-format", "text", "--permission-mode", "dont_ask", "--tools",
                   "", "--no-session-persistence"}},
        {"pi", {"-p", "--no-tools", "--no-extensions", "--no-skills", "--no-prompt-templates", "--no-context-files",
                "--no-session", "--no-approve"}},
    };
    // agent_text_command only builds the command and starts nothing. For each listed agent the "p"
    // prompt is absent from the arguments and travels on standard input instead.
    for (const auto& [id, args] : rows) {
        auto command = agent_text_command(id, "p");
        ASSERT_TRUE(command) << id;
        EXPECT_EQ(command->args, args) << id;
        EXPECT_TRUE(command->prompt_on_stdin) << id;
    }
    // Agents whose tools cannot be switched off, and unknown ids, start nothing.
    for (const std::string id : {"opencode", "antigravity", "gemini", ""}) {
        FakeAgent agent("echo answer");
        TestClock clock;
        auto answer = run_agent_text(id, "p", agent.root().string(), no_proxy(), clock.hooks(agent));
        ASSERT_FALSE(answer) << id;
        EXPECT_EQ(answer.error().code, "invalidInput") << id;
        // The refusal still counts as one attempt. runs() stays 0 because the script's first act
        // would have appended to its runs file.
        EXPECT_EQ(answer.error().attempts, 1u);
        EXPECT_EQ(agent.runs(), 0) << id;
    }
    // The detail for an unsupported agent ends with the id it was given.
    EXPECT_EQ(agent_text_command("gemini", "p").error().detail, "不支持的智能体: gemini");
}

// The stream has two turns and a non-JSON line, which is skipped without failing the run. In the
// second turn the "commentary"-phase message is passed over, and the later agent_message is used
// with its surrounding spaces trimmed.
TEST(AgentTextRun, CodexEventsGiveTheLastCompletedTurnsMessage) {
    FakeAgent agent(R"(cat <<'EOF'
{"type":"turn.started"}
{"type":"item.completed","item":{"type":"agent_message","text":"first turn"}}
{"type":"turn.completed"}
not json at all
{"type":"turn.started"}
{"type":"item.completed","item":{"type":"agent_message","phase":"commentary","text":"thinking aloud"}}
{"type":"item.completed","item":{"type":"agent_message","text":"  feat: final answer  "}}
{"type":"turn.completed"}
EOF)");
    TestClock clock;
    auto answer = run_agent_text("codex", "prompt", agent.root().string(), no_proxy(), clock.hooks(agent));
    ASSERT_TRUE(answer) << answer.error().code;
    EXPECT_EQ(*answer, "feat: final answer");
    EXPECT_EQ(agent.stdin_text(), "prompt");

    // A non-empty message followed by a blank one and then turn.failed leaves no final message and
    // no completed turn, and the failure's message is kept as the error.
    const CodexEvents cleared = parse_codex_events(
        "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"x\"}}\n"
        "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"  \"}}\n"
        "{\"type\":\"turn.failed\",\"error\":{\"message\":\"boom\"}}\n");
    EXPECT_FALSE(cleared.final_message);
    EXPECT_FALSE(cleared.completed);
    EXPECT_EQ(cleared.error_message, "boom");
}

// Each case gives the agent, the script body, the expected code and exit code, and the attempts
// and sleeps expected. Matching on stderr ignores case ("Rate Limit Reached", "USAGE LIMIT"). Only
// rateLimited, network and capacity are retried, three attempts at most with 1 s then 2 s between
// them. A rate-limit message on exit 0 still yields emptyOutput. The pi answer cleans down to
// nothing and carries no exit code. A codex turn.failed with a capacity message is retried even
// though the process exits 0.
TEST(AgentTextRun, FailuresAreClassifiedAndOnlyTransientOnesRetried) {
    struct Case {
        std::string agent, body, code;
        std::optional<std::int64_t> exit_code;
        std::uint32_t attempts;
        std::vector<milliseconds> sleeps;
    };
    // The back-off taken before the second and before the third attempt.
    const std::vector<milliseconds> both = {seconds(1), seconds(2)};
    const std::vector<Case> cases = {
        {"claude", "echo 'Error: Authentication Failed, please log in' >&2; exit 1", "authentication", 1, 1, {}},
        {"claude", "echo 'USAGE LIMIT reached for today' >&2; exit 2", "quota", 2, 1, {}},
        {"claude", "echo 'Rate Limit Reached' >&2; exit 1", "rateLimited", 1, 3, both},
        {"claude", "echo 'error: Connection refused (os error 111)' >&2; exit 1", "network", 1, 3, both},
        {"claude", "echo 'server_is_overloaded' >&2; exit 3", "capacity", 3, 3, both},
        {"claude", "echo 'segfault somewhere' >&2; exit 139", "processFailed", 139, 1, {}},
        {"claude", "exit 4", "processFailed", 4, 1, {}},
        {"claude", "echo 'rate limit reached' >&2; exit 0", "emptyOutput", 0, 1, {}},
        {"pi", "printf '\"\"\\n```\\n'", "emptyOutput", std::nullopt, 1, {}},
        {"codex",
         "echo '{\"type\":\"turn.started\"}'; echo '{\"type\":\"turn.failed\",\"error\":{\"message\":\"selected model is at capacity\"}}'",
         "capacity", 0, 3, both},
        {"codex", "echo '{\"type\":\"turn.started\"}'; echo '{\"type\":\"turn.completed\"}'", "emptyOutput", 0, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.agent + ": " + c.body);
        FakeAgent agent(c.body);
        TestClock clock;
        auto answer = run_agent_text(c.agent, "p", agent.root().string(), no_proxy(), clock.hooks(agent));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code, c.code);
        EXPECT_EQ(answer.error().exit_code, c.exit_code);
        EXPECT_EQ(answer.error().attempts, c.attempts);
        EXPECT_EQ(clock.sleeps, c.sleeps);
        // Each attempt starts the script once, so the run count equals the attempt count.
        EXPECT_EQ(agent.runs(), static_cast<int>(c.attempts));
    }
}

// With a 2500 ms budget and fake time that moves only on sleeps, the first 1 s back-off fits; the
// next 2 s back-off would overrun, so the run ends after two attempts.
TEST(AgentTextRun, NoRetryWhenTheBackOffDoesNotFitTheBudget) {
    FakeAgent agent("echo 'error sending request' >&2; exit 1");
    TestClock clock;
    auto answer = run_agent_text("claude", "p", agent.root().string(), no_proxy(), clock.hooks(agent, milliseconds(2500)));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "network");
    EXPECT_EQ(answer.error().attempts, 2u);  // 1.5 s left after the first back-off: no 2 s sleep
    EXPECT_EQ(clock.sleeps, (std::vector<milliseconds>{seconds(1)}));
    // The detail is the tool's stderr text without its trailing newline.
    EXPECT_EQ(answer.error().detail, "error sending request");
}

TEST(AgentTextRun, OutputBeyondTheCapIsAFailureAndTheToolIsEnded) {
    // The script records its own pid in the project folder, the run's working folder. It then
    // writes 5242880 bytes of 'a' and sleeps, so only the run can end it.
    FakeAgent agent("echo $$ > \"$PWD/pid\"; head -c 5242880 /dev/zero | tr '\\0' a; sleep 120");
    mivora::testing::TempDir project;
    auto answer = run_agent_text("claude", "p", project.path().string(), no_proxy(), real_clock(agent));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "outputLimit");
    // The run gives up while the tool is still alive, so there is no exit code to report.
    EXPECT_FALSE(answer.error().exit_code);
    const pid_t pid = read_pid(project.path() / "pid");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(gone_soon(pid));
}

TEST(AgentTextRun, AHangingToolTimesOutAndIsEnded) {
    // `exec` makes the recorded pid the sleep itself. The 2 s budget on the real clock runs out
    // while the tool still holds its output open.
    FakeAgent agent("echo $$ > \"$PWD/pid\"; echo 'partial output'; exec sleep 120");
    mivora::testing::TempDir project;
    const auto started = steady_clock::now();
    auto answer = run_agent_text("claude", "p", project.path().string(), no_proxy(), real_clock(agent, seconds(2)));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "timeout");
    EXPECT_EQ(answer.error().attempts, 1u);
    // The limit shows the run did not wait for the 120 s sleep.
    EXPECT_LT(steady_clock::now() - started, seconds(60));
    const pid_t pid = read_pid(project.path() / "pid");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(gone_soon(pid));
}

// The tool answers and exits, leaving a child that holds its output open: the run ends with the
// answer at once and the child goes with it.
TEST(AgentTextRun, AChildThatOutlivesTheToolIsEndedWithIt) {
    // The background sleep inherits the tool's standard output, so waiting for end of output would
    // take 120 s. `$!` records that child's pid, so the check is that the child, not just the
    // tool, is gone.
    FakeAgent agent("sleep 120 & echo $! > \"$PWD/pid\"; echo 'feat: answer'; exit 0");
    mivora::testing::TempDir project;
    const auto started = steady_clock::now();
    auto answer = run_agent_text("claude", "p", project.path().string(), no_proxy(), real_clock(agent));
    ASSERT_TRUE(answer) << answer.error().code;
    EXPECT_EQ(*answer, "feat: answer");
    EXPECT_LT(steady_clock::now() - started, seconds(60));
    const pid_t pid = read_pid(project.path() / "pid");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(gone_soon(pid));
}

TEST(AgentTextRun, AMissingToolIsUnavailable) {
    AgentTextRunHooks hooks;
    // With no other hooks set, a resolver failure alone decides the result: code unavailable, the
    // resolver's message as detail, no exit code and one attempt.
    hooks.resolve = [](std::string_view) -> Result<std::string> { return fail("未找到 Claude Code，请在设置中重新检查安装状态"); };
    auto answer = run_agent_text("claude", "p", "/", no_proxy(), hooks);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), (AgentTextRunError{"unavailable", "未找到 Claude Code，请在设置中重新检查安装状态", std::nullopt, 1}));
    // The JSON form uses camelCase keys, and a missing exit code is written as null.
    EXPECT_EQ(write_json_of(answer.error()).dump(),
              R"({"code":"unavailable","detail":"未找到 Claude Code，请在设置中重新检查安装状态","exitCode":null,"attempts":1})");
}

TEST(AgentTextRun, CleaningTheAnswer) {
    // Fences are stripped but an info word stays as the first line ("text"). Wrapping quotes and
    // backticks are peeled one layer after another ('`x`' gives x). Three or more line breaks
    // become one empty line. CR characters and each line's outer spaces are removed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"```\nfeat: x\n```", "feat: x"},
        {"\"fix: quoted\"", "fix: quoted"},
        {"a\n\n\n\nb", "a\n\nb"},
        {"\n\n  title  \r\n\r\n  body  \n\n", "title\n\nbody"},
        {"'`x`'", "x"},
        {"```text\nfeat: y\n```", "text\nfeat: y"},
    };
    for (const auto& [raw, cleaned] : cases) {
        auto out = clean_agent_text(raw);
        ASSERT_TRUE(out) << raw;
        EXPECT_EQ(*out, cleaned) << raw;
    }
    // Any input that cleans down to nothing yields emptyOutput instead of an empty string.
    for (const std::string empty : {"", "  ", "\"\"", "```\n```"}) {
        auto out = clean_agent_text(empty);
        ASSERT_FALSE(out) << empty;
        EXPECT_EQ(out.error().code, "emptyOutput");
    }
}

}  // namespace
}  // namespace mivora
