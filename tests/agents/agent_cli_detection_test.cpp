// The agents' programs as the settings see them: the Claude checks and the detection of the six
// programs, against fake programs on a temporary PATH.
#include "agents/agent_cli_detection.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agents/agent_cli_commands.hpp"
#include "agents/fake_programs.hpp"
#include "core/time.hpp"
#include "support/invocation.hpp"
#include "support/process_gone.hpp"
#include "support/scoped_env.hpp"
#include "support/test_app.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::process_gone;

// The scripts find the system's tools on their own PATH; ours holds only the fakes.
constexpr std::string_view kToolPath = "PATH=/usr/bin:/bin\n";

// Reads the pid a script wrote. A missing or unreadable file leaves 0 and gives false at once;
// otherwise it polls every 5 ms for up to 5 s until the process is gone.
bool gone_soon(const fs::path& pid_file) {
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    if (pid <= 1) return false;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!process_gone(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return process_gone(pid);
}

// `path_` is declared after `programs_` because its initializer calls programs_.bin(). During each
// test PATH holds only the fake programs.
class AgentCliDetectionTest : public ::testing::Test {
protected:
    // Prefixes kToolPath so the script body can still call head, tr and sleep while the test's
    // PATH holds only the fakes.
    fs::path program(const std::string& name, const std::string& body) {
        return programs_.script(name, std::string(kToolPath) + body);
    }
    // The script starts a background sleep, writes its pid to <root>/<name>.pid and waits. It
    // never ends on its own, and gone_soon can later check that the sleep was killed along with
    // it.
    std::string hanging_body(const std::string& name) {
        return "sleep 1000 &\necho $! > '" + (programs_.root() / (name + ".pid")).string() + "'\nwait\n";
    }

    testing::FakePrograms programs_;
    testing::ScopedEnv path_{"PATH", programs_.bin().string()};
};

TEST_F(AgentCliDetectionTest, ProbesTheSixProgramsWithinTheirLimits) {
    // Only the first line of output becomes the version.
    program("claude", "echo '2.0.1 (Claude Code)'; echo 'second line'\n");
    // A failing exit with text on standard error gives an installed program with no version and
    // that text as the error.
    program("codex", "echo 'codex: unknown flag' >&2; exit 1\n");
    // Output only on standard error, trimmed, still becomes the version.
    program("agy", "echo '  agy 1.4.0  ' >&2\n");
    program("opencode", hanging_body("opencode"));
    // 6 MiB of 'y' after the version line: the probe still ends and keeps the first line.
    program("qoderclicn", "echo 'qoder 0.9.1'; head -c 6291456 /dev/zero | tr '\\0' y\n");
    // No "pi".

    const auto before = static_cast<std::uint64_t>(now_unix_ms());
    const auto started = std::chrono::steady_clock::now();
    const auto found = inspect_agent_clis_blocking();
    const auto took = std::chrono::steady_clock::now() - started;
    // At least 5 s, because the hanging opencode probe runs out its 5 second limit. The 60 s bound
    // shows the other probes are not each held that long.
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 60s);

    // Six entries come back in a fixed order, and "pi" is included although no such program
    // exists. Ids can differ from the program names, since "agy" reports as "antigravity" and
    // "qoderclicn" as "qoder".
    ASSERT_EQ(found.size(), 6u);
    std::vector<std::string> ids;
    for (const auto& info : found) {
        ids.push_back(info.id);
        // Every entry shares one checked_at taken for the whole pass.
        EXPECT_EQ(info.checked_at, found[0].checked_at);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "antigravity", "opencode", "qoder", "pi"}));
    EXPECT_GE(found[0].checked_at, before);

    // Comparing the dumped text checks the camelCase keys, their order and explicit nulls, with
    // checkedAt taken from the result.
    EXPECT_EQ(JsonCodec<AgentCliInfo>::write(found[0]).dump(),
              fmt::format(R"x({{"id":"claude","name":"Claude Code","command":"claude","installed":true,)x"
                          R"x("version":"2.0.1 (Claude Code)","executablePath":"{}","checkedAt":{},"error":null}})x",
                          (programs_.bin() / "claude").string(), found[0].checked_at));
    EXPECT_EQ(found[1].version, std::nullopt);
    EXPECT_TRUE(found[1].installed);
    EXPECT_EQ(found[1].error, "codex: unknown flag");
    EXPECT_EQ(found[2].version, "agy 1.4.0");  // read from standard error
    EXPECT_EQ(found[2].error, std::nullopt);
    EXPECT_TRUE(found[3].installed);
    EXPECT_EQ(found[3].executable_path, (programs_.bin() / "opencode").string());
    EXPECT_EQ(found[3].error, "Failed to run version command: Process timed out after 5 seconds");
    EXPECT_TRUE(gone_soon(programs_.root() / "opencode.pid")) << "the hanging probe's child still runs";
    EXPECT_EQ(found[4].version, "qoder 0.9.1");
    // An absent program is reported as not installed, with a null version, path and error.
    EXPECT_EQ(JsonCodec<AgentCliInfo>::write(found[5]).dump(),
              fmt::format(R"({{"id":"pi","name":"Pi","command":"pi","installed":false,"version":null,)"
                          R"("executablePath":null,"checkedAt":{},"error":null}})",
                          found[0].checked_at));
}

