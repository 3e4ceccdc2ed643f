#pragma once
// What an unfriendly local process does to a loopback listener, for the tests: idle connections held
// from a process of its own (so they spend none of this process's descriptors), a lowered descriptor
// limit, and every remaining descriptor held, as when something else used them up.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mivora::testing {

// Lowers this process's soft descriptor limit; the old one is back when the object goes.
class ScopedDescriptorLimit {
public:
    explicit ScopedDescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min(soft, saved_.rlim_max);
        ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~ScopedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
    ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

// Holds every descriptor this process can still open.
class DescriptorHog {
public:
    DescriptorHog() = default;
    ~DescriptorHog() { release(); }
    DescriptorHog(const DescriptorHog&) = delete;
    DescriptorHog& operator=(const DescriptorHog&) = delete;

    std::size_t fill() {
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
        return fds_.size();
    }
    void release() {
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }

private:
    std::vector<int> fds_;
};

// `count` connections to 127.0.0.1:`port` from a child process, each sending `first_bytes` (nothing
// when empty) and then nothing more, held until the object goes. The child waits for `go()`.
class ConnectionFlood {
public:
    ConnectionFlood(std::uint16_t port, std::size_t count, std::string first_bytes = {})
        : first_bytes_(std::move(first_bytes)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int go[2], ready[2];
        if (::pipe2(go, O_CLOEXEC) != 0) return;
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            ::close(go[0]);
            ::close(go[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) run_child(address, count, go[0], ready[1]);  // never returns
        ::close(go[0]);
        ::close(ready[1]);
        go_ = go[1];
        ready_ = ready[0];
    }
    ~ConnectionFlood() {
        if (go_ >= 0) ::close(go_);  // the child lets its connections go and ends
        if (ready_ >= 0) ::close(ready_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    // Lets the child connect; how many connections it made (within ten seconds).
    std::size_t go() {
        if (go_ < 0 || ready_ < 0) return 0;
        const char byte = 1;
        if (::write(go_, &byte, 1) != 1) return 0;
        pollfd p{ready_, POLLIN, 0};
        if (::poll(&p, 1, 10'000) != 1) return 0;
        std::uint32_t made = 0;
        if (::read(ready_, &made, sizeof made) != static_cast<ssize_t>(sizeof made)) return 0;
        return made;
    }

private:
    // Only system calls from here on: the parent may have had threads when it forked.
    [[noreturn]] void run_child(const sockaddr_in& address, std::size_t count, int go, int ready) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        // None of the parent's sockets stays open in here.
        const int low = std::min(go, ready), high = std::max(go, ready);
        if (low > 3) ::close_range(3, static_cast<unsigned>(low - 1), 0);
        if (high > low + 1) ::close_range(static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0);
        ::close_range(static_cast<unsigned>(high + 1), ~0U, 0);

        char byte;
        if (::read(go, &byte, 1) != 1) ::_exit(0);
        std::uint32_t made = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) break;
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                break;
            }
            if (!first_bytes_.empty()) (void)::send(fd, first_bytes_.data(), first_bytes_.size(), MSG_NOSIGNAL);
            ++made;
        }
        (void)::write(ready, &made, sizeof made);
        while (::read(go, &byte, 1) > 0) {
        }
        ::_exit(0);
    }

    std::string first_bytes_;
    pid_t pid_ = -1;
    int go_ = -1;
    int ready_ = -1;
};

// CPU time this process has used, in seconds.
inline double process_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The CPU time this process used over a second of waiting: a listener that spins uses all of it.
inline double cpu_seconds_over_a_second() {
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return process_cpu_seconds() - before;
}

// How many of `count` files this process can open at once (they are closed again).
inline std::size_t files_that_open(std::size_t count) {
    std::vector<int> files;
    for (std::size_t i = 0; i < count; ++i) files.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    std::size_t opened = 0;
    for (int fd : files)
        if (fd >= 0) {
            ++opened;
            ::close(fd);
        }
    return opened;
}

struct StarvedSecond {
    std::size_t held = 0;       // descriptors taken
    std::size_t connected = 0;  // connections the flood made meanwhile
    double cpu_seconds = 0;     // the CPU time this process used over that second
};

// With every descriptor of this process held, lets `flood` connect and waits a second; then lets
// the descriptors go.
inline StarvedSecond starve_through(ConnectionFlood& flood) {
    DescriptorHog hog;
    StarvedSecond second;
    second.held = hog.fill();
    second.connected = flood.go();
    second.cpu_seconds = cpu_seconds_over_a_second();
    return second;
}

// How often `needle` occurs in `text`.
inline std::size_t occurrences(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Floods the listener on `port` while this process has no descriptor left: its accept loop waits
// instead of spinning, and says so once, naming `listener` and the descriptor limit.
inline void expect_a_starved_listener_waits(std::uint16_t port, std::string_view listener) {
    ::testing::internal::CaptureStderr();
    StarvedSecond starved;
    {
        ConnectionFlood flood(port, 40);
        starved = starve_through(flood);
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_GT(starved.held, 0u);
    EXPECT_EQ(starved.connected, 40u);
    EXPECT_LT(starved.cpu_seconds, 0.3) << "the accept loop spins";
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_EQ(occurrences(log, fmt::format("{}: out of file descriptors (limit {})", listener, limit.rlim_cur)), 1u) << log;
}

}  // namespace mivora::testing
