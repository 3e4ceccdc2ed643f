#include "platform/connection_limiter.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>
#include <string>

#include "support/connection_flood.hpp"
#include "support/loopback_http.hpp"

namespace mivora {
namespace {

TEST(ConnectionLimiterTest, SilentConnectionsMakeWayOldestFirstAndActiveOnesNever) {
    ConnectionLimiter limiter("test listener", 3);
    std::string made_way;
    std::map<char, ConnectionSlot> slots;
    auto admit = [&](char name) {
        auto slot = limiter.admit([&made_way, name] { made_way += name; });
        if (slot) slots[name] = std::move(*slot);
        return slot.has_value();
    };

    ::testing::internal::CaptureStderr();
    struct Step {
        char op;  // 'a' admit, 'm' mark active, 'r' release
        char name;
        bool admitted;               // for 'a'
        std::string made_way_after;  // every connection that made way so far
    };
    const Step steps[] = {
        {'a', 'A', true, ""},   {'a', 'B', true, ""},   {'a', 'C', true, ""},
        {'m', 'B', true, ""},   // B sent its head
        {'a', 'D', true, "A"},  // the oldest silent one goes
        {'a', 'E', true, "AC"}, // B is active and stays
        {'m', 'D', true, "AC"}, {'m', 'E', true, "AC"},
        {'a', 'F', false, "AC"},  // everyone is active: the newcomer is refused
        {'r', 'B', true, "AC"},
        {'a', 'G', true, "AC"},  // a released place is free again
    };
    for (const auto& step : steps) {
        if (step.op == 'a') {
            EXPECT_EQ(admit(step.name), step.admitted) << step.name;
        } else if (step.op == 'm') {
            slots[step.name].mark_active();
        } else {
            slots.erase(step.name);
        }
        EXPECT_EQ(made_way, step.made_way_after) << step.op << step.name;
        EXPECT_LE(limiter.open(), limiter.cap());
    }
    EXPECT_EQ(limiter.open(), 3u);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::occurrences(log, "test listener: 3 connections open"), 1u) << log;
}

TEST(ConnectionLimiterTest, TheLimitIsLoggedOncePerEpisode) {
    ConnectionLimiter limiter("flooded", 4);
    std::vector<ConnectionSlot> held;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 40; ++i)
        if (auto slot = limiter.admit([] {})) held.push_back(std::move(*slot));
    held.clear();  // only live slots count; those that made way were given back already
    EXPECT_EQ(limiter.open(), 0u);
    for (int i = 0; i < 40; ++i)
        if (auto slot = limiter.admit([] {})) held.push_back(std::move(*slot));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::occurrences(log, "flooded: 4 connections open, the most it holds"), 2u) << log;
    EXPECT_EQ(testing::occurrences(log, "\n"), 2u) << "one line each time, not one per connection";
}

TEST(ConnectionLimiterTest, ACapIsAtMostAQuarterOfTheDescriptorLimit) {
    struct Case {
        rlim_t limit;
        std::size_t wanted, cap;
    };
    const Case cases[] = {{4096, 256, 256}, {256, 256, 64}, {256, 16, 16}, {12, 256, 4}, {12, 2, 2}};
    for (const auto& c : cases) {
        testing::ScopedDescriptorLimit lowered(c.limit);
        ASSERT_TRUE(lowered.ok());
        if (descriptor_limit() != c.limit) continue;  // a hard limit below the case
        EXPECT_EQ(listener_connection_cap(c.wanted), c.cap) << c.limit << " " << c.wanted;
    }
}

TEST(ConnectionLimiterTest, OutOfDescriptorsTheWaitingConnectionIsEndedAndTheLoopPauses) {
    // A listener with one connection waiting in its queue.
    std::uint16_t port = 0;
    const int listener = testing::loopback_detail::listen_on("127.0.0.1", port);
    ASSERT_GE(listener, 0);
    const int client = testing::loopback_detail::connect_to("127.0.0.1", port);
    ASSERT_GE(client, 0);

    ConnectionLimiter limiter("starved", 8);
    ::testing::internal::CaptureStderr();
    {
        testing::DescriptorHog hog;
        hog.fill();
        ASSERT_LT(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0);
        EXPECT_EQ(errno, EMFILE);
        EXPECT_EQ(limiter.accept_failed(listener, EMFILE), kAcceptPause);
        // The spare descriptor took the connection and ended it, and came back.
        char byte;
        EXPECT_EQ(::recv(client, &byte, 1, 0), 0) << "the client was not told";
        EXPECT_EQ(limiter.accept_failed(listener, EMFILE), kAcceptPause);
        EXPECT_EQ(limiter.accept_failed(listener, ENFILE), kAcceptPause);
    }
    limiter.accepted();  // the episode is over
    EXPECT_EQ(limiter.accept_failed(listener, EMFILE), kAcceptPause);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::occurrences(log, "starved: out of file descriptors (limit "), 2u) << log;

    // Failures that end one attempt only are retried at once; anything else waits as well.
    EXPECT_EQ(limiter.accept_failed(listener, ECONNABORTED).count(), 0);
    EXPECT_EQ(limiter.accept_failed(listener, EINVAL), kAcceptPause);
    ::close(client);
    ::close(listener);
}

}  // namespace
}  // namespace mivora
