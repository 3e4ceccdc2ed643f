#pragma once
// A terminal session's input: a bounded queue of pending writes that the session's writer thread
// feeds to the terminal in order, each with a completion that tells its caller how the write went.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace mivora {

class TerminalConnection;

inline constexpr std::size_t kMaxPtyInputBytes = 4'194'304;  // one call, and everything outstanding
inline constexpr std::size_t kMaxPtyInputWrites = 256;       // queued plus the one in flight

inline constexpr std::string_view kPtyInputClosed = "pty-input-closed";
inline constexpr std::string_view kPtyInputTooLarge = "pty-input-too-large";
inline constexpr std::string_view kPtyInputQueueFull = "pty-input-queue-full";

// The outcome of one write: pending, then success or an error text. The first completion wins.
// Waiting can be done by blocking (wait) or by a callback (on_complete) that runs on the thread that
// completes it, so that no thread needs to sit waiting for a child that does not read.
class PtyInputCompletion {
public:
    void complete(Unit result);
    Unit wait();
    std::optional<Unit> result() const;
    // Runs `callback` once with the result: at once when it is already there.
    void on_complete(std::function<void(const Unit&)> callback);

private:
    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::optional<Unit> result_;
    std::vector<std::function<void(const Unit&)>> callbacks_;
};

class PtyInputQueue {
public:
    struct Item {
        std::string text;
        std::shared_ptr<PtyInputCompletion> completion;
    };

    // Queues `text` (non-empty); refused when the queue is closed (its closing text), or with
    // "pty-input-queue-full" when 256 writes are outstanding or the bytes would pass 4 MiB.
    //
    // With `direct`, and nothing queued or in flight, what the terminal takes at once is written
    // here without waiting (a keystroke then needs no hop to the writer thread); the writer gets
    // only the rest. The completion is then already complete when all of it went.
    Result<std::shared_ptr<PtyInputCompletion>> push(std::string text, TerminalConnection* direct = nullptr);

    // Closes for good: every queued write and the one in flight fail with `error`. Only the first
    // close counts.
    void close(std::string error);
    std::optional<std::string> closed_error() const;

    // Writer side. Blocks until an item is there (it is then in flight) or the queue is closed (none).
    std::optional<Item> take_next();
    // The in-flight item was written with `outcome`. False when the writer must stop: the queue was
    // closed meanwhile (the item then fails with the closing text) or the write failed (the queue is
    // then closed with that text).
    bool finish(const Item& item, Unit outcome);

    std::uint64_t pending_bytes() const;
    std::size_t outstanding_writes() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> items_;
    std::optional<std::string> closed_error_;
    std::shared_ptr<PtyInputCompletion> in_flight_;
    std::uint64_t pending_bytes_ = 0;
};

// The session's hold on its queue: when the last holder lets go, the queue closes with
// "pty-input-closed".
class PtyInputHandle {
public:
    explicit PtyInputHandle(std::shared_ptr<PtyInputQueue> queue) : queue_(std::move(queue)) {}
    ~PtyInputHandle();
    PtyInputHandle(const PtyInputHandle&) = delete;
    PtyInputHandle& operator=(const PtyInputHandle&) = delete;
    const std::shared_ptr<PtyInputQueue>& queue() const { return queue_; }

private:
    std::shared_ptr<PtyInputQueue> queue_;
};

}  // namespace mivora
