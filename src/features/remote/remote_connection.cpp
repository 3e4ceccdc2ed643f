/*
 * Runs SSH connections to remote hosts and tracks each one's state. RemoteSshManager keeps one
 * RemoteConnection per host id. start launches a detached thread that creates a private socket
 * folder, spawns ssh in a pseudo-terminal as control master with a bootstrap command, and feeds
 * the output to a nonce-keyed parser. Parser events move the state through deploying, where the
 * service script is typed in base64 lines, to connected, once a socket forward is opened and the
 * handshake succeeds. watch enforces time limits. Separate mutexes guard info_, terminal_ and
 * descriptor_, and stopped_ keeps later threads from overwriting a shutdown.
 */
#include "features/remote/remote_connection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/base64.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "core/utf8_text.hpp"
#include "features/remote/remote_bootstrap_files.hpp"
#include "platform/process.hpp"

// The process environment, copied by child_environment.
extern char** environ;

namespace mivora {
namespace {

using namespace std::chrono_literals;

// With no bootstrap.py among the embedded files the result is empty, and the remote side then
// receives an empty program.
std::string_view bootstrap_template() {
    for (const auto& file : embedded_remote_bootstrap_files())
        if (file.name == "bootstrap.py") return file.text;
    return {};
}

// Searching resumes after the inserted text, so a replacement containing `from` is not replaced
// again. Example: replacing "@NONCE@" in "a@NONCE@b" with "f00" gives "af00b", and the next search
// starts at index 4.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Passes the parent's environment through but drops every TERM entry and sets TERM=xterm-256color,
// so exactly one TERM entry reaches ssh.
std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (!std::string_view(*e).starts_with("TERM=")) env.emplace_back(*e);
    env.emplace_back("TERM=xterm-256color");
    return env;
}

}  // namespace

// A value outside the listed enumerators is named "error".
std::string_view remote_connection_state_name(RemoteConnectionState state) {
    switch (state) {
        case RemoteConnectionState::disconnected: return "disconnected";
        case RemoteConnectionState::connecting: return "connecting";
        case RemoteConnectionState::authenticating: return "authenticating";
        case RemoteConnectionState::deploying: return "deploying";
        case RemoteConnectionState::connected: return "connected";
        case RemoteConnectionState::error: return "error";
    }
    return "error";
}

// error and server are written only when set, while authOutput and authRevision are always
// present.
json JsonCodec<RemoteConnectionInfo>::write(const RemoteConnectionInfo& info) {
    json out = json::object();
    out["hostId"] = info.host_id;
    out["state"] = std::string(remote_connection_state_name(info.state));
    if (info.error) out["error"] = *info.error;
    out["authOutput"] = info.auth_output;
    out["authRevision"] = info.auth_revision;
    if (info.server) {
        json server = json::object();
        server["port"] = info.server->port;
        server["version"] = info.server->version;
        server["pid"] = info.server->pid;
        server["root"] = info.server->root;
        server["protocol"] = info.server->protocol;
        out["server"] = std::move(server);
    }
    return out;
}

// The login shell only sees `exec sh -c '<script>' <base64>`: no quote, backslash or "!" inside
// the script, and a base64 word after it, read alike by sh, bash, fish and tcsh.
std::string remote_bootstrap_command(std::string_view nonce, std::string_view digest) {
    // The placeholders are filled first, and the whole program is then base64-encoded into a
    // single word. sh -c passes that word as $0, which python3 decodes and runs. Without python3
    // the remote side prints remote_python_required and exits 127; run() later looks for that text
    // in auth_output.
    std::string program = replace_all(replace_all(std::string(bootstrap_template()), "@NONCE@", nonce), "@DIGEST@", digest);
    return "exec sh -c 'if command -v python3 >/dev/null 2>&1; then exec python3 -c "
           "\"import base64,sys;exec(base64.b64decode(sys.argv[1]))\" \"$0\"; "
           "else echo remote_python_required; exit 127; fi' " +
           base64_encode(program);
}

