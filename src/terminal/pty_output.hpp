#pragma once
// Output delivery: the bounded channel between a session's reader and its output pump, a web view's
// output subscription with its credit, and the two messages a page receives.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json_codec.hpp"

namespace mivora {

inline constexpr std::size_t kPtyReadBufferBytes = 8'192;
inline constexpr std::size_t kPtyTextChannelCapacity = 32;
inline constexpr std::size_t kPtyBatchBytes = 65'536;
// Output that follows a quiet spell goes to the page at once (with whatever is already waiting
// behind it). Output is streaming while deliveries follow each other closer than kPtyQuietSpell and
// have carried at least kPtyStreamingBytes since the last quiet spell; streaming output is batched
// until the batch is full or kPtyBatchDelay after its first byte.
inline constexpr std::chrono::milliseconds kPtyBatchDelay{5};
inline constexpr std::chrono::milliseconds kPtyQuietSpell{5};
inline constexpr std::size_t kPtyStreamingBytes = 16'384;
inline constexpr std::size_t kPtyMaxUnackedDeliveries = 128;
inline constexpr std::uint64_t kPtyMaxUnackedBytes = 262'144;
inline constexpr std::chrono::milliseconds kPtyCreditRecheck{50};
inline constexpr std::size_t kMaxPtySubscriptionIdBytes = 128;

inline constexpr std::string_view kPtyMessageChannel = "mivora-pty";
inline constexpr std::string_view kInvalidPtyOutputSubscription = "Invalid PTY output subscription";

// Text chunks from the reader to the pump, at most `capacity` waiting. The reader blocks while it is
// full, so a pump that waits for credit holds the reader (and through the terminal the child) back.
class PtyTextChannel {
public:
    explicit PtyTextChannel(std::size_t capacity = kPtyTextChannelCapacity) : capacity_(capacity) {}

    // Blocks while full; false once the receiving end is gone.
    bool send(std::string chunk);
    // The reader is done: the pump sees the end once the waiting chunks are taken.
    void close_sender();

    enum class Received { Chunk, Timeout, Closed };
    // The next chunk into `out`; waits at most until `deadline` when one is given.
    Received receive(std::string& out, std::optional<std::chrono::steady_clock::time_point> deadline);
    // The pump is gone: a blocked and every later send fails; waiting chunks are dropped.
    void close_receiver();

private:
    std::mutex mutex_;
    std::condition_variable readable_;
    std::condition_variable writable_;
    std::deque<std::string> chunks_;
    std::size_t capacity_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
};

// How a session's output has been flowing: whether the next batch is held for more, or goes at once.
class PtyOutputPace {
public:
    using Clock = std::chrono::steady_clock;

    // True while output streams (see kPtyQuietSpell): a batch started at `now` waits for more.
    bool streaming(Clock::time_point now) const {
        return delivered_ && now - last_delivery_ < kPtyQuietSpell && burst_bytes_ >= kPtyStreamingBytes;
    }
    // A batch of `bytes` went out at `now`.
    void delivered(std::size_t bytes, Clock::time_point now) {
        const bool in_burst = delivered_ && now - last_delivery_ < kPtyQuietSpell;
        burst_bytes_ = in_burst ? burst_bytes_ + bytes : bytes;
        last_delivery_ = now;
        delivered_ = true;
    }

private:
    Clock::time_point last_delivery_{};
    std::size_t burst_bytes_ = 0;
    bool delivered_ = false;
};

// One web view's output subscription. Deliveries posted and not yet acknowledged count against its
// credit: at most 128 of them and 256 KiB. The credit is shared by the view's sessions, so that a
// flooding terminal cannot hold a quiet one back, a session with nothing unacknowledged may post one
// delivery whatever the others hold (what is in flight stays bounded: the window plus one delivery
// per session).
class PtyOutputSubscription {
public:
    explicit PtyOutputSubscription(std::string subscription_id) : subscription_id_(std::move(subscription_id)) {}

    const std::string& subscription_id() const { return subscription_id_; }

    // Sets `closed`, forgets every unacknowledged delivery and wakes the waiting pumps.
    void close();
    bool is_closed() const;

    enum class Credit { Granted, Closed, Stopped };
    // Waits until a delivery of `bytes` from `session` fits, re-checking `stop` at least every
    // 50 ms. When it fits, the delivery is counted and its id (from 1, per subscription) is stored
    // in `delivery_id`. Deliveries without a session never pass the window.
    Credit acquire(std::uint64_t bytes, const std::atomic<bool>& stop, std::uint64_t& delivery_id,
                   const std::string& session = {});

    // Forgets one delivery; an unknown id changes nothing.
    void acknowledge(std::uint64_t delivery_id);

    std::size_t unacked_deliveries() const;
    std::uint64_t unacked_bytes() const;

private:
    const std::string subscription_id_;
    mutable std::mutex mutex_;
    std::condition_variable credit_changed_;
    struct Unacked {
        std::uint64_t bytes = 0;
        std::string session;
    };
    std::unordered_map<std::uint64_t, Unacked> unacked_;
    // Unacknowledged deliveries per session (sessions with none are not kept).
    std::unordered_map<std::string, std::size_t> unacked_per_session_;
    std::uint64_t next_delivery_id_ = 0;
    std::uint64_t unacked_bytes_ = 0;
    bool closed_ = false;
};

// The payload of "pty-output": one batch of a session's text, counted against a subscription.
struct PtyOutputPayload {
    std::string session_id;
    std::string data;
    std::string subscription_id;
    std::uint64_t delivery_id = 0;
};

// The payload of "pty-exit": the session ended, with its exit code when one was found.
struct PtyExitPayload {
    std::string session_id;
    std::optional<std::int32_t> code;
};

// {"channel":"mivora-pty","event":"pty-output","payload":PtyOutputPayload}
json pty_output_message(const std::string& session_id, const std::string& data, const std::string& subscription_id,
                        std::uint64_t delivery_id);
// The same message as JSON text, byte for byte to_json_text(pty_output_message(...)), written
// without building a document (the terminal output's hot path).
std::string pty_output_message_text(std::string_view session_id, std::string_view data, std::string_view subscription_id,
                                    std::uint64_t delivery_id);
// {"channel":"mivora-pty","event":"pty-exit","payload":PtyExitPayload}
json pty_exit_message(const std::string& session_id, std::optional<std::int32_t> code);

template <>
struct JsonRecord<PtyOutputPayload> {
    static constexpr std::string_view name = "PtyOutputPayload";
    static constexpr auto fields = std::make_tuple(
        field("session_id", &PtyOutputPayload::session_id), field("data", &PtyOutputPayload::data),
        field("subscription_id", &PtyOutputPayload::subscription_id), field("delivery_id", &PtyOutputPayload::delivery_id));
};

template <>
struct JsonRecord<PtyExitPayload> {
    static constexpr std::string_view name = "PtyExitPayload";
    static constexpr auto fields =
        std::make_tuple(field("session_id", &PtyExitPayload::session_id), field("code", &PtyExitPayload::code));
};

}  // namespace mivora
