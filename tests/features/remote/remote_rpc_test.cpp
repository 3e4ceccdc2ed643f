/*
 * End-to-end test of send_remote_rpc and RemoteSshManager, with a shell script standing in for
 * ssh. When asked for a forward, the script starts a Python forwarder from a Unix socket to a
 * loopback port; otherwise it runs the remote command locally with HOME set to a temporary folder.
 * The manager deploys the embedded remote service through it, and the test sends RPCs over the
 * forwarded socket. It then reconnects to show that the service and its sessions persist between
 * connections.
 */
#include "features/remote/remote_rpc.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/base64.hpp"
#include "features/remote/remote_service_files.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands in for ssh on this machine: "-O forward -L SOCK:127.0.0.1:PORT" starts a small forwarder
// from a 0600 Unix socket to the port; any other call runs the remote command under sh -c.
constexpr const char* kForwarder = R"PY(
import os, socket, sys, threading
path, port = sys.argv[1], int(sys.argv[2])
server = socket.socket(socket.AF_UNIX)
old = os.umask(0o177)
server.bind(path)
os.umask(old)
server.listen(16)
def pump(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
server.settimeout(0.5)
while os.path.exists(path):
    try:
        client, _ = server.accept()
    except socket.timeout:
        continue
    client.settimeout(None)
    upstream = socket.create_connection(("127.0.0.1", port))
    threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
    threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
)PY";

// Owns the temporary folder that holds the fake home, the forwarder script and the fake ssh, all
// kept until the fixture is destroyed.
struct Fixture {
    testing::TempDir dir;
    fs::path home = dir.path() / "home";
    fs::path ssh = dir.path() / "fake-ssh";

    Fixture() {
        fs::create_directories(home);
        std::ofstream(dir.path() / "forwarder.py") << kForwarder;
        std::ofstream out(ssh);
        out << "#!/bin/sh\n"
               "prev=\nfor a in \"$@\"; do\n"
               "  if [ \"$prev\" = -L ]; then\n"
               "    sock=${a%%:127.0.0.1:*}; port=${a##*:}\n"
               "    setsid python3 '" << (dir.path() / "forwarder.py").string() << "' \"$sock\" \"$port\" "
               "</dev/null >/dev/null 2>&1 &\n"
               "    while [ ! -S \"$sock\" ]; do sleep 0.05; done; exit 0\n"
               "  fi\n  prev=$a\ndone\n"
               "while [ \"$1\" != -- ]; do shift; done\nshift; shift\n"
               "export HOME='" << home.string() << "'\n"
               "exec /bin/sh -c \"$1\"\n";
        // Closing before the permission change flushes the script, so it is complete when first
        // executed.
        out.close();
        // owner_all replaces the mode, leaving the script executable by its owner only.
        fs::permissions(ssh, fs::perms::owner_all);
    }
    // Program, service script, socket folder and handshake are the only options set; if no
    // embedded file is named remote_service.py, service_script keeps its default.
    RemoteSshOptions options() const {
        RemoteSshOptions o;
        o.program = ssh.string();
        for (const auto& f : embedded_remote_service_files())
            if (f.name == "remote_service.py") o.service_script = std::string(f.text);
        o.socket_folder = dir.path();
        o.handshake = remote_service_handshake;
        return o;
    }
};

RemoteHost test_host() { return {"h1", "Host", "user@box", std::nullopt, std::nullopt, std::nullopt}; }

// Polls every 50 ms for up to 90 s until the "h1" connection is connected or in error, then
// returns its info; after the deadline it returns whatever state is current. The connection must
// already exist, since get_connection's result is dereferenced.
RemoteConnectionInfo wait_settled(RemoteSshManager& manager) {
    auto until = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < until) {
        auto info = (*manager.get_connection("h1"))->info();
        if (info.state == RemoteConnectionState::connected || info.state == RemoteConnectionState::error) return info;
        std::this_thread::sleep_for(50ms);
    }
    return (*manager.get_connection("h1"))->info();
}

// Maps success to an empty string so assertions can compare error text directly.
std::string error_of(const Result<json>& r) { return r ? std::string() : r.error(); }