std::vector<std::string> remote_ssh_arguments(const RemoteSshOptions& options, const RemoteHost& host,
                                              const std::string& control_socket, const std::string& remote_command) {
    // The caller's leading options come first. -T requests no remote tty. ControlMaster=yes with
    // -S makes this ssh the master that open_forward later talks to, and ControlPersist=no ends
    // the master together with this session. BatchMode=no and StrictHostKeyChecking=ask let
    // password and host-key prompts appear on the terminal, where send_auth_input answers them.
    std::vector<std::string> args = options.leading_options;
    for (const char* a : {"-T", "-o", "BatchMode=no", "-o", "StrictHostKeyChecking=ask", "-o",
                          "ExitOnForwardFailure=yes", "-o", "ConnectTimeout=20", "-o", "ServerAliveInterval=15", "-o",
                          "ServerAliveCountMax=3", "-o", "ControlMaster=yes", "-o", "ControlPersist=no", "-o",
                          "StreamLocalBindUnlink=yes", "-S"})
        args.emplace_back(a);
    args.push_back(control_socket);
    if (host.port) {
        args.emplace_back("-p");
        args.push_back(std::to_string(*host.port));
    }
    if (host.identity_file) {
        args.emplace_back("-i");
        args.push_back(*host.identity_file);
    }
    // "--" ends ssh's options, so a target beginning with '-' cannot be read as an option.
    args.emplace_back("--");
    args.push_back(host.target);
    args.push_back(remote_command);
    return args;
}

// The state is connecting from construction, so the info returned by connect before start already
// shows it.
RemoteConnection::RemoteConnection(RemoteHost host, std::shared_ptr<const RemoteSshOptions> options)
    : host_(std::move(host)), options_(std::move(options)) {
    info_.host_id = host_.id;
    info_.state = RemoteConnectionState::connecting;
}

