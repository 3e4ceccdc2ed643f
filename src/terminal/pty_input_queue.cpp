/*
 * Carries terminal input from callers to one writer thread. push checks the limits and appends an
 * item with a fresh completion. The writer loops on take_next and finish, and close fails
 * everything still pending. The queue's mutex guards the items, the byte count and the in-flight
 * completion. Completions are completed only after that lock is released, so callbacks may call
 * back into the queue.
 */
#include "terminal/pty_input_queue.hpp"

#include "terminal/terminal_connection.hpp"

#include <utility>

namespace mivora {

void PtyInputCompletion::complete(Unit result) {
    std::vector<std::function<void(const Unit&)>> callbacks;
    {
        std::lock_guard lock(mutex_);
        // A second completion is ignored, so a write already failed by close stays failed when
        // finish reports it later.
        if (result_) return;
        result_ = std::move(result);
        callbacks.swap(callbacks_);
    }
    done_.notify_all();
    // Callbacks run outside the lock on the completing thread, after blocked waiters have been
    // woken.
    for (auto& callback : callbacks) callback(*result_);
}

Unit PtyInputCompletion::wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return result_.has_value(); });
    return *result_;
}

std::optional<Unit> PtyInputCompletion::result() const {
    std::lock_guard lock(mutex_);
    return result_;
}

void PtyInputCompletion::on_complete(std::function<void(const Unit&)> callback) {
    {
        std::lock_guard lock(mutex_);
        if (!result_) {
            callbacks_.push_back(std::move(callback));
            return;
        }
    }
    // The result is already there, so the callback runs at once on the caller's thread.
    callback(*result_);
}

Result<std::shared_ptr<PtyInputCompletion>> PtyInputQueue::push(std::string text, TerminalConnection* direct) {
    auto completion = std::make_shared<PtyInputCompletion>();
    bool written = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_error_) return fail(*closed_error_);
        const std::size_t outstanding = items_.size() + (in_flight_ ? 1 : 0);
        // Room is what is left of the byte cap. With 4,194,000 bytes pending only 304 more fit, so
        // a 400-byte push is refused as full.
        const std::uint64_t room = pending_bytes_ > kMaxPtyInputBytes ? 0 : kMaxPtyInputBytes - pending_bytes_;
        if (outstanding >= kMaxPtyInputWrites || text.size() > room) return fail(std::string(kPtyInputQueueFull));
        // Under the lock, so the writer cannot start a later write meanwhile.
        if (direct != nullptr && outstanding == 0) text.erase(0, direct->try_write(text));
        // Direct writing happens only with nothing outstanding, so input never overtakes a queued
        // write. Whatever the terminal did not take is queued as one item.
        written = text.empty();
        if (!written) {
            pending_bytes_ += text.size();
            items_.push_back(Item{std::move(text), completion});
        }
    }
    if (written) {
        completion->complete({});
        return completion;
    }
    changed_.notify_all();
    return completion;
}

void PtyInputQueue::close(std::string error) {
    std::vector<std::shared_ptr<PtyInputCompletion>> failed;
    {
        std::lock_guard lock(mutex_);
        if (closed_error_) return;
        closed_error_ = error;
        if (in_flight_) failed.push_back(in_flight_);
        for (auto& item : items_) {
            // Only queued bytes are subtracted here; the in-flight item's bytes leave the count in
            // finish.
            pending_bytes_ = item.text.size() > pending_bytes_ ? 0 : pending_bytes_ - item.text.size();
            failed.push_back(std::move(item.completion));
        }
        items_.clear();
    }
    changed_.notify_all();
    for (auto& completion : failed) completion->complete(fail(error));
}

std::optional<std::string> PtyInputQueue::closed_error() const {
    std::lock_guard lock(mutex_);
    return closed_error_;
}

std::optional<PtyInputQueue::Item> PtyInputQueue::take_next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_error_.has_value() || !items_.empty(); });
    // A closed queue yields nothing, even to a writer that was waiting.
    if (closed_error_) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    in_flight_ = item.completion;
    return item;
}

bool PtyInputQueue::finish(const Item& item, Unit outcome) {
    std::optional<std::string> closed;
    {
        std::lock_guard lock(mutex_);
        pending_bytes_ = item.text.size() > pending_bytes_ ? 0 : pending_bytes_ - item.text.size();
        in_flight_.reset();
        closed = closed_error_;
    }
    changed_.notify_all();
    if (closed) {
        item.completion->complete(fail(*closed));
        return false;
    }
    const bool ok = outcome.has_value();
    std::string error = ok ? std::string() : outcome.error();
    item.completion->complete(std::move(outcome));
    // A failed write first completes its own item with the write's error, then closes the queue
    // with the same text, failing every write behind it.
    if (!ok) {
        close(std::move(error));
        return false;
    }
    return true;
}

std::uint64_t PtyInputQueue::pending_bytes() const {
    std::lock_guard lock(mutex_);
    return pending_bytes_;
}

std::size_t PtyInputQueue::outstanding_writes() const {
    std::lock_guard lock(mutex_);
    return items_.size() + (in_flight_ ? 1 : 0);
}

PtyInputHandle::~PtyInputHandle() {
    if (queue_) queue_->close(std::string(kPtyInputClosed));
}

}  // namespace mivora
