/*
 * Bounds the connections a listener holds and sheds a queued connection when descriptors run out.
 * The limiter and each slot it hands out share one State through a shared_ptr, so a slot can
 * outlive its limiter and still give its place back; the map and flags are changed under State's
 * mutex. Entries are keyed by increasing id, so the first waiting one is the oldest, and an entry
 * leaves the map when its slot is released or when admit evicts it for a newcomer.
 */
#include "platform/connection_limiter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace mivora {

// With a limit of 1024 and wanted 300 this gives 256; with a limit of 12 the quarter, 3, is raised
// to 4.
std::size_t listener_connection_cap(std::size_t wanted) {
    return std::min(wanted, std::max<std::size_t>(4, descriptor_limit() / 4));
}

namespace {

// Held only to be closed, freeing one descriptor, when accept runs out of them.
int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

struct ConnectionSlot::State {
    struct Entry {
        bool waiting = true;  // no whole request head yet
        std::function<void()> make_way;
    };

    std::string listener;
    std::size_t cap = 0;
    mutable std::mutex mutex;
    std::map<std::uint64_t, Entry> open;  // by admission, oldest first
    std::uint64_t next_id = 1;
    bool at_cap = false;           // the cap was reached and the count has not fallen to half of it since
    bool out_of_descriptors = false;
    int spare = -1;

    // Called with `mutex` held.
    void give_back(std::uint64_t id) {
        // An entry that admit evicted is already gone, so its slot's later release changes
        // nothing.
        if (open.erase(id) == 0) return;
        // With cap 10 the flag clears at 5 open, so reaching the cap again is logged again.
        if (at_cap && open.size() <= cap / 2) at_cap = false;
    }
};

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

ConnectionSlot::~ConnectionSlot() { release(); }

void ConnectionSlot::mark_active() {
    if (!state_) return;
    std::function<void()> dropped;
    std::lock_guard lock(state_->mutex);
    auto it = state_->open.find(id_);
    if (it == state_->open.end()) return;
    it->second.waiting = false;
    dropped = std::move(it->second.make_way);  // destroyed after the lock is let go
}

void ConnectionSlot::release() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->give_back(id_);
    }
    // Reset after the lock scope: if this slot holds the last reference, State and its mutex are
    // destroyed here.
    state_.reset();
    id_ = 0;
}

ConnectionLimiter::ConnectionLimiter(std::string listener, std::size_t cap)
    : state_(std::make_shared<ConnectionSlot::State>()) {
    state_->listener = std::move(listener);
    // At least 1, so a cap of 0 still admits one connection.
    state_->cap = std::max<std::size_t>(cap, 1);
    state_->spare = open_spare();
}

ConnectionLimiter::~ConnectionLimiter() {
    std::lock_guard lock(state_->mutex);
    if (state_->spare >= 0) ::close(state_->spare);
    state_->spare = -1;
}

std::size_t ConnectionLimiter::cap() const { return state_->cap; }

std::size_t ConnectionLimiter::open() const {
    std::lock_guard lock(state_->mutex);
    return state_->open.size();
}

std::optional<ConnectionSlot> ConnectionLimiter::admit(std::function<void()> make_way) {
    std::function<void()> evicted;
    std::optional<ConnectionSlot> slot;
    {
        std::lock_guard lock(state_->mutex);
        auto& open = state_->open;
        // Cap 2 with both connections past their request head: the newcomer is refused; with one
        // still waiting, that one is evicted.
        if (open.size() >= state_->cap) {
            if (!state_->at_cap) {
                state_->at_cap = true;
                std::fputs(fmt::format("{}: {} connections open, the most it holds; silent ones make way for new "
                                       "ones, others are refused\n",
                                       state_->listener, state_->cap)
                               .c_str(),
                           stderr);
            }
            auto oldest = std::find_if(open.begin(), open.end(), [](const auto& e) { return e.second.waiting; });
            if (oldest == open.end()) return std::nullopt;
            evicted = std::move(oldest->second.make_way);
            open.erase(oldest);
        }
        const std::uint64_t id = state_->next_id++;
        open.emplace(id, ConnectionSlot::State::Entry{true, std::move(make_way)});
        slot = ConnectionSlot(state_, id);
    }
    // Run outside the lock, since make_way may call into this limiter or a slot, which take the
    // same mutex.
    if (evicted) evicted();
    return slot;
}

std::chrono::milliseconds ConnectionLimiter::accept_failed(int listener_fd, int error) {
    // These end one connection attempt, not the listener's ability to accept.
    if (error == ECONNABORTED || error == EINTR || error == EAGAIN || error == EPROTO) return std::chrono::milliseconds(0);
    // Other errors pause too, but neither log nor use the spare.
    if (error != EMFILE && error != ENFILE) return kAcceptPause;

    std::lock_guard lock(state_->mutex);
    if (!state_->out_of_descriptors) {
        state_->out_of_descriptors = true;
        std::fputs(fmt::format("{}: out of file descriptors (limit {}); accepting pauses for {} ms at a time\n",
                               state_->listener, descriptor_limit(), kAcceptPause.count())
                       .c_str(),
                   stderr);
    }
    // The spare descriptor makes room to take the waiting connection and end it: its client learns
    // at once, and the listener's queue does not wake the loop again for the same connection.
    if (state_->spare >= 0) {
        ::close(state_->spare);
        state_->spare = -1;
        pollfd waiting{listener_fd, POLLIN, 0};
        // A zero timeout only checks whether a connection is queued; one accepted here is closed
        // at once.
        if (::poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN)) {
            const int fd = ::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        state_->spare = open_spare();
    }
    return kAcceptPause;
}

void ConnectionLimiter::accepted() {
    std::lock_guard lock(state_->mutex);
    state_->out_of_descriptors = false;
    // Replaces a spare that open_spare failed to reopen during the shortage.
    if (state_->spare < 0) state_->spare = open_spare();
}

}  // namespace mivora
