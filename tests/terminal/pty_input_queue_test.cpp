/*
 * Exercises PtyInputQueue, the bounded queue of text bound for a terminal, and the
 * PtyInputCompletion each push returns. A push is accepted only while queued plus in-flight writes
 * stay within kMaxPtyInputWrites and pending bytes within kMaxPtyInputBytes. A writer moves the
 * oldest item in flight with take_next and reports it with finish. When push is given a
 * TerminalConnection and nothing is outstanding, it first tries a direct write and queues only
 * what the terminal did not take. The first close, or a failed finish, fails every pending and
 * later write with one reason, and dropping the last PtyInputHandle closes the queue.
 */
#include "terminal/pty_input_queue.hpp"

#include "terminal/terminal_connection.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace mivora {
namespace {

TEST(PtyInputQueue, CountsOutstandingWritesWithTheOneInFlight) {
    PtyInputQueue idle;
    // Fill to one below the limit so that the next push lands exactly on it.
    for (std::size_t i = 0; i < kMaxPtyInputWrites - 1; ++i) ASSERT_TRUE(idle.push("x"));
    EXPECT_TRUE(idle.push("x"));  // 255 queued, none in flight: the 256th is accepted
    EXPECT_EQ(idle.push("x").error(), kPtyInputQueueFull);

    PtyInputQueue busy;
    for (std::size_t i = 0; i < kMaxPtyInputWrites; ++i) ASSERT_TRUE(busy.push("x"));
    // take_next hands out the oldest item, but that item still counts against the limit until
    // finish reports it.
    auto in_flight = busy.take_next();  // 255 queued and one in flight
    ASSERT_TRUE(in_flight);
    EXPECT_EQ(busy.push("x").error(), kPtyInputQueueFull);
    // finish with a successful result returns true and frees the in-flight slot, so one more push
    // fits.
    EXPECT_TRUE(busy.finish(*in_flight, {}));
    EXPECT_TRUE(busy.push("x"));
}

// A terminal that takes at most `room` bytes at once.
class RoomyConnection final : public TerminalConnection {
public:
    // Bytes a single try_write accepts; at 0 it accepts nothing.
    std::size_t room = 0;
    // Everything accepted so far, in order, so the test can see which bytes went through directly.
    std::string taken;
    // Counts try_write calls, which shows whether push attempted a direct write at all.
    int tries = 0;

    // Accepts min(room, size) bytes from the front and reports that count, the way a partial write
    // would.
    std::size_t try_write(std::string_view data) override {
        ++tries;
        const std::size_t n = std::min(room, data.size());
        taken.append(data.substr(0, n));
        return n;
    }
    // The remaining members are inert: nothing to read, a fixed 24x80 size, no exit and pid 0, so
    // only try_write affects the queue.
    Result<std::size_t> read(std::span<char>) override { return std::size_t{0}; }
    Unit write(std::string_view) override { return {}; }
    Unit resize(platform::PtySize) override { return {}; }
    Result<platform::PtySize> size() const override { return platform::PtySize{24, 80}; }
    void cancel() override {}
    Result<std::optional<platform::ExitStatus>> try_wait() override { return std::nullopt; }
    std::optional<platform::ExitStatus> wait_for_exit(std::chrono::milliseconds) override { return std::nullopt; }
    void kill_tree() override {}
    std::uint32_t pid() const override { return 0; }
};

TEST(PtyInputQueue, WhatTheTerminalTakesAtOnceIsWrittenWithoutTheWriter) {
    RoomyConnection terminal;
    PtyInputQueue queue;

    // All of it went: complete at once, nothing for the writer.
    terminal.room = 100;
    auto whole = queue.push("ab", &terminal);
    ASSERT_TRUE(whole);
    // A result holding a value means the completion was answered during push itself.
    EXPECT_TRUE((*whole)->result() && (*whole)->result()->has_value());
    EXPECT_EQ(queue.outstanding_writes(), 0u);

    // Part of it went: the writer gets the rest, and the write completes when the writer is done.
    terminal.room = 2;
    auto part = queue.push("cdef", &terminal);
    ASSERT_TRUE(part);
    EXPECT_FALSE((*part)->result());
    // With room 2, "cd" went directly, and the remaining "ef" (2 bytes) stays pending for the
    // writer.
    EXPECT_EQ(queue.pending_bytes(), 2u);

    // With a write outstanding nothing is tried: the order stays the queue's.
    auto later = queue.push("gh", &terminal);
    ASSERT_TRUE(later);
    // Still 2 tries: push did not call try_write for "gh" while "ef" was outstanding.
    EXPECT_EQ(terminal.tries, 2);
    auto rest = queue.take_next();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->text, "ef");
    EXPECT_TRUE(queue.finish(*rest, {}));
    // The completion of "cdef" is answered only once its last part, "ef", is finished.
    EXPECT_TRUE((*part)->result());
    EXPECT_EQ(queue.take_next()->text, "gh");
    // Only "ab" and "cd" reached the connection; "ef" and "gh" went through the writer, which here
    // is the test itself.
    EXPECT_EQ(terminal.taken, "abcd");