// Removes the socket folder together with its control and forward sockets; a failure to remove is
// ignored.
RemoteConnection::~RemoteConnection() {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

RemoteConnectionInfo RemoteConnection::info() const {
    std::lock_guard lock(info_mutex_);
    return info_;
}

std::optional<std::filesystem::path> RemoteConnection::forward_socket() const {
    std::lock_guard lock(descriptor_mutex_);
    return forward_socket_;
}

std::optional<ServerDescriptor> RemoteConnection::descriptor() const {
    std::lock_guard lock(descriptor_mutex_);
    return descriptor_;
}

Unit RemoteConnection::send_auth_input(std::string_view text) {
    std::lock_guard lock(terminal_mutex_);
    if (!terminal_) return mivora::fail("remote_not_connected");
    return terminal_->write(text);
}

// The pointer is taken out under the lock but killed and waited for outside it, so send_auth_input
// and upload are not blocked during the wait. A second call finds the pointer empty and returns.
void RemoteConnection::release_terminal() {
    std::shared_ptr<platform::Pty> terminal;
    {
        std::lock_guard lock(terminal_mutex_);
        terminal = std::move(terminal_);
    }
    if (!terminal) return;
    terminal->child()->kill_tree();
    (void)terminal->child()->wait();
    terminal->cancel();
}

// stopped_ is set first, so fail() and the connection threads stop changing info_ and the final
// state stays disconnected.
void RemoteConnection::shutdown() {
    stopped_.store(true);
    release_terminal();
    {
        std::lock_guard lock(descriptor_mutex_);
        descriptor_.reset();
        forward_socket_.reset();
    }
    std::lock_guard lock(info_mutex_);
    info_.state = RemoteConnectionState::disconnected;
    info_.error.reset();
}

// Does nothing after shutdown, so a failing thread cannot turn disconnected into error.
void RemoteConnection::fail(std::string code) {
    if (stopped_.load()) return;
    std::lock_guard lock(info_mutex_);
    info_.state = RemoteConnectionState::error;
    info_.error = std::move(code);
}

// The thread holds a shared_ptr, keeping the connection alive after the manager replaces it.
// shared_from_this requires the object to be owned by a shared_ptr, as connect does.
void RemoteConnection::start() {
    std::thread([self = shared_from_this()] { self->run(); }).detach();
}

void RemoteConnection::run() {
    auto failed = [this](std::string code) {
        fail(std::move(code));
        release_terminal();
    };
    // A private folder for the control and forward sockets: no other local user reaches them.
    auto base = options_->socket_folder.empty() ? std::filesystem::temp_directory_path() : options_->socket_folder;
    // mkdtemp replaces XXXXXX in place and creates the directory with mode 0700; the control
    // socket is "c" inside it.
    std::string pattern = (base / "mivora-ssh-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return failed("remote_local_port_failed");
    folder_ = pattern;
    control_socket_ = (folder_ / "c").string();

    // A fresh random value for each connection goes both into the bootstrap and into the parser's
    // markers.
    const std::string nonce = random_hex128();
    // Digest of the service script, filled into the bootstrap's @DIGEST@ placeholder.
    const std::string digest = sha256_hex_of({options_->service_script});
    RemoteOutputParser parser(ControlMarkers::for_nonce(nonce));
    platform::PtyCommand command{options_->program,
                                 remote_ssh_arguments(*options_, host_, control_socket_,
                                                      remote_bootstrap_command(nonce, digest)),
                                 std::nullopt, child_environment()};
    auto spawned = platform::Pty::spawn(command, {24, 4096});
    if (!spawned) return failed("remote_ssh_start_failed: " + spawned.error());
    // A shutdown that came while ssh was spawning ends the new process here, before terminal_ ever
    // holds it.
    if (stopped_.load()) {
        (*spawned)->child()->kill_tree();
        (void)(*spawned)->child()->wait();
        return;
    }
    auto terminal = *spawned;
    {
        // Checked again under info_mutex_ right before terminal_ is published; the nested lock
        // order here is info_mutex_ then terminal_mutex_.
        std::lock_guard info_lock(info_mutex_);
        if (stopped_.load()) {
            terminal->child()->kill_tree();
            return;
        }
        std::lock_guard terminal_lock(terminal_mutex_);
        terminal_ = terminal;
        info_.state = RemoteConnectionState::authenticating;
    }
    // watch starts only after terminal_ is set; otherwise its first check would find no terminal
    // and stop watching.
    std::thread([self = shared_from_this()] { self->watch(); }).detach();

    std::string buffer(8192, '\0');
    while (true) {
        // A read error or zero bytes ends the loop as the end of the session.
        auto n = terminal->read(buffer);
        if (!n || *n == 0) break;
        if (stopped_.load()) return;
        // When handle returns false it has already set the state and released the terminal, so the
        // thread ends without the classification below.
        for (const auto& event : parser.feed(std::string_view(buffer.data(), *n)))
            if (!handle(event)) return;
    }
    // Output ended without a handled error event. A connected session becomes disconnected with
    // remote_ssh_disconnected. Any other state, unless already error, becomes error, with
    // remote_python_required if the bootstrap printed it and remote_ssh_closed_before_ready
    // otherwise.
    if (!stopped_.load()) {
        std::lock_guard lock(info_mutex_);
        if (info_.state == RemoteConnectionState::connected) {
            info_.state = RemoteConnectionState::disconnected;
            info_.error = "remote_ssh_disconnected";
        } else if (info_.state != RemoteConnectionState::error) {
            info_.state = RemoteConnectionState::error;
            info_.error = info_.auth_output.find("remote_python_required") != std::string::npos
                              ? "remote_python_required"
                              : "remote_ssh_closed_before_ready";
        }
    }
    release_terminal();
}

// False when the connection thread is to end.
bool RemoteConnection::handle(const ControlEvent& event) {
    // utf8_carry_ keeps bytes between chunks, so a character split across two reads is joined
    // before take_utf8_text converts it. auth_revision grows with every chunk, letting a reader of
    // info() tell that new output arrived.
    if (auto* output = std::get_if<control_event::Output>(&event)) {
        std::string text;
        {
            std::lock_guard lock(carry_mutex_);
            utf8_carry_ += output->bytes;
            text = take_utf8_text(utf8_carry_);
        }
        std::lock_guard lock(info_mutex_);
        append_auth_output(info_.auth_output, text);
        ++info_.auth_revision;
        return true;
    }
    // The upload runs on its own thread, so this read loop keeps draining the terminal while the
    // script is being written into it.
    if (std::holds_alternative<control_event::UploadRequested>(event)) {
        {
            std::lock_guard lock(info_mutex_);
            if (stopped_.load()) return false;
            info_.state = RemoteConnectionState::deploying;
        }
        std::thread([self = shared_from_this()] { self->upload(); }).detach();
        return true;
    }
    // The order is: forward opened, descriptor stored, handshake run. The state becomes connected
    // only if all three succeed and no shutdown has happened, and a missing handshake option
    // counts as a failed handshake.
    if (auto* ready = std::get_if<control_event::Ready>(&event)) {
        if (auto forward = open_forward(ready->descriptor); !forward) {
            fail("remote_ssh_forwarding_failed");
            release_terminal();
            return false;
        }
        {
            std::lock_guard lock(descriptor_mutex_);
            descriptor_ = ready->descriptor;
        }
        Unit proved = options_->handshake ? options_->handshake(*this, ready->descriptor)
                                          : Unit(std::unexpected(std::string("remote_helper_handshake_failed")));
        if (!proved) {
            fail(proved.error());
            release_terminal();
            return false;
        }
        std::lock_guard lock(info_mutex_);
        if (stopped_.load()) return false;
        const auto& d = ready->descriptor;
        info_.server = RemoteServerInfo{d.port, d.version, d.pid, d.root, d.protocol};
        info_.state = RemoteConnectionState::connected;
        info_.error.reset();
        return true;
    }
    fail(std::get<control_event::Error>(event).code);
    release_terminal();
    return false;
}

// Asks the running master to forward the service's loopback port to a Unix socket in the
// connection's private folder (ssh binds it 0600).
Unit RemoteConnection::open_forward(const ServerDescriptor& descriptor) {
    auto socket = folder_ / "s";
    std::vector<std::string> args = options_->leading_options;
    for (const char* a : {"-S", control_socket_.c_str(), "-O", "forward", "-L"}) args.emplace_back(a);
    args.push_back(socket.string() + ":127.0.0.1:" + std::to_string(descriptor.port));
    args.emplace_back("--");
    args.push_back(host_.target);
    platform::SpawnOptions command;
    command.program = options_->program;
    command.args = std::move(args);
    command.kill_on_parent_death = false;
    platform::RunLimits limits;
    limits.timeout = 30s;
    limits.max_output_bytes = 65'536;
    auto ran = platform::run_captured(command, limits);
    if (!ran) return std::unexpected(std::string("forward not started"));
    if (!ran->status.success()) return std::unexpected("forward refused: " + ran->stderr_bytes);
    std::lock_guard lock(descriptor_mutex_);
    forward_socket_ = socket;
    return {};
}

// terminal_mutex_ is held for the whole upload, so send_auth_input cannot interleave text with the
// script. Example: a 2,000-character encoding is sent as lines of 768, 768 and 464 characters,
// then ".", each ending in a carriage return. The lock is released before fail and
// release_terminal, because release_terminal takes the same mutex.
void RemoteConnection::upload() {
    const std::string encoded = base64_encode(options_->service_script);
    std::unique_lock lock(terminal_mutex_);
    if (!terminal_) {
        lock.unlock();
        fail("remote_not_connected");
        return;
    }
    for (std::size_t at = 0; at < encoded.size(); at += 768) {
        if (stopped_.load()) return;
        if (!terminal_->write(encoded.substr(at, 768) + "\r")) {
            lock.unlock();
            fail("remote_upload_failed");
            release_terminal();
            return;
        }
    }
    if (!terminal_->write(".\r")) {
        lock.unlock();
        fail("remote_upload_failed");
        release_terminal();
    }
}

// Polls every 250 ms. authenticate_limit is counted from the start of watch across connecting and
// authenticating, while deploy_limit is counted from the first poll that sees deploying. A
// connected session has no limit and is only checked for the ssh process having exited.
void RemoteConnection::watch() {
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> deploying_since;
    while (true) {
        std::this_thread::sleep_for(250ms);
        if (stopped_.load()) return;
        auto state = info().state;
        if (state == RemoteConnectionState::disconnected || state == RemoteConnectionState::error) return;
        auto now = std::chrono::steady_clock::now();
        bool timed_out = false;
        if (state == RemoteConnectionState::connecting || state == RemoteConnectionState::authenticating) {
            timed_out = now - started > options_->authenticate_limit;
        } else if (state == RemoteConnectionState::deploying) {
            if (!deploying_since) deploying_since = now;
            timed_out = now - *deploying_since > options_->deploy_limit;
        }
        if (timed_out) {
            fail("remote_connect_timeout");
            release_terminal();
            return;
        }
        // The lock is held during try_wait, so release_terminal cannot reset terminal_ while its
        // process is being checked.
        std::unique_lock lock(terminal_mutex_);
        if (!terminal_) break;
        auto exited = terminal_->child()->try_wait();
        if (exited && *exited) break;
    }
    // Same classification as at the end of run, without the python check; a state already
    // disconnected or error is left as it is.
    if (stopped_.load()) return;
    std::lock_guard lock(info_mutex_);
    if (info_.state == RemoteConnectionState::connected) {
        info_.state = RemoteConnectionState::disconnected;
        info_.error = "remote_ssh_disconnected";
    } else if (info_.state != RemoteConnectionState::error && info_.state != RemoteConnectionState::disconnected) {
        info_.state = RemoteConnectionState::error;
        info_.error = "remote_ssh_closed_before_ready";
    }
}

RemoteSshManager::RemoteSshManager(RemoteSshOptions options)
    : options_(std::make_shared<const RemoteSshOptions>(std::move(options))) {}

RemoteSshManager::~RemoteSshManager() { shutdown_all(); }

// A live connection for an identical host record is returned as it is. Any other existing entry is
// shut down and replaced, and the info taken before start shows connecting.
Result<RemoteConnectionInfo> RemoteSshManager::connect(const RemoteHost& host) {
    if (auto valid = validate_remote_host(host); !valid) return fail(valid.error());
    auto connection = std::make_shared<RemoteConnection>(host, options_);
    {
        std::lock_guard lock(map_mutex_);
        if (auto it = connections_.find(host.id); it != connections_.end()) {
            auto info = it->second->info();
            bool live = info.state != RemoteConnectionState::disconnected && info.state != RemoteConnectionState::error;
            if (it->second->host() == host && live) return info;
            it->second->shutdown();
        }
        connections_[host.id] = connection;
    }
    auto info = connection->info();
    connection->start();
    return info;
}

Result<std::shared_ptr<RemoteConnection>> RemoteSshManager::get_connection(const std::string& host_id) const {
    std::lock_guard lock(map_mutex_);
    auto it = connections_.find(host_id);
    if (it == connections_.end()) return fail("remote_not_connected");
    return it->second;
}

// The entry stays in the map, and shutdown runs outside map_mutex_.
RemoteConnectionInfo RemoteSshManager::disconnect_host(const std::string& host_id) {
    std::shared_ptr<RemoteConnection> connection;
    {
        std::lock_guard lock(map_mutex_);
        if (auto it = connections_.find(host_id); it != connections_.end()) connection = it->second;
    }
    // A host id with no entry is reported as disconnected with no error.
    if (!connection) return RemoteConnectionInfo{host_id, RemoteConnectionState::disconnected, {}, {}, 0, {}};
    connection->shutdown();
    return connection->info();
}

// Every connection is shut down while the map lock is held; the entries remain in the map.
void RemoteSshManager::shutdown_all() {
    std::lock_guard lock(map_mutex_);
    for (auto& [id, connection] : connections_) connection->shutdown();
}

}  // namespace mivora
