/*
 * Drives the remote SSH connection manager end to end, using a shell script that stands in for ssh
 * and runs the remote bootstrap command locally, and a small Python service that prints a
 * descriptor. Fixture points the manager's options at that script and a private socket folder, and
 * installs a handshake that counts its calls and accepts only the descriptor's port 4321. The
 * manager connects in the background, so wait_for polls the connection's info until a predicate
 * holds or 60 seconds pass. The tests check how ssh arguments and the bootstrap command are built,
 * a successful deployment, failure codes, and answering an authentication prompt.
 */
#include "features/remote/remote_connection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace mivora {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands in for ssh: leading options are passed over up to "--", "-O forward" succeeds at once,
// and the remote command runs under sh -c as a login shell would run it, with HOME in the fixture.
void write_fake_ssh(const fs::path& file, const fs::path& home, std::string_view before, std::string_view path) {
    std::ofstream out(file);
    // Any argument "forward" exits 0 at once; otherwise options are dropped up to "--", then "--"
    // and the target, leaving the remote command in $1; `before` runs first, so its output appears
    // as ssh output, and PATH is limited to `path` so that python3 can be hidden.
    out << "#!/bin/sh\n"
           "for a in \"$@\"; do [ \"$a\" = forward ] && exit 0; done\n"
           "while [ \"$1\" != -- ]; do shift; done\n"
           "shift; shift\n"
           "export HOME='" << home.string() << "'\n"
        << before << "\n"
        << "PATH='" << path << "' exec /bin/sh -c \"$1\"\n";
    out.close();
    // The script must be executable by the owner for the manager to run it as ssh.
    fs::permissions(file, fs::perms::owner_all);
}

// Exits with status 3 unless called as "start --root DIR"; it prints a line that is not JSON
// before the descriptor, so the reader must pick out the JSON line, and it reports DIR back as
// root.
const std::string kService =
    "import json, os, sys\n"
    "if sys.argv[1:3] != ['start', '--root']: sys.exit(3)\n"
    "print('starting')\n"
    "print(json.dumps({'port': 4321, 'token': 'a' * 64, 'version': 1, 'pid': os.getpid(),"
    " 'root': sys.argv[3], 'protocol': 1}))\n";

struct Fixture {
    testing::TempDir dir;
    fs::path home = dir.path() / "home";
    fs::path ssh = dir.path() / "fake-ssh";
    int handshakes = 0;

    RemoteSshOptions options(std::string script = kService) {
        RemoteSshOptions o;
        o.program = ssh.string();
        o.leading_options = {"-F", (dir.path() / "config").string()};
        o.service_script = std::move(script);
        o.socket_folder = dir.path();
        // The handshake runs with the parsed descriptor; returning an error string fails the
        // connection with that code.
        o.handshake = [this](RemoteConnection&, const ServerDescriptor& d) -> Unit {
            ++handshakes;
            if (d.port != 4321) return std::unexpected(std::string("remote_helper_handshake_failed"));
            return {};
        };
        return o;
    }
};

// Port 2200, with no identity file and no ssh config file.
RemoteHost test_host() { return {"h1", "Host", "user@box", std::uint16_t{2200}, std::nullopt, std::nullopt}; }

RemoteConnectionInfo wait_for(RemoteSshManager& manager, const std::string& id,
                              const std::function<bool(const RemoteConnectionInfo&)>& done) {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (true) {
        // The connection is dereferenced unchecked, so the id must already be known to the
        // manager.
        auto info = (*manager.get_connection(id))->info();
        // On timeout the last info is returned anyway, so the caller's assertions show the state
        // it was stuck in.
        if (done(info) || std::chrono::steady_clock::now() > until) return info;
        std::this_thread::sleep_for(50ms);
    }
}

// The states after which a connection no longer changes by itself.
bool settled(const RemoteConnectionInfo& i) {
    return i.state == RemoteConnectionState::connected || i.state == RemoteConnectionState::error ||
           i.state == RemoteConnectionState::disconnected;
}

