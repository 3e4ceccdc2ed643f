/*
 * Implements the reader-to-pump channel, a subscription's credit and the page messages. The
 * channel is a bounded deque under one mutex: send waits on `writable_`, receive waits on
 * `readable_`, and each close wakes the other side. A subscription's acquire counts a delivery
 * against the window and against its session, and acknowledge gives both back and wakes the pumps
 * waiting for credit. Two builders produce the "pty-output" envelope: one through a JSON document
 * and one writing the text directly.
 */
#include "terminal/pty_output.hpp"

#include <fmt/format.h>

#include <iterator>

#include "core/json.hpp"

namespace mivora {

bool PtyTextChannel::send(std::string chunk) {
    std::unique_lock lock(mutex_);
    // `receiver_closed_` is part of the predicate, so close_receiver releases a sender blocked on
    // a full queue, and it returns false without pushing.
    writable_.wait(lock, [&] { return receiver_closed_ || chunks_.size() < capacity_; });
    if (receiver_closed_) return false;
    chunks_.push_back(std::move(chunk));
    // Unlocking before the notify lets the woken receiver take the mutex at once.
    lock.unlock();
    readable_.notify_one();
    return true;
}

void PtyTextChannel::close_sender() {
    {
        std::lock_guard lock(mutex_);
        sender_closed_ = true;
    }
    readable_.notify_all();
}

PtyTextChannel::Received PtyTextChannel::receive(std::string& out,
                                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return !chunks_.empty() || sender_closed_; };
    if (deadline) {
        if (!readable_.wait_until(lock, *deadline, ready)) return Received::Timeout;
    } else {
        readable_.wait(lock, ready);
    }
    // Waiting chunks are drained before Closed is reported: after close_sender with two chunks
    // left, two calls give Chunk and the third gives Closed.
    if (chunks_.empty()) return Received::Closed;
    out = std::move(chunks_.front());
    chunks_.pop_front();
    lock.unlock();
    writable_.notify_one();
    return Received::Chunk;
}

void PtyTextChannel::close_receiver() {
    {
        std::lock_guard lock(mutex_);
        receiver_closed_ = true;
        // Cleared because later sends fail and nothing will take these chunks.
        chunks_.clear();
    }
    writable_.notify_all();
}

void PtyOutputSubscription::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        unacked_.clear();
        unacked_per_session_.clear();
        unacked_bytes_ = 0;
    }
    credit_changed_.notify_all();
}

bool PtyOutputSubscription::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

PtyOutputSubscription::Credit PtyOutputSubscription::acquire(std::uint64_t bytes, const std::atomic<bool>& stop,
                                                             std::uint64_t& delivery_id, const std::string& session) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Setting `stop` notifies nothing here, so the bounded wait below is what gets `stop`
        // re-read; it is checked before `closed_`.
        if (stop.load()) return Credit::Stopped;
        if (closed_) return Credit::Closed;
        // Example: with 250 KiB unacknowledged, all from session A, a 16 KiB batch from A waits
        // (266 KiB exceeds 256 KiB), but a batch from B, which has nothing outstanding, passes the
        // next check.
        if (unacked_bytes_ + bytes <= kPtyMaxUnackedBytes && unacked_.size() < kPtyMaxUnackedDeliveries) break;
        if (!session.empty() && !unacked_per_session_.contains(session)) break;
        credit_changed_.wait_for(lock, kPtyCreditRecheck);
    }
    // Pre-increment from 0 makes the first id 1.
    delivery_id = ++next_delivery_id_;
    unacked_.emplace(delivery_id, Unacked{bytes, session});
    unacked_bytes_ += bytes;
    if (!session.empty()) ++unacked_per_session_[session];
    return Credit::Granted;
}

void PtyOutputSubscription::acknowledge(std::uint64_t delivery_id) {
    {
        std::lock_guard lock(mutex_);
        auto it = unacked_.find(delivery_id);
        // An id already acknowledged, or forgotten by close, returns without notifying.
        if (it == unacked_.end()) return;
        unacked_bytes_ -= it->second.bytes;
        if (!it->second.session.empty()) {
            auto count = unacked_per_session_.find(it->second.session);
            // The entry is erased at zero, so that acquire again lets this session past a full
            // window.
            if (count != unacked_per_session_.end() && --count->second == 0) unacked_per_session_.erase(count);
        }
        unacked_.erase(it);
    }
    credit_changed_.notify_all();
}

std::size_t PtyOutputSubscription::unacked_deliveries() const {
    std::lock_guard lock(mutex_);
    return unacked_.size();
}

std::uint64_t PtyOutputSubscription::unacked_bytes() const {
    std::lock_guard lock(mutex_);
    return unacked_bytes_;
}

namespace {

json pty_message(const char* event, json payload) {
    return json{{"channel", std::string(kPtyMessageChannel)}, {"event", event}, {"payload", std::move(payload)}};
}

}  // namespace

json pty_output_message(const std::string& session_id, const std::string& data, const std::string& subscription_id,
                        std::uint64_t delivery_id) {
    return pty_message("pty-output", write_json_of(PtyOutputPayload{session_id, data, subscription_id, delivery_id}));
}

std::string pty_output_message_text(std::string_view session_id, std::string_view data, std::string_view subscription_id,
                                    std::uint64_t delivery_id) {
    std::string out;
    // The 128 spare bytes cover the fixed keys and the number; escaping can still grow the string.
    out.reserve(data.size() + session_id.size() + subscription_id.size() + 128);
    out.append(R"({"channel":"mivora-pty","event":"pty-output","payload":{"session_id":)");
    append_json_string(out, session_id);
    out.append(R"(,"data":)");
    append_json_string(out, data);
    out.append(R"(,"subscription_id":)");
    append_json_string(out, subscription_id);
    // In fmt, "}}" writes one brace, so after the id this closes the payload and the envelope.
    fmt::format_to(std::back_inserter(out), R"(,"delivery_id":{}}}}})", delivery_id);
    return out;
}

json pty_exit_message(const std::string& session_id, std::optional<std::int32_t> code) {
    return pty_message("pty-exit", write_json_of(PtyExitPayload{session_id, code}));
}

}  // namespace mivora
