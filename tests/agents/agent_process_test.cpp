/*
 * Runs shell scripts written into a temporary folder through the agent process helpers: running a
 * command with a timeout, building a command from a path, killing a process tree and briefly
 * waiting for exit. Several scripts start a background sleep and write its pid to a file beside
 * the script, so the tests can check that the background process is gone too. Exit codes, output
 * streams and error wording are checked exactly.
 */
#include "agents/agent_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agents/fake_programs.hpp"
#include "support/process_gone.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::process_gone;

// Helper programs written as scripts into a temporary folder.
class AgentProcessTest : public ::testing::Test {
protected:
    fs::path script(const std::string& name, const std::string& body) { return programs_.script(name, body); }

    testing::FakePrograms programs_;
    // This member must stay declared after programs_, since its initialiser reads programs_ and
    // members are built in declaration order.
    const fs::path bin_ = programs_.bin();
};

// A non-zero exit is returned as a result, not an error, and stdout and stderr are captured
// separately.
TEST_F(AgentProcessTest, RunsVersionProbesAndLeavesTheExitCodeToTheCaller) {
    const auto codex = script("codex", "if [ \"$1\" = --version ]; then echo 'codex-cli 0.42.0'; fi\n");
    CliCommand command = cli_command_for_path(codex.string());
    command.args.emplace_back("--version");
    auto out = run_process_with_timeout(command, 5);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, 0u);
    EXPECT_EQ(out->stdout_bytes, "codex-cli 0.42.0\n");
    EXPECT_EQ(out->stderr_bytes, "");

    const auto claude_program = script("claude", "echo 'claude: not logged in' >&2; exit 2\n");
    auto claude = run_process_with_timeout(cli_command_for_path(claude_program.string()), 5);
    ASSERT_TRUE(claude) << claude.error();
    EXPECT_EQ(claude->exit_code, 2u);
    EXPECT_EQ(claude->stderr_bytes, "claude: not logged in\n");
}

TEST_F(AgentProcessTest, WordsStartFailuresAndTimeOuts) {
    auto missing = run_process_with_timeout(CliCommand{(bin_ / "nothing-here").string(), {}}, 5);
    ASSERT_FALSE(missing);
    // The start failure carries the OS message and error number 2.
    EXPECT_EQ(missing.error(), "Failed to start process: No such file or directory (os error 2)");

    // The script's $0 is its own path, so the pid file is "<script>.pid". With a 1-second limit
    // the call must return in under 4 seconds, and the background sleep it started must also
    // disappear within 5 seconds.
    auto hanging = script("hangs", "sleep 1000 &\necho $! > \"$0.pid\"\nwait\n");
    auto started = std::chrono::steady_clock::now();
    auto timed_out = run_process_with_timeout(cli_command_for_path(hanging.string()), 1);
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

TEST_F(AgentProcessTest, CommandForPathRunsEveryPathDirectly) {
    for (std::string_view path : {"/opt/agents/claude", "/opt/agents/codex.CMD", "/opt/agents/agy.bat",
                                  "/opt/agents/pi.ps1", "relative/opencode"}) {
        // Every path maps to itself with no extra arguments; no interpreter is chosen by
        // extension.
        EXPECT_EQ(cli_command_for_path(path), (CliCommand{std::string(path), {}})) << path;
    }
    // A script named like a Windows shim still runs through its "#!" line.
    auto shim = script("qoder.cmd", "echo \"ran:$1\"\n");
    CliCommand command = cli_command_for_path(shim.string());
    // The argument with a space and a semicolon arrives as one word, so no shell splits it.
    command.args.emplace_back("a b;c");
    auto out = run_process_with_timeout(command, 5);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->stdout_bytes, "ran:a b;c\n");
}

TEST_F(AgentProcessTest, KillProcessTreeEndsTheChildAndWhatItStarted) {
    auto agent = script("claude-busy", "sleep 1000 &\necho $! > \"$0.pid\"\nwait\n");
    platform::SpawnOptions options;
    options.program = agent.string();
    options.stdout_mode = platform::Stdio::Null;
    auto spawned = platform::spawn_process(options);
    ASSERT_TRUE(spawned) << spawned.error();
    pid_t background = 0;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // A pid is accepted only once a full line is read; getline on a half-written file without a
    // newline hits end of file and clears good().
    while (background == 0 && std::chrono::steady_clock::now() < deadline) {
        std::ifstream pid_in(agent.string() + ".pid");
        std::string line;
        if (std::getline(pid_in, line) && pid_in.good()) background = std::stoi(line);
        else std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(background, 1);

    kill_process_tree(spawned->child);
    auto code = wait_for_exit_briefly(spawned->child);
    ASSERT_TRUE(code);
    // A child ended by SIGTERM reports 128 plus the signal number, 143 where SIGTERM is 15.
    EXPECT_EQ(*code, 128u + SIGTERM);
    EXPECT_TRUE(process_gone(background));

    // An ended child: nothing to do, and the brief wait gives the cached code.
    kill_process_tree(spawned->child);
    EXPECT_EQ(wait_for_exit_briefly(spawned->child), code);
    // A default-constructed child has no process, so the kill does nothing and the wait gives
    // nullopt.
    platform::ChildProcess empty;
    kill_process_tree(empty);
    EXPECT_EQ(wait_for_exit_briefly(empty), std::nullopt);
}

}  // namespace
}  // namespace mivora
