// Remote hosts against a real OpenSSH server on loopback: the host-key question and the key's
// passphrase answered through the connection, the service deployed and reached over the forwarded
// socket, a session that survives reconnecting, and a changed service reported as incompatible.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/base64.hpp"
#include "features/remote/remote_rpc.hpp"
#include "features/remote/remote_service_files.hpp"
#include "support/loopback_sshd.hpp"

namespace mivora {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the embedded service script text, or an empty string if no file is named
// remote_service.py.
std::string service_text() {
    for (const auto& f : embedded_remote_service_files())
        if (f.name == "remote_service.py") return std::string(f.text);
    return {};
}

// No program is set, so it keeps its default, and the loopback server's client options are placed
// first; the script is passed in so a test can supply a changed one.
RemoteSshOptions options_for(const testing::LoopbackSshd& sshd, std::string script) {
    RemoteSshOptions o;
    o.leading_options = sshd.client_options();
    o.service_script = std::move(script);
    o.socket_folder = sshd.folder();
    o.handshake = remote_service_handshake;
    return o;
}

RemoteHost host_for(const testing::LoopbackSshd& sshd) {
    // The host carries the loopback server's target, port and client key path; the last field is
    // left empty.
    return {"loop", "Loopback", sshd.target(), sshd.port(), sshd.client_key().string(), std::nullopt};
}

// Polls the "loop" connection every 50 ms for up to 90 s until done accepts its info, otherwise
// returning the last info seen. The connection must already exist.
RemoteConnectionInfo wait_for(RemoteSshManager& manager, const std::function<bool(const RemoteConnectionInfo&)>& done) {
    auto until = std::chrono::steady_clock::now() + 90s;
    RemoteConnectionInfo info;
    while (std::chrono::steady_clock::now() < until) {
        info = (*manager.get_connection("loop"))->info();
        if (done(info)) return info;
        std::this_thread::sleep_for(50ms);
    }
    return info;
}

bool settled(const RemoteConnectionInfo& i) {
    return i.state == RemoteConnectionState::connected || i.state == RemoteConnectionState::error;
}


// Answers the prompts ssh shows (host key, passphrase) until the connection settles.
RemoteConnectionInfo connect_answering(RemoteSshManager& manager, const RemoteHost& host, const std::string& passphrase,
                                       bool* asked_host_key = nullptr) {
    EXPECT_TRUE(manager.connect(host));
    // answered counts the auth_output bytes already handled, so the same prompt is never answered
    // twice.
    std::size_t answered = 0;
    while (true) {
        // Wakes on a settled state, or on new auth output ending in "? " or ": ", the endings of
        // the host-key question and the passphrase prompt.
        auto info = wait_for(manager, [&](const RemoteConnectionInfo& i) {
            return settled(i) || (i.state == RemoteConnectionState::authenticating && i.auth_output.size() > answered &&
                                  (i.auth_output.ends_with("? ") || i.auth_output.ends_with(": ")));
        });
        // Any state other than authenticating, including one reached at the 90 s timeout, ends the
        // loop without answering.
        if (settled(info) || info.state != RemoteConnectionState::authenticating) return info;
        // Only text after the last answered prompt is searched, so an earlier host-key question
        // cannot match again.
        std::string_view fresh = std::string_view(info.auth_output).substr(answered);
        answered = info.auth_output.size();
        if (fresh.find("continue connecting") != std::string_view::npos) {
            if (asked_host_key) *asked_host_key = true;
            // Answers end with a carriage return, as if typed at a terminal.
            EXPECT_TRUE((*manager.get_connection("loop"))->send_auth_input("yes\r"));
        } else if (fresh.find("passphrase") != std::string_view::npos) {
            EXPECT_TRUE((*manager.get_connection("loop"))->send_auth_input(passphrase + "\r"));
        } else {
            // Any other prompt counts as a failure and ends the wait.
            ADD_FAILURE() << "unexpected prompt: " << fresh;
            return info;
        }
    }
}

std::string read_until(RemoteSshManager& manager, const std::string& session, std::string_view needle) {
    std::string seen;
    // The cursor advances by nextOffset and each chunk is appended, so seen grows across reads;
    // maxBytes caps a single read.
    std::uint64_t cursor = 0;
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        auto chunk = send_remote_rpc(manager, "loop", "sessions.read", {{"sessionId", session}, {"cursor", cursor}, {"maxBytes", 262144}});
        if (!chunk) return chunk.error();
        seen += base64_decode_strict((*chunk)["data"].get<std::string>()).value_or("");
        cursor = (*chunk)["nextOffset"].get<std::uint64_t>();
        if (seen.find(needle) != std::string::npos) return std::string(needle);
        std::this_thread::sleep_for(50ms);
    }
    return seen;
}

