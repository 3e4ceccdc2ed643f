/*
 * Keeps one running copy per user. acquire takes an exclusive non-blocking flock on "{name}.lock";
 * the winner binds and listens on "{name}.sock", and any other process connects to that socket
 * instead. A later copy calls forward: it sends the length-prefixed message that
 * encode_second_instance_message builds, half-closes, and waits for an "ok\n" or "refused\n"
 * receipt. The first copy calls serve, which starts a thread polling the listening socket and an
 * eventfd and handles connections one at a time. The destructor wakes and joins that thread
 * through the eventfd before it closes descriptors.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "core/paths.hpp"

namespace mivora {

namespace fs = std::filesystem;

namespace {

// decode refuses any input that does not start with these bytes, before it reads any length.
constexpr std::string_view kMagic = "MIVORA-SI1\n";
constexpr std::uint32_t kMaxArgs = 4096;
// Caps each argument, the working folder and the token; take_piece checks a length field against
// it before copying anything, so a length near 4 GiB is refused rather than trusted.
constexpr std::uint32_t kMaxPiece = 64 * 1024;
// Bounds both the read in handle_connection and the input decode accepts.
constexpr std::size_t kMaxMessage = 1024 * 1024;
// set_timeouts turns this into a timeval of {5, 0}. It bounds each single send or recv, not the
// whole exchange.
constexpr int kIoTimeoutMs = 5000;

std::string errno_text(int err) { return std::strerror(err); }

// Appends most significant byte first; 258 becomes the bytes 00 00 01 02.
void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The inverse of put_u32. With fewer than 4 bytes it returns false and leaves `in` untouched.
bool take_u32(std::string_view& in, std::uint32_t& v) {
    if (in.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
    in.remove_prefix(4);
    return true;
}

// Consumes a 32-bit length and that many bytes. Callers give up on the whole message at the first
// failure, so it does not matter where `in` was left.
Result<std::string> take_piece(std::string_view& in) {
    std::uint32_t length = 0;
    if (!take_u32(in, length)) return fail("truncated length");
    if (length > kMaxPiece) return fail("piece too long");
    if (in.size() < length) return fail("truncated piece");
    std::string piece(in.substr(0, length));
    in.remove_prefix(length);
    return piece;
}

// Once these are set, a send or recv blocked longer than 5 s fails, and write_all and read_all
// report that as failure.
void set_timeouts(int fd) {
    timeval tv{kIoTimeoutMs / 1000, (kIoTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// SO_PEERCRED reports the credentials the peer had when it connected. If they cannot be read, the
// peer counts as another user.
bool peer_is_this_user(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return credentials.uid == ::getuid();
}

// MSG_NOSIGNAL makes a vanished peer return an error instead of raising SIGPIPE. Partial sends are
// resumed, and a zero return counts as failure so the loop cannot spin.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads to the end of the stream; false on an error, a time-out or more than `limit` bytes.
bool read_all(int fd, std::string& out, std::size_t limit) {
    // The limit is checked after each append, so up to limit plus one buffer may be held before
    // false is returned. A 3-byte "ok\n" under a limit of 256 returns true at end of stream.
    char buffer[8192];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > limit) return false;
    }
}

// sun_path must also hold the terminating NUL, so a path as long as the array is refused. The
// memcpy copies that NUL too.
Result<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) return fail(fmt::format("socket path too long: {}", text));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// A connected socket to the running copy, or -1.
int connect_to(const sockaddr_un& address) {
    // A missing socket file and a socket with no listener both give -1; acquire treats either as
    // "not answering yet" and retries.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// With args {"a"} and an empty folder and token, this gives the magic, 00000001, 00000001 'a',
// 00000000, 00000000. Sizes are narrowed to 32 bits here, and the limits are enforced only on
// decode.
std::string encode_second_instance_message(const SecondInstanceMessage& message) {
    std::string out(kMagic);
    put_u32(out, static_cast<std::uint32_t>(message.args.size()));
    for (const auto& a : message.args) {
        put_u32(out, static_cast<std::uint32_t>(a.size()));
        out += a;
    }
    for (const std::string* piece : {&message.working_folder, &message.activation_token}) {
        put_u32(out, static_cast<std::uint32_t>(piece->size()));
        out += *piece;
    }
    return out;
}

// The total size is checked first and the count is checked before the loop, so neither oversized
// input nor a huge count triggers work. Refusing trailing bytes makes each connection carry
// exactly one message.
Result<SecondInstanceMessage> decode_second_instance_message(std::string_view in) {
    if (in.size() > kMaxMessage) return fail("message too long");
    if (!in.starts_with(kMagic)) return fail("not a second-instance message");
    in.remove_prefix(kMagic.size());
    std::uint32_t count = 0;
    if (!take_u32(in, count)) return fail("truncated argument count");
    if (count > kMaxArgs) return fail("too many arguments");
    SecondInstanceMessage message;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto piece = take_piece(in);
        if (!piece) return fail(piece.error());
        message.args.push_back(std::move(*piece));
    }
    auto folder = take_piece(in);
    if (!folder) return fail(folder.error());
    message.working_folder = std::move(*folder);
    auto token = take_piece(in);
    if (!token) return fail(token.error());
    message.activation_token = std::move(*token);
    if (!in.empty()) return fail("trailing bytes");
    return message;
}

// XDG_RUNTIME_DIR is used only when it is absolute, a directory and owned by this user. Otherwise
// the application-data folder is used, created with mode 0700 if needed.
Result<fs::path> single_instance_dir() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        struct stat st{};
        if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) return fs::path(runtime);
    }
    auto data = app_data_dir();
    if (!data) return fail(data.error());
    if (auto made = create_private_dir(*data, 0700); !made) return fail(made.error());
    return *data;
}

Result<std::unique_ptr<SingleInstanceGuard>> SingleInstanceGuard::acquire(const fs::path& dir, const std::string& name,
                                                                          std::chrono::milliseconds patience) {
    // The constructor is private, hence new rather than make_unique. On any failure below, the
    // guard is destroyed and the destructor closes whatever was opened, which releases the lock.
    std::unique_ptr<SingleInstanceGuard> guard(new SingleInstanceGuard());
    guard->socket_path_ = dir / (name + ".sock");
    auto address = socket_address(guard->socket_path_);
    if (!address) return fail(address.error());
    const fs::path lock_path = dir / (name + ".lock");
    // O_NOFOLLOW refuses a symbolic link at the lock path. The file is only ever flocked, never
    // written.
    guard->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (guard->lock_fd_ < 0) return fail(fmt::format("cannot open {}: {}", lock_path.string(), errno_text(errno)));

    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        // The kernel drops a flock when its holder's descriptor closes, so a copy that crashed
        // leaves the file behind but not the lock.
        if (::flock(guard->lock_fd_, LOCK_EX | LOCK_NB) == 0) {
            // Ours now: a socket left by a copy that ended is stale.
            ::unlink(guard->socket_path_.c_str());
            guard->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (guard->listen_fd_ < 0) return fail(fmt::format("cannot make a socket: {}", errno_text(errno)));
            // bind creates the socket file and fails if the path already exists, which is why the
            // stale one is unlinked first.
            if (::bind(guard->listen_fd_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
                return fail(fmt::format("cannot bind {}: {}", guard->socket_path_.string(), errno_text(errno)));
            // The folder is private already; the socket is the user's alone as well.
            (void)::chmod(guard->socket_path_.c_str(), 0600);
            if (::listen(guard->listen_fd_, 16) != 0)
                return fail(fmt::format("cannot listen on {}: {}", guard->socket_path_.string(), errno_text(errno)));
            // The role is set only after bind and listen have both succeeded.
            guard->role_ = Role::Primary;
            return guard;
        }
        // EWOULDBLOCK means another process holds the lock; any other errno is a real failure.
        if (errno != EWOULDBLOCK && errno != EINTR)
            return fail(fmt::format("cannot lock {}: {}", lock_path.string(), errno_text(errno)));
        // A successful connect means the holder is already listening.
        if (int fd = connect_to(*address); fd >= 0) {
            if (!peer_is_this_user(fd)) {
                ::close(fd);
                return fail(fmt::format("{} belongs to another user", guard->socket_path_.string()));
            }
            guard->connected_fd_ = fd;
            guard->role_ = Role::Secondary;
            return guard;
        }
        // The running copy holds the lock but is not listening yet (or is just ending).
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(fmt::format("the running copy holds {} but does not answer on {}", lock_path.string(),
                                    guard->socket_path_.string()));
        ::usleep(50 * 1000);
    }
}

// The thread is woken and joined before any descriptor closes, so it never polls a closed one.
// Only the primary (listen_fd_ set) removes the socket file. The lock is closed last, so a
// newcomer that wins it finds the socket already gone.
SingleInstanceGuard::~SingleInstanceGuard() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (stop_fd_ >= 0) ::close(stop_fd_);
    if (connected_fd_ >= 0) ::close(connected_fd_);
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(socket_path_.c_str());
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

// shutdown(SHUT_WR) gives the primary's read_all its end of stream. Without it, both sides would
// wait until the time-outs.
Unit SingleInstanceGuard::forward(const SecondInstanceMessage& message) {
    if (role_ != Role::Secondary || connected_fd_ < 0) return fail("not connected to a running copy");
    const int fd = connected_fd_;
    set_timeouts(fd);
    if (!write_all(fd, encode_second_instance_message(message)))
        return fail(fmt::format("cannot send to the running copy: {}", errno_text(errno)));
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    if (!read_all(fd, reply, 256)) return fail("no receipt from the running copy");
    if (reply != "ok\n") return fail(fmt::format("the running copy refused the message: {}", reply));
    return {};
}

// The eventfd and the callback are set before the thread starts, because accept_loop reads both.
Unit SingleInstanceGuard::serve(Callback callback) {
    if (role_ != Role::Primary || listen_fd_ < 0) return fail("not the running copy");
    if (thread_.joinable()) return fail("already serving");
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) return fail(fmt::format("cannot make an eventfd: {}", errno_text(errno)));
    callback_ = std::move(callback);
    thread_ = std::thread([this] { accept_loop(); });
    return {};
}

// poll waits without a time-out. Any event on the eventfd ends the loop, and a failed accept is
// skipped so one bad connection does not stop serving.
void SingleInstanceGuard::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        handle_connection(fd);
    }
}

// This runs on the accept thread, so a slow sender holds up others for at most the 5 s time-outs.
// The receipt is sent before the callback runs, so forward does not wait for the callback's work.
void SingleInstanceGuard::handle_connection(int fd) {
    if (!peer_is_this_user(fd)) {
        ::close(fd);
        return;
    }
    set_timeouts(fd);
    std::string bytes;
    const bool complete = read_all(fd, bytes, kMaxMessage);
    // A read that failed or overran kMaxMessage is refused without being decoded.
    auto message = complete ? decode_second_instance_message(bytes) : Result<SecondInstanceMessage>(fail("incomplete message"));
    if (!message) {
        std::fprintf(stderr, "Refused a second-instance message: %s\n", message.error().c_str());
        (void)write_all(fd, "refused\n");
        ::close(fd);
        return;
    }
    (void)write_all(fd, "ok\n");
    ::close(fd);
    if (callback_) callback_(std::move(*message));
}

}  // namespace mivora
