/*
 * Tests the agent program table, lookup by id, resolving ids to executables on PATH, and running,
 * timing out and killing child processes. The fixture writes shell scripts into a temporary bin
 * folder and puts it on PATH behind a relative folder, then restores the old PATH in TearDown. The
 * resolve and run tests depend on that setup; the table tests need none. Run tests pass
 * resolve_agent_cli results through cli_command_for_path into run_process_with_timeout, and the
 * last test spawns a child through platform::spawn_process to check kill_process_tree and
 * wait_for_exit_briefly.
 */
#include "commands/agent_runner/agent_cli.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A pid counts as gone when its stat text is empty (no such process) or when it is a zombie. The
// state letter sits two characters after the last ')', because the parenthesised command name may
// itself hold ')'. For "12 (a) b) Z 1", rfind finds the ')' before " Z", so text[close + 2] is
// 'Z'.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.empty()) return true;
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Fake agent programs in a temporary folder that is put on PATH for the test (after a relative entry
// that also holds them, which must be ignored).
class AgentCliTest : public ::testing::Test {
protected:
    // PATH is saved, or its absence noted, so TearDown can restore it exactly. The system folders
    // stay on the new PATH so commands the scripts call, such as sleep, still resolve.
    void SetUp() override {
        const char* old = std::getenv("PATH");
        old_path_ = old ? std::optional<std::string>(old) : std::nullopt;
        bin_ = dir_.path() / "bin";
        fs::create_directories(bin_);
        fs::create_directories(dir_.path() / "cwd-bin");
        // The path is relative to the current folder, so a lookup that accepted relative PATH
        // entries would find the planted script there first.
        auto relative = fs::relative(dir_.path() / "cwd-bin", fs::current_path()).string();
        ::setenv("PATH", (relative + ":" + bin_.string() + ":/usr/bin:/bin").c_str(), 1);
        script("claude", "echo 'claude: not logged in' >&2; exit 2\n");
        script("codex", "if [ \"$1\" = --version ]; then echo 'codex-cli 0.42.0'; fi\n");
        script("qoderclicn", "echo qoder\n");
        // Written without setting permissions, so this file is present but not executable and
        // resolution must skip it.
        std::ofstream(bin_ / "pi") << "#!/bin/sh\necho pi\n";  // not executable
        std::ofstream(dir_.path() / "cwd-bin" / "opencode") << "#!/bin/sh\necho planted\n";
        fs::permissions(dir_.path() / "cwd-bin" / "opencode", fs::perms::owner_all);
    }
    // Unsets PATH when it was unset before SetUp, so no test leaks the fake folders into the next.
    void TearDown() override {
        if (old_path_) {
            ::setenv("PATH", old_path_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }
    fs::path script(const std::string& name, const std::string& body) {
        auto path = bin_ / name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        return path;
    }

    testing::TempDir dir_;
    fs::path bin_;
    std::optional<std::string> old_path_;
};

// The list has a fixed size and order, and each probe uses the single argument --version. Looking
// a row up by id must return the address of that same row in the list.
TEST(AgentCliTableTest, HoldsTheSixProgramsInTableOrder) {
    struct Row {
        std::string_view id, display_name, executable;
    };
    const Row expected[] = {
        {"claude", "Claude Code", "claude"}, {"codex", "Codex", "codex"},
        {"antigravity", "Antigravity CLI", "agy"}, {"opencode", "OpenCode", "opencode"},
        {"qoder", "Qoder CLI", "qoderclicn"}, {"pi", "Pi", "pi"},
    };
    auto rows = agent_cli_descriptors();
    ASSERT_EQ(rows.size(), std::size(expected));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].id, expected[i].id);
        EXPECT_EQ(rows[i].display_name, expected[i].display_name);
        EXPECT_EQ(rows[i].executable, expected[i].executable);
        ASSERT_EQ(rows[i].version_args.size(), 1u);
        EXPECT_EQ(rows[i].version_args[0], "--version");
        EXPECT_EQ(agent_cli_descriptor(expected[i].id), &rows[i]);
    }
}

// Ids match byte for byte. Case changes, a trailing space, the empty string and executable names
// that differ from their id are all unknown, and the lookup is null exactly then.
TEST(AgentCliTableTest, KnowsAgentIdsExactly) {
    struct Case {
        std::string_view id;
        bool known;
    };
    const Case cases[] = {
        {"claude", true}, {"codex", true}, {"qoder", true}, {"antigravity", true}, {"opencode", true},
        {"pi", true}, {"Codex", false}, {"CLAUDE", false}, {"powershell", false}, {"cmd", false},
        {"generic-cli", false}, {"", false}, {"claude ", false}, {"qoderclicn", false}, {"agy", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_known_agent_id(c.id), c.known) << c.id;
        EXPECT_EQ(agent_cli_descriptor(c.id) != nullptr, c.known) << c.id;
    }
}

