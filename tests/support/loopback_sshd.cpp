/*
 * Starts a private OpenSSH server on a free loopback port for tests that need a real SSH peer. The
 * constructor generates host and client ed25519 keys in dir_'s folder, authorizes the client key,
 * and writes an sshd config and a client config. It then spawns sshd in the foreground with stderr
 * sent to a log and polls until the port accepts connections. Any failure sets error_ and returns
 * early; the destructor terminates a running daemon. target and client_options give the login and
 * the ssh options that point a client at these files.
 */
#include "support/loopback_sshd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

extern char** environ;

namespace mivora::testing {
namespace {
namespace fs = std::filesystem;

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";

// argv[0] must be a full path, as posix_spawn does no PATH search; the result is the exit code, or
// -1 when spawning failed or the child died from a signal.
int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Binding port 0 lets the kernel pick a free loopback port, which is read back and released so
// sshd can bind it; 0 when binding fails.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Succeeds once something listens on the port, which is how the constructor learns that sshd is
// ready.
bool accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

std::string user_name() {
    const passwd* entry = ::getpwuid(::getuid());
    // Without a passwd entry for the current uid the login name falls back to "root".
    return entry ? entry->pw_name : "root";
}

}  // namespace

bool LoopbackSshd::available() { return ::access(kSshd, X_OK) == 0 && ::access(kKeygen, X_OK) == 0; }

LoopbackSshd::LoopbackSshd(std::string passphrase) {
    const fs::path base = dir_.path();
    home_ = base / "home";
    fs::create_directories(home_);
    client_key_ = base / "client_key";
    known_hosts_ = base / "known_hosts";
    client_config_ = base / "ssh_config";
    // The host key gets an empty passphrase so sshd can load it unattended; the client key gets
    // the caller's passphrase.
    if (run({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", (base / "host_key").string()}) != 0 ||
        run({kKeygen, "-q", "-t", "ed25519", "-N", passphrase, "-f", client_key_.string()}) != 0) {
        error_ = "ssh-keygen failed";
        return;
    }
    // ssh-keygen writes the public half next to the key with ".pub" appended; copying it makes the
    // client key the only authorized one.
    fs::copy_file(base / "client_key.pub", base / "authorized_keys");
    // known_hosts starts empty, so with StrictHostKeyChecking ask the first connection has to
    // accept the host key.
    std::ofstream(known_hosts_).close();
    // sshd refuses group- or world-writable paths to its keys under StrictModes; it is off here
    // because the temporary folder's parents are not ours to change.
    port_ = free_port();
    std::ofstream(base / "sshd_config") << "Port " << port_ << "\n"
                                        << "ListenAddress 127.0.0.1\n"
                                        << "HostKey " << (base / "host_key").string() << "\n"
                                        << "PidFile " << (base / "sshd.pid").string() << "\n"
                                        << "AuthorizedKeysFile " << (base / "authorized_keys").string() << "\n"
                                        << "UsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                                        << "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                                        << "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\n"
                                        << "PrintMotd no\nPrintLastLog no\nUseDNS no\nMaxStartups 64\n"
                                        << "SetEnv HOME=" << home_.string() << "\n";
    // IdentityAgent none and IdentitiesOnly yes make the client offer only client_key, never keys
    // held by an agent.
    std::ofstream(client_config_) << "Host *\n  IdentityAgent none\n  IdentitiesOnly yes\n"
                                  << "  IdentityFile " << client_key_.string() << "\n"
                                  << "  UserKnownHostsFile " << known_hosts_.string() << "\n"
                                  << "  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking ask\n"
                                  << "  PasswordAuthentication no\n  KbdInteractiveAuthentication no\n"
                                  << "  LogLevel ERROR\n";
    // Run as root (as in some containers), sshd wants its privilege-separation folder.
    if (::geteuid() == 0 && !fs::exists("/run/sshd")) {
        std::error_code ec;
        fs::create_directories("/run/sshd", ec);
        fs::permissions("/run/sshd", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec, ec);
    }
    // -D keeps sshd in the foreground, so the spawned pid is the daemon itself and can be waited
    // on and killed; -e sends its log to stderr.
    std::vector<std::string> args = {kSshd, "-D", "-e", "-f", (base / "sshd_config").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 2, (base / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, kSshd, &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        error_ = "sshd did not start";
        return;
    }
    pid_ = pid;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!accepts(port_)) {
        int status = 0;
        // Either sshd has already exited and waitpid reaped it, or 30 seconds passed with the port
        // still closed; the log then becomes part of error_.
        if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > until) {
            std::ifstream log(base / "sshd.log");
            error_ = "sshd did not listen: " + std::string(std::istreambuf_iterator<char>(log), {});
            // A daemon still running at the deadline is terminated and reaped; pid_ -1 keeps the
            // destructor from signalling it again.
            if (::waitpid(pid_, &status, WNOHANG) == 0) ::kill(pid_, SIGTERM), ::waitpid(pid_, &status, 0);
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// SIGTERM then a blocking waitpid, so the daemon is reaped before the members, dir_ among them,
// are destroyed.
LoopbackSshd::~LoopbackSshd() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string LoopbackSshd::target() const { return user_name() + "@127.0.0.1"; }

std::vector<std::string> LoopbackSshd::client_options() const {
    // The known_hosts path is passed again with -o, alongside the config file that already names
    // it.
    return {"-F", client_config_.string(), "-o", "UserKnownHostsFile=" + known_hosts_.string()};
}

}  // namespace mivora::testing