TEST(RemoteRpc, RequestsReachTheServiceAndSessionsOutliveTheConnection) {
    Fixture f;
    RemoteSshManager manager(f.options());
    // Bad requests are refused before any connection is looked up.
    EXPECT_EQ(error_of(send_remote_rpc(manager, "h1", "", json::object())), "remote_invalid_request");
    // An 81-character method, array params and null params are all refused. "hello" with an object
    // passes these checks and only then fails on the missing connection.
    EXPECT_EQ(error_of(send_remote_rpc(manager, "h1", std::string(81, 'm'), json::object())), "remote_invalid_request");
    EXPECT_EQ(error_of(send_remote_rpc(manager, "h1", "hello", json::array())), "remote_invalid_request");
    EXPECT_EQ(error_of(send_remote_rpc(manager, "h1", "hello", json(nullptr))), "remote_invalid_request");
    EXPECT_EQ(error_of(send_remote_rpc(manager, "h1", "hello", json::object())), "remote_not_connected");

    ASSERT_TRUE(manager.connect(test_host()));
    auto info = wait_settled(manager);
    ASSERT_EQ(info.state, RemoteConnectionState::connected) << info.error.value_or("") << "\n" << info.auth_output;
    auto socket = *(*manager.get_connection("h1"))->forward_socket();
    // The forwarder binds under umask 0177, so the socket allows owner read and write only.
    EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_EQ(error_of(send_remote_rpc(manager, "h1", "no.such", json::object())), "unsupported remote method");
    // Both calls happen while connected, so auth input is refused. The oversized one reports its
    // size rather than the inactive auth, so size is checked first.
    EXPECT_EQ(write_remote_auth_input(manager, "h1", "x").error(), "remote_auth_not_active");
    EXPECT_EQ(write_remote_auth_input(manager, "h1", std::string(16'385, 'x')).error(), "remote_auth_input_too_large");

    auto created = send_remote_rpc(manager, "h1", "sessions.create",
                                   json::parse(R"({"requestId":"t1","agentId":"shell","cwd":"/"})"));
    ASSERT_TRUE(created) << created.error();
    // Later calls address the session by the create request's requestId "t1" together with this
    // instanceId.
    const std::string instance = (*created)["instanceId"];
    // The shell expands $((40+2)) to 42, so "remote-42" appears only if the command ran, not from
    // the echoed input line.
    json write = {{"sessionId", "t1"}, {"instanceId", instance}, {"data", "echo remote-$((40+2))\r"}};
    ASSERT_TRUE(send_remote_rpc(manager, "h1", "sessions.write", write));

    auto read_until = [&](std::string_view needle) {
        // Each read starts at cursor 0 and replaces seen with the whole returned data. The lambda
        // returns the needle when found, the RPC error on failure, or the last data after 60 s.
        std::string seen;
        auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            auto chunk = send_remote_rpc(manager, "h1", "sessions.read", {{"sessionId", "t1"}, {"cursor", 0}});
            if (!chunk) return chunk.error();
            seen = base64_decode_strict((*chunk)["data"].get<std::string>()).value_or("");
            if (seen.find(needle) != std::string::npos) return std::string(needle);
            std::this_thread::sleep_for(100ms);
        }
        return seen;
    };
    EXPECT_EQ(read_until("remote-42"), "remote-42");

    // A new connection finds the same session in the running service.
    manager.shutdown_all();
    // After shutdown_all the manager no longer serves requests for "h1" until it connects again.
    EXPECT_EQ(error_of(send_remote_rpc(manager, "h1", "sessions.list", json::object())), "remote_not_connected");
    ASSERT_TRUE(manager.connect(test_host()));
    info = wait_settled(manager);
    ASSERT_EQ(info.state, RemoteConnectionState::connected) << info.error.value_or("");
    auto listed = send_remote_rpc(manager, "h1", "sessions.list", json::object());
    ASSERT_TRUE(listed) << listed.error();
    // One session with the same instance id shows that the service kept running between the two
    // ssh connections.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["instanceId"], instance);

    // The session is stopped before the server, and the manager's connections are shut down last.
    ASSERT_TRUE(send_remote_rpc(manager, "h1", "sessions.stop", {{"sessionId", "t1"}, {"instanceId", instance}}));
    ASSERT_TRUE(send_remote_rpc(manager, "h1", "server.stop", json::object()));
    manager.shutdown_all();
}

}  // namespace
}  // namespace mivora