TEST(RemoteConnection, ArgumentsKeepTheTargetAfterTheOptions) {
    RemoteSshOptions o;
    o.leading_options = {"-F", "/cfg", "-o", "UserKnownHostsFile=/kh"};
    RemoteHost h{"i", "n", "t", std::uint16_t{22}, std::string("/id"), std::nullopt};
    auto args = remote_ssh_arguments(o, h, "/sock", "CMD");
    ASSERT_GE(args.size(), 8u);
    // The caller's leading options come first and unchanged; the last seven are port, identity
    // file, "--", target and command, so the target cannot be read as an option.
    EXPECT_EQ((std::vector<std::string>(args.begin(), args.begin() + 4)), o.leading_options);
    EXPECT_EQ((std::vector<std::string>(args.end() - 7, args.end())),
              (std::vector<std::string>{"-p", "22", "-i", "/id", "--", "t", "CMD"}));
    auto command = remote_bootstrap_command("00112233445566778899aabbccddeeff", std::string(64, 'd'));
    EXPECT_TRUE(command.starts_with("exec sh -c '"));
    // One quoted script and one base64 word: nothing a fish or tcsh login shell would read otherwise.
    auto close = command.find('\'', 12);
    ASSERT_NE(close, std::string::npos);
    EXPECT_EQ(command.substr(12, close - 12).find_first_of("\\!"), std::string::npos);
    // close + 2 skips the closing quote and the space after it; what follows must be a single
    // base64 word.
    EXPECT_EQ(command.substr(close + 2).find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
}

TEST(RemoteConnection, BootstrapDeploysTheServiceAndConnects) {
    Fixture f;
    write_fake_ssh(f.ssh, f.home, "printf 'Welcome banner\\n'", "/usr/bin:/bin");
    RemoteSshManager manager(f.options());
    auto started = manager.connect(test_host());
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->state, RemoteConnectionState::connecting);
    auto info = wait_for(manager, "h1", settled);
    ASSERT_EQ(info.state, RemoteConnectionState::connected) << info.error.value_or("") << "\n" << info.auth_output;
    // The banner printed before the command reaches auth_output, while the lines carrying the
    // bootstrap markers do not.
    EXPECT_NE(info.auth_output.find("Welcome banner"), std::string::npos);
    EXPECT_EQ(info.auth_output.find("__MV_REMOTE_"), std::string::npos);
    ASSERT_TRUE(info.server);
    EXPECT_EQ(info.server->port, 4321);
    EXPECT_EQ(info.server->root, (f.home / ".local/share/mivora/remote").string());
    EXPECT_EQ(f.handshakes, 1);
    // The install root is created with owner-only permissions.
    EXPECT_EQ(fs::status(info.server->root).permissions() & fs::perms::all, fs::perms::owner_all);
    ASSERT_TRUE((*manager.get_connection("h1"))->forward_socket());

    // The same host again while live: nothing new starts.
    auto again = manager.connect(test_host());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->state, RemoteConnectionState::connected);
    manager.shutdown_all();
    auto after = (*manager.get_connection("h1"))->info();
    // A deliberate shutdown ends disconnected with no error.
    EXPECT_EQ(after.state, RemoteConnectionState::disconnected);
    EXPECT_FALSE(after.error);
}

TEST(RemoteConnection, DeploymentFailuresEndWithTheirCodes) {
    struct Case {
        const char* name;
        std::string before;
        std::string path;
        std::string script;
        // codes lists every acceptable outcome; without python3 the run may end either with the
        // missing-python code or with ssh closing before the service is ready.
        std::vector<std::string> codes;
    } cases[] = {
        {"service start fails", "", "/usr/bin:/bin", "import sys\nsys.exit(1)\n", {"remote_helper_start_failed"}},
        {"symlinked root", "mkdir -p \"$HOME/elsewhere\" \"$HOME/.local/share/mivora\"; ln -s \"$HOME/elsewhere\" \"$HOME/.local/share/mivora/remote\"",
         "/usr/bin:/bin", kService, {"remote_unsafe_install_directory"}},
        {"bad descriptor", "", "/usr/bin:/bin", "print('{\"port\": 0}')\n", {"remote_invalid_server_descriptor"}},
        {"no python3", "", "/nonexistent", kService, {"remote_python_required", "remote_ssh_closed_before_ready"}},
    };
    for (const auto& c : cases) {
        Fixture f;
        fs::create_directories(f.home);
        write_fake_ssh(f.ssh, f.home, c.before, c.path);
        RemoteSshManager manager(f.options(c.script));
        ASSERT_TRUE(manager.connect(test_host()));
        auto info = wait_for(manager, "h1", settled);
        EXPECT_EQ(info.state, RemoteConnectionState::error) << c.name;
        EXPECT_TRUE(std::find(c.codes.begin(), c.codes.end(), info.error.value_or("")) != c.codes.end())
            << c.name << ": " << info.error.value_or("") << "\n" << info.auth_output;
    }
}

TEST(RemoteConnection, PromptsShowAndAnswersReachSsh) {
    Fixture f;
    write_fake_ssh(f.ssh, f.home, "printf 'Password: '; read answer; [ \"$answer\" = secret ] || exit 5", "/usr/bin:/bin");
    RemoteSshManager manager(f.options());
    ASSERT_TRUE(manager.connect(test_host()));
    auto prompted = wait_for(manager, "h1", [](const auto& i) { return i.auth_output.find("Password: ") != std::string::npos; });
    ASSERT_EQ(prompted.state, RemoteConnectionState::authenticating);
    EXPECT_GE(prompted.auth_revision, 1u);
    // The answer ends in a carriage return, which the test expects to end the line that read
    // takes.
    ASSERT_TRUE((*manager.get_connection("h1"))->send_auth_input("secret\r"));
    auto info = wait_for(manager, "h1", settled);
    EXPECT_EQ(info.state, RemoteConnectionState::connected) << info.error.value_or("");

    // A changed record replaces the connection: a new one starts with empty output.
    auto changed = test_host();
    changed.name = "Renamed";
    // A host record that differs from the connected one replaces the connection, and the new one
    // starts with empty output.
    auto restarted = manager.connect(changed);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->auth_output, "");
    manager.shutdown_all();
    // Disconnecting an unknown id is not a failure; it reports disconnected.
    EXPECT_EQ(manager.disconnect_host("unknown").state, RemoteConnectionState::disconnected);
}

}  // namespace
}  // namespace mivora
