#pragma once
// What keeps a loopback listener from being used up by other local processes: a bound on the
// connections it holds (silent ones make way for newcomers), a spare descriptor so that running out
// of descriptors sheds a waiting connection instead of leaving it queued, a pause before the next
// accept, and one line on the error stream when a limit is reached.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/descriptor_limit.hpp"

namespace mivora {

// The most connections one listener holds: `wanted`, but at most a quarter of the descriptor limit
// (or 4 under a tiny limit), so that two full listeners leave half of the descriptors to files, terminals and
// their children.
std::size_t listener_connection_cap(std::size_t wanted);

// How long a listener waits before it accepts again after running out of descriptors.
inline constexpr std::chrono::milliseconds kAcceptPause{100};

class ConnectionLimiter;

// An admitted connection's place in its listener; given back when destroyed.
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    ConnectionSlot(ConnectionSlot&& other) noexcept;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot();

    // The connection sent a whole request head: from now on it no longer makes way for newcomers.
    void mark_active();
    // Gives the place back now.
    void release();

private:
    friend class ConnectionLimiter;
    struct State;
    ConnectionSlot(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}

    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
};

class ConnectionLimiter {
public:
    // `listener` names the listener in the log lines ("bridge", "hook endpoint").
    ConnectionLimiter(std::string listener, std::size_t cap);
    ~ConnectionLimiter();
    ConnectionLimiter(const ConnectionLimiter&) = delete;
    ConnectionLimiter& operator=(const ConnectionLimiter&) = delete;

    std::size_t cap() const;
    std::size_t open() const;

    // A place for a connection just accepted. When every place is taken, the oldest connection that
    // has not sent a whole request head makes way (its `make_way` is called, outside any lock, and
    // its place passes to the newcomer); when every connection has, the newcomer is refused.
    std::optional<ConnectionSlot> admit(std::function<void()> make_way);

    // After an accept on `listener_fd` failed with `error` (an errno value): how long to wait before
    // the next accept. Out of descriptors, the spare one is let go for a moment to accept and close
    // the waiting connection, the pause is kAcceptPause, and the first time of an episode is logged.
    std::chrono::milliseconds accept_failed(int listener_fd, int error);
    // An accept succeeded: a later shortage of descriptors is a new episode.
    void accepted();

private:
    std::shared_ptr<ConnectionSlot::State> state_;
};

}  // namespace mivora
