/*
 * Checks the output side of a terminal. PtyOutputSubscription grants a pump credit per delivery,
 * limited by counts of unacknowledged deliveries and bytes and released by acknowledge, and it
 * ends waits on close or on a stop flag. PtyTextChannel is a bounded hand-off that blocks its
 * sender when full and ends from either side. PtyOutputPace decides from delivery sizes and times
 * whether output is streaming, and the message builders produce the JSON a window receives.
 */
#include "terminal/pty_output.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace mivora {
namespace {

using namespace std::chrono_literals;

TEST(PtyOutputSubscription, CreditAllowsAtMost128DeliveriesAnd256KiB) {
    std::atomic<bool> stop{false};
    PtyOutputSubscription sub("s");
    std::uint64_t id = 0;
    // Each grant assigns the next delivery id through id, starting at 1, so 128 grants leave id at
    // 128.
    for (int i = 0; i < 128; ++i) ASSERT_EQ(sub.acquire(1, stop, id), PtyOutputSubscription::Credit::Granted);
    EXPECT_EQ(id, 128u);
    // The 129th request has no delivery credit, so it blocks on another thread until an
    // acknowledgement arrives.
    auto waiting = std::async(std::launch::async, [&] {
        std::uint64_t next = 0;
        auto credit = sub.acquire(1, stop, next);
        return std::make_pair(credit, next);
    });
    EXPECT_EQ(waiting.wait_for(120ms), std::future_status::timeout);
    // Acknowledging id 77 frees one delivery, and that is what lets the waiting request through.
    sub.acknowledge(77);
    sub.acknowledge(77);     // twice changes nothing more
    sub.acknowledge(99999);  // unknown
    auto [credit, next] = waiting.get();
    EXPECT_EQ(credit, PtyOutputSubscription::Credit::Granted);
    // The waiter got id 129; with 77 removed and 129 added, there are again 128 unacknowledged
    // deliveries.
    EXPECT_EQ(next, 129u);
    EXPECT_EQ(sub.unacked_deliveries(), 128u);

    PtyOutputSubscription bytes("b");
    // 200,000 plus 60,000 is 260,000 bytes, within 256 KiB (262,144); 65,536 more would pass that,
    // so that request waits.
    ASSERT_EQ(bytes.acquire(200'000, stop, id), PtyOutputSubscription::Credit::Granted);
    EXPECT_EQ(bytes.acquire(60'000, stop, id), PtyOutputSubscription::Credit::Granted);
    auto big = std::async(std::launch::async, [&] {
        std::uint64_t n = 0;
        return bytes.acquire(65'536, stop, n);
    });
    EXPECT_EQ(big.wait_for(120ms), std::future_status::timeout);
    bytes.close();  // a waiting pump wakes and drops its batch
    EXPECT_EQ(big.get(), PtyOutputSubscription::Credit::Closed);
    // Closing also discards the unacknowledged byte count.
    EXPECT_EQ(bytes.unacked_bytes(), 0u);
}

TEST(PtyOutputSubscription, AFloodingSessionDoesNotHoldBackAQuietOne) {
    std::atomic<bool> stop{false};
    PtyOutputSubscription sub("s");
    std::uint64_t flood_id = 0;
    // One delivery fills the whole byte window for the session "flood".
    ASSERT_EQ(sub.acquire(kPtyMaxUnackedBytes, stop, flood_id, "flood"), PtyOutputSubscription::Credit::Granted);
    auto acquire_async = [&](std::uint64_t bytes, const std::string& session) {
        return std::async(std::launch::async, [&sub, &stop, bytes, session] {
            std::uint64_t id = 0;
            auto credit = sub.acquire(bytes, stop, id, session);
            return std::make_pair(credit, id);
        });
    };
    // The window is full: the flood waits, a quiet session's delivery goes at once.
    auto flood = acquire_async(65'536, "flood");
    auto quiet = acquire_async(3, "quiet");
    ASSERT_EQ(quiet.wait_for(1s), std::future_status::ready);
    auto [credit, quiet_id] = quiet.get();
    EXPECT_EQ(credit, PtyOutputSubscription::Credit::Granted);
    // The quiet delivery was granted beyond the byte limit, 3 bytes over kPtyMaxUnackedBytes,
    // because that session had nothing unacknowledged of its own.
    EXPECT_EQ(sub.unacked_bytes(), kPtyMaxUnackedBytes + 3);
    // Its next one waits like everyone else's while the first is unacknowledged.
    auto again = acquire_async(3, "quiet");
    EXPECT_EQ(again.wait_for(120ms), std::future_status::timeout);
    sub.acknowledge(quiet_id);
    ASSERT_EQ(again.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(again.get().first, PtyOutputSubscription::Credit::Granted);
    // Acknowledging quiet's delivery does not help the flood, whose own first delivery still fills
    // the window.
    EXPECT_EQ(flood.wait_for(50ms), std::future_status::timeout);
    sub.acknowledge(flood_id);
    EXPECT_EQ(flood.get().first, PtyOutputSubscription::Credit::Granted);
    // Left unacknowledged are quiet's second delivery and the flood's new one.
    EXPECT_EQ(sub.unacked_deliveries(), 2u);
}

TEST(PtyOutputSubscription, AClosingSessionStopsWaitingWithinTheRecheck) {
    std::atomic<bool> stop{false};
    PtyOutputSubscription sub("s");
    std::uint64_t id = 0;
    // Fill the byte window so that the next request must wait.
    ASSERT_EQ(sub.acquire(kPtyMaxUnackedBytes, stop, id), PtyOutputSubscription::Credit::Granted);
    auto waiting = std::async(std::launch::async, [&] {
        std::uint64_t n = 0;
        return sub.acquire(1, stop, n);
    });
    std::this_thread::sleep_for(20ms);
    stop = true;  // no wake-up: the wait must notice the flag by itself
    EXPECT_EQ(waiting.wait_for(1s), std::future_status::ready);
    // Stopped, distinct from Closed, tells the caller that the session is ending rather than the
    // subscription.
    EXPECT_EQ(waiting.get(), PtyOutputSubscription::Credit::Stopped);
}

TEST(PtyTextChannel, HoldsTheSenderBackAndEndsOnEitherSide) {
    // Capacity 2: two sends return at once, and the third blocks until a chunk is received.
    PtyTextChannel channel(2);
    ASSERT_TRUE(channel.send("a"));
    ASSERT_TRUE(channel.send("b"));
    auto third = std::async(std::launch::async, [&] { return channel.send("c"); });
    EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
    std::string out;
    // A deadline of nullopt waits without limit; the received chunk is written into out.
    EXPECT_EQ(channel.receive(out, std::nullopt), PtyTextChannel::Received::Chunk);
    EXPECT_EQ(out, "a");
    EXPECT_TRUE(third.get());
    // This receive gets "b", overwriting out; the next one gets "c", the chunk whose send was
    // blocked.
    EXPECT_EQ(channel.receive(out, std::chrono::steady_clock::now() + 10ms), PtyTextChannel::Received::Chunk);
    EXPECT_EQ(channel.receive(out, std::nullopt), PtyTextChannel::Received::Chunk);
    EXPECT_EQ(out, "c");
    // An empty channel with a deadline reports Timeout while the sender is still open.
    EXPECT_EQ(channel.receive(out, std::chrono::steady_clock::now() + 10ms), PtyTextChannel::Received::Timeout);
    channel.close_sender();
    // After close_sender, with nothing left, receive reports Closed instead of waiting.
    EXPECT_EQ(channel.receive(out, std::nullopt), PtyTextChannel::Received::Closed);

    PtyTextChannel gone(1);
    ASSERT_TRUE(gone.send("x"));
    auto blocked = std::async(std::launch::async, [&] { return gone.send("y"); });
    // Closing the receiver wakes the blocked send, which returns false because "y" will never be
    // read.
    gone.close_receiver();
    EXPECT_FALSE(blocked.get());
}

TEST(PtyOutputPace, OutputStreamsOnlyWhileDeliveriesKeepComing) {
    using Clock = PtyOutputPace::Clock;
    const auto t0 = Clock::now();
    // Half a quiet spell: close enough that the next moment still counts as the same run of
    // output.
    const auto soon = kPtyQuietSpell / 2;

    PtyOutputPace pace;
    EXPECT_FALSE(pace.streaming(t0)) << "nothing delivered yet";

    // Small deliveries close together (keystroke echoes) stay unbatched until they add up.
    auto t = t0;
    std::size_t sent = 0;
    // 100-byte deliveries spaced a twentieth of a quiet spell apart stop one delivery short of
    // kPtyStreamingBytes, so none of them yet makes the output streaming.
    while (sent + 100 < kPtyStreamingBytes) {
        pace.delivered(100, t);
        sent += 100;
        t += soon / 10;
        EXPECT_FALSE(pace.streaming(t)) << sent;
    }
    // This delivery brings the run to at least kPtyStreamingBytes, so output is still streaming
    // half a spell later.
    pace.delivered(100, t);
    EXPECT_TRUE(pace.streaming(t + soon));

    // A quiet spell ends the stream, and the count starts again.
    EXPECT_FALSE(pace.streaming(t + kPtyQuietSpell));
    // After two quiet spells the count restarts, and 100 bytes alone are not enough.
    pace.delivered(100, t + 2 * kPtyQuietSpell);
    EXPECT_FALSE(pace.streaming(t + 2 * kPtyQuietSpell + soon));

    // One full batch followed closely by more: streaming at once.
    PtyOutputPace flood;
    // A single delivery of kPtyBatchBytes reaches the threshold by itself, and this stream too
    // ends once a quiet spell passes.
    flood.delivered(kPtyBatchBytes, t0);
    EXPECT_TRUE(flood.streaming(t0 + soon));
    EXPECT_FALSE(flood.streaming(t0 + kPtyQuietSpell));
}

TEST(PtyMessages, CarryTheChannelEventAndPayload) {
    auto output = pty_output_message("s1", "hi\r\n", "sub", 7);
    EXPECT_EQ(output, (json{{"channel", "mivora-pty"},
                            {"event", "pty-output"},
                            {"payload", {{"session_id", "s1"}, {"data", "hi\r\n"}, {"subscription_id", "sub"}, {"delivery_id", 7}}}}));
    // The text builder must match to_json_text of the JSON builder byte for byte, for a quote in
    // the session id, escape and control bytes, a backslash, a euro sign, a truncated multibyte
    // sequence and the largest 64-bit delivery id.
    for (const std::string data : {"hi\r\n", "\x1b[1;31m\"quoted\"\\ \xE2\x82\xAC\t", "broken \xE2\x82"})
        EXPECT_EQ(pty_output_message_text("s\"1", data, "sub", 18446744073709551615u),
                  to_json_text(pty_output_message("s\"1", data, "sub", 18446744073709551615u)));
    // Exit codes pass through unchanged, even large negative ones, and a missing code becomes JSON
    // null.
    EXPECT_EQ(pty_exit_message("s1", -1073741510)["payload"]["code"], -1073741510);
    EXPECT_TRUE(pty_exit_message("s1", std::nullopt)["payload"]["code"].is_null());
}

}  // namespace
}  // namespace mivora