TEST(RemoteSshd, HostKeyPassphraseDeploySessionsReconnectAndAnIncompatibleService) {
    // The test is skipped when LoopbackSshd reports itself unavailable.
    if (!testing::LoopbackSshd::available()) GTEST_SKIP() << "openssh-server is not installed";
    const std::string passphrase = "loop pass 1";
    // The same passphrase is given to the loopback server and used to answer the passphrase
    // prompt.
    testing::LoopbackSshd sshd(passphrase);
    ASSERT_TRUE(sshd.running()) << sshd.error();
    const auto host = host_for(sshd);

    RemoteSshManager manager(options_for(sshd, service_text()));
    bool asked = false;
    auto info = connect_answering(manager, host, passphrase, &asked);
    ASSERT_EQ(info.state, RemoteConnectionState::connected) << info.error.value_or("") << "\n" << info.auth_output;
    // The first connection to this server must meet the host-key question.
    EXPECT_TRUE(asked);
    // The answer goes through send_auth_input and must not show up in the captured auth output.
    EXPECT_EQ(info.auth_output.find(passphrase), std::string::npos) << "the answer was echoed";
    ASSERT_TRUE(info.server);
    // The service reports its root under the loopback home, and deployment leaves at least one
    // entry there whose name starts with "helper-".
    const fs::path root = sshd.home() / ".local/share/mivora/remote";
    EXPECT_EQ(info.server->root, root.string());
    bool installed = false;
    for (const auto& entry : fs::directory_iterator(root))
        installed = installed || entry.path().filename().string().starts_with("helper-");
    EXPECT_TRUE(installed);

    auto created = send_remote_rpc(manager, "loop", "sessions.create",
                                   json::parse(R"({"requestId":"r1","agentId":"shell","cwd":"~","rows":24,"cols":80})"));
    ASSERT_TRUE(created) << created.error();
    const std::string instance = (*created)["instanceId"];
    // "~" as the cwd comes back expanded to the loopback user's home.
    EXPECT_EQ((*created)["cwd"], sshd.home().string());
    // $((6*7)) becomes 42 only in the shell, so the needle cannot come from echoed input.
    ASSERT_TRUE(send_remote_rpc(manager, "loop", "sessions.write",
                                {{"sessionId", "r1"}, {"instanceId", instance}, {"data", "echo over-$((6*7))-ssh\r"}}));
    EXPECT_EQ(read_until(manager, "r1", "over-42-ssh"), "over-42-ssh");

    // Reconnecting finds the same session; the host key is known now, only the passphrase is asked.
    manager.shutdown_all();
    // A fresh manager with the same options, so nothing carries over in memory from the first one.
    RemoteSshManager again(options_for(sshd, service_text()));
    asked = false;
    info = connect_answering(again, host, passphrase, &asked);
    ASSERT_EQ(info.state, RemoteConnectionState::connected) << info.error.value_or("") << "\n" << info.auth_output;
    // The host key was accepted before, so this time only the passphrase prompt appears.
    EXPECT_FALSE(asked);
    auto listed = send_remote_rpc(again, "loop", "sessions.list", json::object());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["instanceId"], instance);
    // Reading from offset 0 on the new connection finds the old output again, so the service keeps
    // session output across connections.
    EXPECT_EQ(read_until(again, "r1", "over-42-ssh"), "over-42-ssh");

    // A service of another version meets the running daemon: refused, and its ssh ended.
    std::string changed = service_text();
    // "VERSION = 1" is 11 characters, and the replace call overwrites exactly those with "VERSION
    // = 2".
    auto at = changed.find("VERSION = 1");
    ASSERT_NE(at, std::string::npos);
    changed.replace(at, 11, "VERSION = 2");
    {
        // The block scope destroys newer before the remaining calls go through again.
        RemoteSshManager newer(options_for(sshd, changed));
        info = connect_answering(newer, host, passphrase);
        EXPECT_EQ(info.state, RemoteConnectionState::error);
        // The changed service is refused with remote_helper_start_failed, and its auth output is
        // printed on failure.
        EXPECT_EQ(info.error.value_or(""), "remote_helper_start_failed") << info.auth_output;
        newer.shutdown_all();
    }

    // The connection held by again still works after the refused attempt.
    ASSERT_TRUE(send_remote_rpc(again, "loop", "sessions.stop", {{"sessionId", "r1"}, {"instanceId", instance}}));
    ASSERT_TRUE(send_remote_rpc(again, "loop", "server.stop", json::object()));
    again.shutdown_all();
}

}  // namespace
}  // namespace mivora