    // A closed queue takes nothing, not even directly.
    queue.close("gone");
    EXPECT_EQ(queue.push("x", &terminal).error(), "gone");
    EXPECT_EQ(terminal.tries, 2);
}

TEST(PtyInputQueue, BoundsThePendingBytes) {
    PtyInputQueue queue;
    // 4,000,000 plus 194,304 is 4,194,304, the byte limit the last check confirms; one byte more
    // is refused.
    ASSERT_TRUE(queue.push(std::string(4'000'000, 'a')));
    EXPECT_EQ(queue.push(std::string(194'305, 'b')).error(), kPtyInputQueueFull);
    EXPECT_TRUE(queue.push(std::string(194'304, 'b')));
    EXPECT_EQ(queue.pending_bytes(), kMaxPtyInputBytes);

    PtyInputQueue whole;
    // A single push of exactly the limit into an empty queue is accepted.
    EXPECT_TRUE(whole.push(std::string(kMaxPtyInputBytes, 'a')));
}

TEST(PtyInputQueue, ClosingFailsEveryPendingWriteAndLaterOnes) {
    PtyInputQueue queue;
    auto first = queue.push("one");
    auto second = queue.push("two");
    ASSERT_TRUE(first && second);
    // first is now in flight and second is still queued, so the close must fail both kinds.
    auto item = queue.take_next();
    ASSERT_TRUE(item);
    queue.close("pty-input-closed");
    queue.close("ignored");  // only the first close counts
    EXPECT_EQ((*first)->wait().error(), "pty-input-closed");
    EXPECT_EQ((*second)->wait().error(), "pty-input-closed");
    EXPECT_EQ(queue.push("three").error(), "pty-input-closed");
    EXPECT_FALSE(queue.finish(*item, {}));  // a write that finishes after the close still fails
    EXPECT_EQ((*first)->wait().error(), "pty-input-closed");
    // Closing drops what was queued: no pending bytes remain and there is nothing left to take.
    EXPECT_EQ(queue.pending_bytes(), 0u);
    EXPECT_FALSE(queue.take_next());
}

TEST(PtyInputQueue, AFailedWriteClosesTheQueueWithItsText) {
    PtyInputQueue queue;
    auto first = queue.push("one");
    auto second = queue.push("two");
    auto item = queue.take_next();
    // A failed finish returns false and closes the queue with the failure's own text, which every
    // pending and later write then reports.
    EXPECT_FALSE(queue.finish(*item, fail("写入失败: Input/output error (os error 5)")));
    EXPECT_EQ((*first)->wait().error(), "写入失败: Input/output error (os error 5)");
    EXPECT_EQ((*second)->wait().error(), "写入失败: Input/output error (os error 5)");
    EXPECT_EQ(queue.push("x").error(), "写入失败: Input/output error (os error 5)");
}

TEST(PtyInputQueue, ACompletionAnswersWaitersAndCallbacksOnce) {
    PtyInputCompletion completion;
    std::vector<std::string> seen;
    // Registered before completion, this callback runs once, when complete is called.
    completion.on_complete([&](const Unit& r) { seen.push_back(r ? "ok" : r.error()); });
    std::thread waiter([&] { EXPECT_TRUE(completion.wait()); });
    completion.complete({});
    // A second complete is ignored: "late" never reaches a waiter or a callback.
    completion.complete(fail("late"));
    waiter.join();
    // Registered after completion, the callback is called with the stored result, which gives the
    // second "ok".
    completion.on_complete([&](const Unit& r) { seen.push_back(r ? "ok" : r.error()); });
    EXPECT_EQ(seen, (std::vector<std::string>{"ok", "ok"}));
}

TEST(PtyInputQueue, TheLastHandleClosesTheQueue) {
    auto queue = std::make_shared<PtyInputQueue>();
    auto pending = queue->push("x");
    { PtyInputHandle handle(queue); }
    // The queue is still alive through the test's shared_ptr, yet the pending write fails with
    // kPtyInputClosed once the only handle is gone.
    EXPECT_EQ((*pending)->wait().error(), kPtyInputClosed);
}

}  // namespace
}  // namespace mivora
