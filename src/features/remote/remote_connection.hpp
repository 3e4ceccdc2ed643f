#pragma once
// One live ssh connection per remote host.
//
// `ssh` (from PATH unless RemoteSshOptions names another program, with its leading options first)
// runs in a 24x4096 pseudo-terminal, so its own prompts (host key, password) reach the user as the
// connection's authentication output and the user's answers go back through send_auth_input. The
// remote command is shell-neutral: `exec sh -c '…' <base64 bootstrap>`, so a login shell of fish
// or tcsh runs it as bash does. The bootstrap asks for the service script, checks its digest,
// starts it and prints its descriptor; the output parser (remote_output_parser.hpp) turns that into
// events.
//
// ssh is started as its own control master on a private socket; once the service is ready its port
// is forwarded to a 0600 Unix socket in a 0700 folder (`-O forward`), never to a TCP port that other
// local users could reach.
//
// Threads per connection: the connection thread (starts ssh, reads and parses its output), the
// upload thread (writes the script when asked) and the watchdog (time limits, ssh's exit). Locks: the
// manager's map lock, then a connection's own; a connection's info lock may be taken before its
// terminal lock, never after. `stopped` is set once by shutdown() and checked before every change, so
// a late event never revives a shut-down connection. A failure ends ssh.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json_codec.hpp"
#include "features/remote/remote_hosts.hpp"
#include "features/remote/remote_output_parser.hpp"
#include "platform/pty.hpp"

namespace mivora {

enum class RemoteConnectionState { disconnected, connecting, authenticating, deploying, connected, error };
std::string_view remote_connection_state_name(RemoteConnectionState state);

struct RemoteServerInfo {
    std::uint16_t port = 0;
    std::uint32_t version = 0;
    std::uint32_t pid = 0;
    std::string root;
    std::uint32_t protocol = 0;
};

struct RemoteConnectionInfo {
    std::string host_id;
    RemoteConnectionState state = RemoteConnectionState::disconnected;
    std::optional<std::string> error;
    std::string auth_output;
    std::uint64_t auth_revision = 0;
    std::optional<RemoteServerInfo> server;
};

class RemoteConnection;

struct RemoteSshOptions {
    std::string program = "ssh";
    std::vector<std::string> leading_options;  // before the connection's own, e.g. "-F", "<file>"
    std::string service_script;                // the text uploaded to the host
    std::filesystem::path socket_folder;       // where control and forward sockets go (made 0700)
    // Proves the service over the forward; the connection is "connected" when it succeeds.
    std::function<Unit(RemoteConnection&, const ServerDescriptor&)> handshake;
    std::chrono::seconds authenticate_limit{600};
    std::chrono::seconds deploy_limit{90};
};

// The argument list after the program (for a connection with `nonce` whose control socket is
// `control_socket`), and the one remote command inside it.
std::vector<std::string> remote_ssh_arguments(const RemoteSshOptions& options, const RemoteHost& host,
                                              const std::string& control_socket, const std::string& remote_command);
std::string remote_bootstrap_command(std::string_view nonce, std::string_view digest);

class RemoteConnection : public std::enable_shared_from_this<RemoteConnection> {
public:
    RemoteConnection(RemoteHost host, std::shared_ptr<const RemoteSshOptions> options);
    ~RemoteConnection();

    const RemoteHost& host() const { return host_; }
    RemoteConnectionInfo info() const;
    // The user's answer to a prompt, written into ssh's terminal.
    Unit send_auth_input(std::string_view text);
    // The Unix socket the service is reached by, once connected.
    std::optional<std::filesystem::path> forward_socket() const;
    std::optional<ServerDescriptor> descriptor() const;

    void start();
    void shutdown();
    void fail(std::string code);
    bool stopped() const { return stopped_.load(); }

private:
    void run();
    void upload();
    void watch();
    void release_terminal();
    bool handle(const ControlEvent& event);
    Unit open_forward(const ServerDescriptor& descriptor);

    const RemoteHost host_;
    const std::shared_ptr<const RemoteSshOptions> options_;
    mutable std::mutex info_mutex_;
    RemoteConnectionInfo info_;
    mutable std::mutex terminal_mutex_;
    std::shared_ptr<platform::Pty> terminal_;
    mutable std::mutex descriptor_mutex_;
    std::optional<ServerDescriptor> descriptor_;
    std::optional<std::filesystem::path> forward_socket_;
    std::mutex carry_mutex_;
    std::string utf8_carry_;
    std::atomic<bool> stopped_{false};
    std::filesystem::path folder_;  // this connection's private socket folder
    std::string control_socket_;
};

class RemoteSshManager {
public:
    explicit RemoteSshManager(RemoteSshOptions options);
    ~RemoteSshManager();

    Result<RemoteConnectionInfo> connect(const RemoteHost& host);
    Result<std::shared_ptr<RemoteConnection>> get_connection(const std::string& host_id) const;
    RemoteConnectionInfo disconnect_host(const std::string& host_id);
    // Shuts every connection down (each ends its ssh); entries stay. Called on the exit path.
    void shutdown_all();

private:
    std::shared_ptr<const RemoteSshOptions> options_;
    mutable std::mutex map_mutex_;
    std::map<std::string, std::shared_ptr<RemoteConnection>> connections_;
};

}  // namespace mivora

template <>
struct mivora::JsonCodec<mivora::RemoteConnectionInfo> {
    static json write(const RemoteConnectionInfo& info);
};
