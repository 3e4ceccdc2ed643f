// The shallow MCP server test: URL splitting, TCP reachability on loopback, and stdio commands that
// start, fail at once, or fork, leaving nothing behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "features/mcp_servers/mcp_editing.hpp"
#include "features/mcp_servers/mcp_server_test.hpp"
#include "features/mcp_servers/agent_homes.hpp"
#include "support/process_gone.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each row gives split_mcp_server_url one URL; a port of -1 means it must be rejected with the
// fixed message. The other rows set the defaults: with no port, https and wss give 443 and every
// other scheme gives 80, ftp included. User info and path are dropped, IPv6 brackets are removed
// and "+81" reads as 81. "[::1]:abc" still expects port 80. A bare host's port must parse and fit
// in 16 bits, so "h:port", "h:" and "h:65536" fail.
TEST(McpServerUrl, SplitsHostAndPortByHand) {
    struct Case {
        const char* url;
        const char* host;
        int port;  // -1: invalid
    };
    for (const auto& c : std::vector<Case>{
             {"localhost:3000", "localhost", 3000},
             {"http://user:pw@example.com:8080/mcp", "example.com", 8080},
             {"https://example.com/mcp", "example.com", 443},
             {"wss://example.com", "example.com", 443},
             {"ws://example.com", "example.com", 80},
             {"ftp://example.com", "example.com", 80},
             {"http://[::1]:9000/x", "::1", 9000},
             {"http://[::1]:abc", "::1", 80},
             {"https://[::1]", "::1", 443},
             {"http://h:+81", "h", 81},
             {"http://[::1", "", -1},
             {"http://h:port", "", -1},
             {"http://h:", "", -1},
             {"http://h:65536", "", -1},
         }) {
        auto address = split_mcp_server_url(c.url);
        // ASSERT ends the whole test at the first wrong row, so later rows go unchecked; continue
        // skips the host and port checks, which only valid rows have.
        if (c.port < 0) {
            ASSERT_FALSE(address) << c.url;
            EXPECT_EQ(address.error(), "Invalid MCP server URL");
            continue;
        }
        ASSERT_TRUE(address) << c.url << ": " << address.error();
        EXPECT_EQ(address->host, c.host) << c.url;
        EXPECT_EQ(address->port, c.port) << c.url;
    }
}

// A loopback listener on a free port; `close()` frees the port again.
struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port = 0;
    Listener() {
        // A zeroed sockaddr_in has port 0, so bind lets the kernel pick a free port; getsockname
        // then reads back which one it chose.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 4);
        socklen_t length = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
        port = ntohs(addr.sin_port);
    }
    // Setting fd to -1 makes the destructor's later call do nothing, so a test can close early and
    // keep a port that was just free but now has no listener.
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~Listener() { close(); }
};

// An "http" server record that carries only the URL under test.
McpServerInfo remote(const std::string& url) {
    McpServerInfo info;
    info.server_type = "http";
    info.url = url;
    return info;
}

// The listener never calls accept; the kernel completes the handshake from its backlog, so
// "reachable" here needs only a TCP connect to succeed.
TEST(McpServerTest, RemoteServersAreReachableOnlyWhenTheirPortIsOpen) {
    Listener open;
    auto reached = test_remote_mcp_server("r", remote(fmt::format("http://127.0.0.1:{}/mcp", open.port)));
    ASSERT_TRUE(reached) << reached.error();
    EXPECT_TRUE(reached->success);
    EXPECT_EQ(reached->message, "MCP server 'r' is reachable");

    // A refused connect still returns a value with success false, while a failed lookup and a bad
    // URL below come back as errors; this URL also has no scheme.
    Listener closed;
    const auto port = closed.port;
    closed.close();
    auto refused = test_remote_mcp_server("r", remote(fmt::format("127.0.0.1:{}", port)));
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_FALSE(refused->success);
    EXPECT_TRUE(refused->message.starts_with("Failed to connect: ")) << refused->message;

    // The reserved .invalid domain never resolves, so this reaches the lookup failure without
    // touching the network.
    auto unknown = test_remote_mcp_server("r", remote("http://no-such-host.invalid:80"));
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().starts_with("Failed to resolve MCP server address: ")) << unknown.error();
    auto invalid = test_remote_mcp_server("r", remote("http://h:x"));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "Invalid MCP server URL");
}