TEST_F(AgentCliDetectionTest, GarbageSilenceAndFilesThatCannotRun) {
    program("claude", "printf '\\377\\376garbage\\n'\n");
    program("codex", "exit 1\n");
    // This file is written directly rather than through program(), so it has no execute permission
    // and is reported as not installed with no path.
    std::ofstream(programs_.bin() / "agy") << "#!/bin/sh\necho 1.0\n";  // not executable
    program("opencode", "echo '   '\n");
    program("qoderclicn", "echo 'warn: only here' >&2\n");
    program("pi", "echo 'pi: bad flag'; exit 2\n");

    // Through the command, as the interface calls it.
    ipc::CommandTable table;
    register_agent_cli_commands(table);
    auto app = testing::make_test_app();
    testing::AnswerProbe probe;
    auto inv = testing::make_invocation(app.get(), "inspect_agent_clis", json::object(), probe);
    ASSERT_TRUE(table.dispatch(inv, TaskRuntime::shared()));
    auto answer = probe.wait(20s);
    ASSERT_TRUE(answer.ok) << answer.body;
    const json found = json::parse(answer.body);
    ASSERT_EQ(found.size(), 6u);
    // The bytes printf writes for \377 and \376 are invalid UTF-8, and each becomes U+FFFD in the
    // version.
    EXPECT_EQ(found[0]["version"], "\uFFFD\uFFFDgarbage");
    // Exit 1 with no output at all gives a fixed error and no version.
    EXPECT_EQ(found[1]["error"], "The version command returned no output");
    EXPECT_EQ(found[1]["version"], nullptr);
    EXPECT_EQ(found[2]["installed"], false);
    EXPECT_EQ(found[2]["executablePath"], nullptr);
    // Output of only spaces counts as no output, even on a successful exit.
    EXPECT_EQ(found[3]["error"], "The version command returned no output");
    EXPECT_EQ(found[4]["version"], "warn: only here");
    // A failed exit with text only on standard output uses that text as the error, and the program
    // still counts as installed.
    EXPECT_EQ(found[5]["error"], "pi: bad flag");
    EXPECT_EQ(found[5]["installed"], true);
}

TEST(LoginShellCommand, TheUsersShellElseBash) {
    struct Case {
        std::string shell;
        std::string program;
    };
    // A relative name, a missing file, a file that cannot be run and an empty value all fall back
    // to "bash". The whole command line is passed as the single argument after -lc.
    for (const Case& c : {Case{"/bin/sh", "/bin/sh"}, Case{"sh", "bash"}, Case{"/nonexistent/zsh", "bash"},
                          Case{"/etc/passwd", "bash"}, Case{"", "bash"}}) {
        testing::ScopedEnv shell("SHELL", c.shell);
        EXPECT_EQ(login_shell_command("claude --version"), (CliCommand{c.program, {"-lc", "claude --version"}}))
            << c.shell;
    }
}

class ClaudeChecksTest : public AgentCliDetectionTest {
protected:
    // The login shell reads .profile from HOME and may reset PATH there. The profile therefore
    // puts the fakes first again, followed by the system tools.
    ClaudeChecksTest() {
        // A login shell takes its PATH from the profile files, which may reset it.
        std::ofstream(home_.path() / ".profile") << "PATH=\"" << programs_.bin().string() << ":/usr/bin:/bin\"\nexport PATH\n";
    }
    testing::TempDir home_;
    testing::ScopedEnv home_env_{"HOME", home_.path().string()};
    // The system's profile runs tools of its own before ours resets PATH.
    testing::ScopedEnv shell_path_{"PATH", programs_.bin().string() + ":/usr/bin:/bin"};
    // An absolute path to an existing shell, so per the previous test it is used instead of bash.
    testing::ScopedEnv shell_{"SHELL", "/bin/sh"};
};

