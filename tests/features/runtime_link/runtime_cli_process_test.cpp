// The real executable started with "cli": without a running application it says so and ends at
// once; with a runtime it prints a terminal's output raw; and what it does when its standard output
// is gone or full.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fmt/format.h>

#include "core/json.hpp"
#include "features/runtime_link/runtime_cli_texts.hpp"
#include "support/file_text.hpp"
#include "support/loopback_http.hpp"
#include "support/mivora_process.hpp"
#include "support/temp_dir.hpp"

namespace mivora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the built executable as a child process and checks only what shows from outside: exit
// code, time taken, standard output and standard error. A LoopbackHttpServer plays the runtime,
// and descriptor_text writes a descriptor that points the client at its port. MivoraProcess covers
// the ordinary runs. run_with_stdout forks and execs by hand so that standard output can be a pipe
// with no reader or /dev/full, which is how the exit-code rules for failed writes are tested.
constexpr std::string_view kToken = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Doubled braces are fmt escapes for literal braces. The pid is a fixed number, so these tests
// reach the server only through the port and token.
std::string descriptor_text(std::uint16_t port) {
    return fmt::format(R"({{"protocolVersion":1,"port":{},"token":"{}","pid":{}}})", port, kToken, 999999);
}

// A process id that no process has (any more): a child that has ended and been reaped.
pid_t dead_pid() {
    // The child exits at once. After waitpid reaps it, the returned pid names no running process.
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(RuntimeCliProcess, WithoutARunningApplicationItFailsAtOnce) {
    struct Case {
        std::string name;
        // Gets the application data folder, which does not exist yet; the first case leaves it
        // that way.
        std::function<void(const fs::path& data)> arrange;
    };
    const std::vector<Case> cases = {
        {"no descriptor", [](const fs::path&) {}},
        {"the descriptor of a process that is gone",
         [](const fs::path& data) {
             fs::create_directories(data);
             // The descriptor names a port with no listener and the pid of a reaped child, so it
             // points at no live runtime.
             write_text(data / "runtime-v1.json",
                        fmt::format(R"({{"protocolVersion":1,"port":{},"token":"{}","pid":{}}})", closed_loopback_port(),
                                    kToken, dead_pid()));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const fs::path data = home.path() / "data" / "com.mivora.desktop";
        c.arrange(data);
        // Taken before launch, so the 5 s bound below includes process startup.
        const auto started = std::chrono::steady_clock::now();
        // LANG C.UTF-8 gives English messages, matching the expected text built from the en-US
        // tables.
        MivoraProcess cli({"cli", "status"}, {{"HOME", home.path().string()},
                                              {"XDG_DATA_HOME", (home.path() / "data").string()},
                                              {"LANG", "C.UTF-8"}});
        // The 10 s wait only limits how long a hang can block the test; the timing check below is
        // the real bound.
        EXPECT_EQ(cli.wait_exit(10s), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        // The envelope without --json: members sorted by name, indented by two spaces, ending in
        // one newline.
        const std::string expected =
            fmt::format("{{\n  \"error\": {{\n    \"code\": \"runtime_unavailable\",\n    \"message\": \"{}\"\n  }},\n"
                        "  \"ok\": false,\n  \"protocolVersion\": 1\n}}\n",
                        runtime_cli_error_message(runtime_cli_texts("en-US"), "runtime_unavailable"));
        EXPECT_EQ(cli.stdout_text(), expected);
        EXPECT_EQ(cli.stderr_text(), "");
        // A client starts nothing and writes nothing.
        EXPECT_FALSE(fs::exists(data / "mivora.db"));
    }
}

TEST(RuntimeCliProcess, ArgumentFaultsExitWith2AndHelpWith0) {
    // With zh_CN in LANG the message comes from the zh-CN table. The --json is still honoured
    // after the fault, so the output parses.
    MivoraProcess bad({"cli", "--bogus", "--json"}, {{"LANG", "zh_CN.UTF-8"}});
    EXPECT_EQ(bad.wait_exit(), 2);
    EXPECT_EQ(json::parse(bad.stdout_text())["error"]["message"],
              runtime_cli_error_message(runtime_cli_texts("zh-CN"), "invalid_arguments"));
    MivoraProcess help({"cli"});
    EXPECT_EQ(help.wait_exit(), 0);
    EXPECT_EQ(help.stdout_text(), runtime_cli_help(runtime_cli_texts("en-US")));
}

TEST(RuntimeCliProcess, TerminalReadPrintsTheOutputThroughTheEnvironmentsDescriptor) {
    // The CR LF and the escape sequences make the check byte for byte; the raw text must come out
    // unchanged, with nothing appended.
    const std::string text = "build ok\r\n\x1b[32mready\x1b[0m on :3000";
    LoopbackHttpServer server([&](const SeenRequest& request) {
        // A missing or wrong token gets 401, so exit 0 proves the descriptor's token was sent.
        if (request.header("x-mivora-token") != std::string(kToken)) return CannedResponse{401, {}, ""};
        return CannedResponse{200, {}, to_json_text(json{{"protocolVersion", 1}, {"ok", true},
                                                         {"data", {{"text", text}, {"nextCursor", "t:9"}}}})};
    });
    TempDir dir;
    write_text(dir.path() / "runtime.json", descriptor_text(server.port()));
    // The proxy variables name an address other than the server, so a client that used them would
    // never reach it.
    MivoraProcess cli({"cli", "terminal", "read", "--terminal", "t"},
                      {{"MIVORA_RUNTIME_FILE", (dir.path() / "runtime.json").string()},
                       // Loopback requests never go through a proxy.
                       {"http_proxy", "http://127.0.0.1:9"}, {"HTTP_PROXY", "http://127.0.0.1:9"}});
    EXPECT_EQ(cli.wait_exit(), 0);
    EXPECT_EQ(cli.stdout_text(), text);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body,
              R"({"method":"terminal.read","params":{"cursor":null,"limit":65536,"tail":200,"terminal":"t"}})");
}

// Runs `mivora cli ARGS` with its standard output on `out` (and the environment given); its exit code.
int run_with_stdout(const std::vector<std::string>& args, int out, const std::vector<std::string>& env) {
    // The child puts `out` on fd 1 and then replaces its whole environment with `env`. If execve
    // fails, it exits with 127.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, 1);
        std::vector<std::string> argv_text = {MIVORA_EXECUTABLE, "cli"};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        // data() gives the non-const char* that execve needs. The strings outlive the call because
        // the child never returns from this block.
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text = env;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(MIVORA_EXECUTABLE, argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal maps to 128 plus the signal number; SIGPIPE (13) would give 141,
    // so a 0 below also shows the child was not killed by it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(RuntimeCliProcess, AReaderThatWentAwayIsNoFailureAFullDiskIs) {
    // Every request gets the same successful answer.
    LoopbackHttpServer server([](const SeenRequest&) { return CannedResponse{200, {}, R"({"protocolVersion":1,"ok":true,"data":{}})"}; });
    TempDir dir;
    write_text(dir.path() / "runtime.json", descriptor_text(server.port()));
    const std::vector<std::string> env = {"HOME=" + dir.path().string(), "MIVORA_RUNTIME_FILE=" + (dir.path() / "runtime.json").string()};
    // Names a file that is not there, so this run fails even before it writes anything.
    const std::vector<std::string> env_without = {"HOME=" + dir.path().string(),
                                                  "MIVORA_RUNTIME_FILE=" + (dir.path() / "none.json").string()};
    int pipe_fds[2];
    // With the read end closed, any write to pipe_fds[1] fails with EPIPE.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[0]);
    // A closed pipe: success, even for a failure that could not be shown.
    EXPECT_EQ(run_with_stdout({"status"}, pipe_fds[1], env), 0);
    // The run would otherwise exit 1; losing its output to a closed pipe still turns it into 0.
    EXPECT_EQ(run_with_stdout({"status"}, pipe_fds[1], env_without), 0);
    ::close(pipe_fds[1]);
    // Any other write failure is one; help and argument faults keep their code.
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    // Writes to /dev/full fail with ENOSPC. O_CLOEXEC does not pass to the dup2 copy, so fd 1
    // stays open across exec.
    ASSERT_GE(full, 0);
    EXPECT_EQ(run_with_stdout({"status"}, full, env), 1);
    // Help keeps 0 and an argument fault keeps 2, even though the output write failed.
    EXPECT_EQ(run_with_stdout({"--help"}, full, env), 0);
    EXPECT_EQ(run_with_stdout({"--bogus"}, full, env), 2);
    ::close(full);
}

}  // namespace
}  // namespace mivora::testing