// Known ids resolve to absolute paths in bin_, even where the executable has another name. Unknown
// ids get a message holding the id as given, and known ids without a usable executable get one
// naming the display name.
TEST_F(AgentCliTest, ResolvesInstalledProgramsAndWordsTheFailures) {
    struct Case {
        std::string_view id;
        Result<std::string> expected;
    };
    const Case cases[] = {
        {"claude", (bin_ / "claude").string()},
        {"codex", (bin_ / "codex").string()},
        {"qoder", (bin_ / "qoderclicn").string()},
        {"Codex", fail("不支持的智能体: Codex")},
        {"powershell", fail("不支持的智能体: powershell")},
        // Only in a folder that PATH names relatively: not found.
        {"opencode", fail("未找到 OpenCode，请在设置中重新检查安装状态")},
        // Present but not executable.
        {"pi", fail("未找到 Pi，请在设置中重新检查安装状态")},
        {"antigravity", fail("未找到 Antigravity CLI，请在设置中重新检查安装状态")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_agent_cli(c.id), c.expected) << c.id;
    }
}

// A non-zero exit still yields a value holding the code and both output streams; judging the code
// is up to the caller.
TEST_F(AgentCliTest, RunsVersionProbesAndLeavesTheExitCodeToTheCaller) {
    auto codex = resolve_agent_cli("codex");
    ASSERT_TRUE(codex);
    CliCommand command = cli_command_for_path(*codex);
    command.args.emplace_back("--version");
    auto out = run_process_with_timeout(command, 5);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, 0u);
    EXPECT_EQ(out->stdout_bytes, "codex-cli 0.42.0\n");
    EXPECT_EQ(out->stderr_bytes, "");

    auto claude = run_process_with_timeout(cli_command_for_path(*resolve_agent_cli("claude")), 5);
    ASSERT_TRUE(claude) << claude.error();
    EXPECT_EQ(claude->exit_code, 2u);
    EXPECT_EQ(claude->stderr_bytes, "claude: not logged in\n");
}

TEST_F(AgentCliTest, WordsStartFailuresAndTimeOuts) {
    auto missing = run_process_with_timeout(CliCommand{(bin_ / "nothing-here").string(), {}}, 5);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to start process: No such file or directory (os error 2)");

    // The script backgrounds a long sleep, writes its pid to "$0.pid" beside the script and waits,
    // so the child never ends alone and its grandchild must be ended too.
    auto hanging = script("hangs", "sleep 1000 &\necho $! > \"$0.pid\"\nwait\n");
    auto started = std::chrono::steady_clock::now();
    auto timed_out = run_process_with_timeout(cli_command_for_path(hanging.string()), 1);
    // The call must return soon after the 1 second limit, not when the sleep would end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), "Process timed out after 1 seconds");
    std::ifstream pid_in(hanging.string() + ".pid");
    pid_t background = 0;
    pid_in >> background;
    ASSERT_GT(background, 1);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!process_gone(background) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(process_gone(background));
}

// No extension, not even Windows-style ones, and no relative path changes the command: the path
// itself is the program, with no arguments.
TEST_F(AgentCliTest, CommandForPathRunsEveryPathDirectly) {
    for (std::string_view path : {"/opt/agents/claude", "/opt/agents/codex.CMD", "/opt/agents/agy.bat",
                                  "/opt/agents/pi.ps1", "relative/opencode"}) {
        EXPECT_EQ(cli_command_for_path(path), (CliCommand{std::string(path), {}})) << path;
    }
    // A script named like a Windows shim still runs through its "#!" line.
    auto shim = script("qoder.cmd", "echo \"ran:$1\"\n");
    CliCommand command = cli_command_for_path(shim.string());
    command.args.emplace_back("a b;c");
    auto out = run_process_with_timeout(command, 5);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->stdout_bytes, "ran:a b;c\n");
}

// Spawning directly gives the test the ChildProcess handle. The kill must end the child and its
// sleeping grandchild, and the exit code is reported as 128 plus SIGTERM.
TEST_F(AgentCliTest, KillProcessTreeEndsTheChildAndWhatItStarted) {
    auto agent = script("claude-busy", "sleep 1000 &\necho $! > \"$0.pid\"\nwait\n");
    platform::SpawnOptions options;
    options.program = agent.string();
    options.stdout_mode = platform::Stdio::Null;
    auto spawned = platform::spawn_process(options);
    ASSERT_TRUE(spawned) << spawned.error();
    pid_t background = 0;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (background == 0 && std::chrono::steady_clock::now() < deadline) {
        std::ifstream pid_in(agent.string() + ".pid");
        std::string line;
        // good() after getline means the line ended in a newline, so a half-written pid is never
        // parsed; otherwise it waits 5 ms and retries until the deadline.
        if (std::getline(pid_in, line) && pid_in.good()) background = std::stoi(line);
        else std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(background, 1);

    kill_process_tree(spawned->child);
    auto code = wait_for_exit_briefly(spawned->child);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 128u + SIGTERM);
    EXPECT_TRUE(process_gone(background));

    // An ended child: nothing to do, and the brief wait gives the cached code.
    kill_process_tree(spawned->child);
    // A second kill of an ended child does nothing, and the brief wait returns the cached code
    // again. A default-constructed ChildProcess is ignored by the kill, and its wait yields
    // nullopt.
    EXPECT_EQ(wait_for_exit_briefly(spawned->child), code);
    platform::ChildProcess empty;
    kill_process_tree(empty);
    EXPECT_EQ(wait_for_exit_briefly(empty), std::nullopt);
}

}  // namespace
}  // namespace mivora
