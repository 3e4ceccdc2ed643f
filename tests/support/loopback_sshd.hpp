#pragma once
// A throw-away OpenSSH server on 127.0.0.1 for tests and benchmarks: its own host key, one client
// key (with a passphrase when asked) in its authorized_keys, and HOME of the sessions pointed at a
// folder of its own, so nothing of the real home is read or written. It serves the user running
// the test, which is all an unprivileged sshd can do. `available()` is false when sshd or
// ssh-keygen is not installed; callers skip then.
#include <sys/types.h>

#include <cstdint>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace mivora::testing {

class LoopbackSshd {
public:
    static bool available();

    explicit LoopbackSshd(std::string passphrase = "");
    ~LoopbackSshd();
    LoopbackSshd(const LoopbackSshd&) = delete;
    LoopbackSshd& operator=(const LoopbackSshd&) = delete;

    // False with `error()` set when the server did not come up.
    bool running() const { return pid_ > 0; }
    const std::string& error() const { return error_; }

    std::uint16_t port() const { return port_; }
    std::string target() const;                          // user@127.0.0.1
    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& client_key() const { return client_key_; }
    const std::filesystem::path& known_hosts() const { return known_hosts_; }
    const std::filesystem::path& folder() const { return dir_.path(); }
    // Leading options for ssh: its own client configuration (no agent, no other identities, this
    // known-hosts file, prompts for an unknown host key).
    std::vector<std::string> client_options() const;

private:
    TempDir dir_;
    std::filesystem::path home_;
    std::filesystem::path client_key_;
    std::filesystem::path known_hosts_;
    std::filesystem::path client_config_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::string error_;
};

}  // namespace mivora::testing