// Writes small shell scripts into a per-test temporary directory and builds stdio server records
// that run them.
class StdioTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    // The shebang plus owner read, write and execute lets the path be run directly as the command.
    fs::path script(const std::string& name, const std::string& body) {
        const fs::path path = dir.path() / name;
        testing::write_text(path, "#!/bin/sh\n" + body);
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    static McpServerInfo stdio(const fs::path& program, std::vector<std::string> args = {}) {
        McpServerInfo info;
        info.server_type = "stdio";
        info.command = program.string();
        info.args = std::move(args);
        return info;
    }
    // An empty file gives 0, which the caller's ASSERT_GT rejects; text that is not a number makes
    // std::stol throw.
    static pid_t read_pid(const fs::path& path) {
        const std::string text = testing::file_text(path);
        return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
    }
};

TEST_F(StdioTest, AServerThatWaitsOnItsInputStartsAndIsEndedWithItsChildren) {
    // Reads its input: an empty or closed input would end it at once. Starts a child that would
    // outlive it.
    const auto server = script("server.sh", "sleep 60 & echo $! > \"$1\"\necho \"$MCP_TOKEN\" > \"$2\"\nread line\nexit 0\n");
    // The script writes the background sleep's pid to "$1" and the MCP_TOKEN value to "$2", then
    // blocks in `read line`, so it stays up until its input is closed or it is ended.
    auto info = stdio(server, {(dir.path() / "child.pid").string(), (dir.path() / "env.txt").string()});
    info.env = {{"MCP_TOKEN", "from-config"}};
    auto result = test_stdio_mcp_server("s", info);
    EXPECT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, "MCP server 's' started successfully");
    // Shows that the configured env entry reached the started process.
    EXPECT_EQ(testing::file_text(dir.path() / "env.txt"), "from-config\n");
    const pid_t child = read_pid(dir.path() / "child.pid");
    ASSERT_GT(child, 0);
    // The sleep child may outlive the return briefly, so the test polls every 20 ms for up to 30 s
    // before requiring it gone.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!testing::process_gone(child) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(testing::process_gone(child));
}

// The first script exits with status 1 and the second sends SIGTERM, signal 15, to its own shell
// through $$. The third path does not exist. The last shows that a clean exit 0 counts as success.
TEST_F(StdioTest, ACommandThatEndsBadlyOrCannotStartFails) {
    auto exits = test_stdio_mcp_server("s", stdio(script("fail.sh", "exit 1\n")));
    EXPECT_FALSE(exits.success);
    EXPECT_EQ(exits.message, "Failed to start MCP server: exited with status 1");

    auto killed = test_stdio_mcp_server("s", stdio(script("kill.sh", "kill -TERM $$\n")));
    EXPECT_FALSE(killed.success);
    EXPECT_TRUE(killed.message.starts_with("Failed to start MCP server: terminated by signal 15")) << killed.message;

    auto missing = test_stdio_mcp_server("s", stdio(dir.path() / "no-such-program"));
    EXPECT_FALSE(missing.success);
    EXPECT_TRUE(missing.message.starts_with("Failed to start MCP server: ")) << missing.message;

    auto ok = test_stdio_mcp_server("s", stdio(script("ok.sh", "exit 0\n")));
    EXPECT_TRUE(ok.success) << ok.message;
}

// The server is stored in the user scope with an unusable URL. Looking it up in the workspace
// scope reports it missing. The user-scope lookup finds it despite the padded name " remote ",
// then fails on URL splitting, which proves the stored record was found and tested.
TEST(McpServerTestCommand, FindsTheServerInItsOwnScope) {
    testing::AgentHomes homes;
    ASSERT_TRUE(add_mcp_server("codex", "user", "remote", McpServerConfig{.type = "http", .url = "http://h:bad"}, homes.project()));
    auto other_scope = run_mcp_server_test("codex", "workspace", "remote", homes.project());
    ASSERT_FALSE(other_scope);
    EXPECT_EQ(other_scope.error(), "MCP server 'remote' does not exist");
    auto invalid = run_mcp_server_test("codex", "user", " remote ", homes.project());
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "Invalid MCP server URL");
}

}  // namespace
}  // namespace mivora
