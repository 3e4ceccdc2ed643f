#pragma once
// One running copy per user session: the first process holds a lock file and listens on a Unix
// socket beside it in $XDG_RUNTIME_DIR (else the application-data folder); a later process sends
// its arguments and working folder there and exits.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.hpp"

namespace mivora {

struct SecondInstanceMessage {
    std::vector<std::string> args;  // program name first
    std::string working_folder;
    // The later copy's startup activation token, which lets the running copy bring its window to
    // the front; empty when it had none.
    std::string activation_token;
};

// The wire form: "MIVORA-SI1\n", a 32-bit big-endian argument count, each argument as a 32-bit
// big-endian length and its bytes, then the working folder and the activation token the same way;
// nothing after them.
std::string encode_second_instance_message(const SecondInstanceMessage& message);
// Refuses anything else, and more than 4096 arguments, a piece over 64 KiB or a message over 1 MiB.
Result<SecondInstanceMessage> decode_second_instance_message(std::string_view bytes);

// Where the lock file and the socket live: $XDG_RUNTIME_DIR when it is an absolute path, else the
// application-data folder.
Result<std::filesystem::path> single_instance_dir();

class SingleInstanceGuard {
public:
    enum class Role { Primary, Secondary };
    using Callback = std::function<void(SecondInstanceMessage)>;

    // Takes "{name}.lock" in `dir` (or finds it held by a running copy whose socket "{name}.sock"
    // answers). A copy that holds the lock without answering for `patience` is an error.
    static Result<std::unique_ptr<SingleInstanceGuard>> acquire(const std::filesystem::path& dir, const std::string& name,
                                                                std::chrono::milliseconds patience = std::chrono::seconds(5));
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    Role role() const { return role_; }
    const std::filesystem::path& socket_path() const { return socket_path_; }

    // Secondary: hands the message to the running copy and waits (bounded) for its receipt.
    Unit forward(const SecondInstanceMessage& message);

    // Primary: accepts messages on a thread of its own. Only peers of this user are heard; each
    // well-formed message goes to `callback` on that thread, a malformed one is refused.
    Unit serve(Callback callback);

private:
    SingleInstanceGuard() = default;
    void accept_loop();
    void handle_connection(int fd);

    Role role_ = Role::Primary;
    std::filesystem::path socket_path_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int connected_fd_ = -1;  // secondary: the socket to the running copy
    int stop_fd_ = -1;       // eventfd that ends the accept loop
    Callback callback_;
    std::thread thread_;
};

}  // namespace mivora