TEST_F(ClaudeChecksTest, ReadinessRunsClaudeThroughTheLoginShell) {
    const std::string not_ready(kClaudeNotReady);
    struct Case {
        std::string name;
        std::string body;
        std::optional<std::string> error;
    };
    // Each error is kClaudeNotReady, " 详情: " and a detail. The detail is trimmed standard error
    // first, else trimmed standard output, else a fixed text naming the command.
    const std::vector<Case> cases = {
        {"ready", "echo '2.0.1 (Claude Code)'\n", std::nullopt},
        {"stdout only, exit 1", "echo '  not logged in  '; exit 1\n", not_ready + " 详情: not logged in"},
        {"nothing, exit 1", "exit 1\n", not_ready + " 详情: shell 中执行 `claude --version` 失败"},
        {"stderr first", "echo out; echo 'bad node' >&2; exit 2\n", not_ready + " 详情: bad node"},
    };
    for (const auto& c : cases) {
        program("claude", c.body);
        auto ready = check_claude_ready();
        EXPECT_EQ(ready ? std::nullopt : std::optional(ready.error()), c.error) << c.name;
    }

    // With the fake removed, the shell's own message becomes the detail. Only its prefix and "not
    // found" are checked, since the wording depends on the shell.
    fs::remove(programs_.bin() / "claude");
    auto missing = check_claude_ready();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with(not_ready + " 详情: ")) << missing.error();
    EXPECT_NE(missing.error().find("not found"), std::string::npos) << missing.error();

    program("claude", hanging_body("claude"));
    const auto started = std::chrono::steady_clock::now();
    // A 1 s limit must cut the hang well under 5 s, give a detail stating the limit in seconds,
    // and leave the background sleep gone.
    auto hung = check_claude_ready(1s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error(), not_ready + " 详情: `claude --version` 在 1 秒内没有结束");
    EXPECT_TRUE(gone_soon(programs_.root() / "claude.pid"));

    // With no usable SHELL and no bash on PATH, no shell can start. The error then carries a
    // different prefix and the system's error text.
    testing::ScopedEnv no_shell("SHELL", "/nonexistent/shell");
    testing::ScopedEnv no_bash("PATH", "/nonexistent");
    auto unstartable = check_claude_ready();
    ASSERT_FALSE(unstartable);
    EXPECT_EQ(unstartable.error(), "无法启动命令检查 Claude 环境: No such file or directory (os error 2)");
}

TEST_F(ClaudeChecksTest, CliInfoReportsPathVersionAndWhyNot) {
    const std::string claude = (programs_.bin() / "claude").string();
    struct Case {
        std::string name;
        std::string body;
        std::optional<std::string> version;
        std::optional<std::string> error;
    };
    // Success keeps every line trimmed and joins them with newlines. Failure reports standard
    // error, else standard output, else a fixed text. A success with blank standard output is an
    // error even when the version went to standard error.
    const std::vector<Case> cases = {
        {"two lines", "echo ' 2.0.1 (Claude Code)'; echo 'build 7 '\n", "2.0.1 (Claude Code)\nbuild 7", std::nullopt},
        {"stderr on failure", "echo out; echo ' boom ' >&2; exit 1\n", std::nullopt, "boom"},
        {"stdout on failure", "echo ' only out '; exit 3\n", std::nullopt, "only out"},
        {"silent failure", "exit 1\n", std::nullopt, "claude --version 执行失败"},
        {"silent success", "echo '  '\n", std::nullopt, "Claude 版本输出为空"},
        {"version on stderr only", "echo 2.0.1 >&2\n", std::nullopt, "Claude 版本输出为空"},
    };
    for (const auto& c : cases) {
        program("claude", c.body);
        const auto before = static_cast<std::uint64_t>(now_unix_ms());
        const ClaudeCliInfo info = get_claude_cli_info();
        EXPECT_EQ(info.available, c.version.has_value()) << c.name;
        EXPECT_EQ(info.version, c.version) << c.name;
        EXPECT_EQ(info.error, c.error) << c.name;
        // The executable path is reported in every case, including failed runs, because the file
        // itself was found.
        EXPECT_EQ(info.executable_path, claude) << c.name;
        EXPECT_GE(info.checked_at, before) << c.name;
    }

    program("claude", hanging_body("claude"));
    const ClaudeCliInfo hung = get_claude_cli_info(1s);
    EXPECT_EQ(hung.error, "无法读取 Claude 版本: `claude --version` 在 1 秒内没有结束");
    EXPECT_FALSE(hung.available);
    EXPECT_TRUE(gone_soon(programs_.root() / "claude.pid"));

    // Without the execute bit the file counts as absent: the path is null and the error is the
    // install hint.
    fs::permissions(claude, fs::perms::owner_read | fs::perms::owner_write);  // no longer executable
    ClaudeCliInfo missing = get_claude_cli_info();
    // checked_at is fixed to 7 so the whole JSON can be compared exactly.
    missing.checked_at = 7;
    EXPECT_EQ(JsonCodec<ClaudeCliInfo>::write(missing),
              (json{{"available", false}, {"version", nullptr}, {"executablePath", nullptr}, {"checkedAt", 7},
                    {"error", "未检测到全局 Claude Code。请先确保终端可以直接执行 claude。"}}));
    // Position 1, right after the opening brace, shows "available" is the first key written.
    EXPECT_EQ(JsonCodec<ClaudeCliInfo>::write(missing).dump().find("\"available\""), 1u);
}

}  // namespace
}  // namespace mivora
