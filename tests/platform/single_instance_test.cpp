/*
 * Tests the single-instance wire format and the guard built on it. Encoding must round-trip any
 * bytes, and decoding must refuse malformed input with a specific reason. The first acquire
 * becomes Primary and serves a socket, and a later acquire becomes Secondary and forwards its
 * message there. A lock held with no one answering ends in an error. Inbox gathers the messages
 * the serve handler delivers and lets the test thread wait for them.
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using testing::send_raw;

// Encodes a count or length as four big-endian bytes, e.g. 4097 becomes 0x00 0x00 0x10 0x01, so
// the refusal cases can build headers by hand.
std::string u32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Collects messages from the serve handler under a mutex and wakes any waiter on each put.
class Inbox {
public:
    void put(SecondInstanceMessage m) {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(m));
        cv_.notify_all();
    }
    std::vector<SecondInstanceMessage> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The predicate covers messages put before the wait began and spurious wakeups. After five
        // seconds the list is returned even if it is shorter than count, so callers must check its
        // size.
        cv_.wait_for(lock, std::chrono::seconds(5), [&] { return messages_.size() >= count; });
        return messages_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<SecondInstanceMessage> messages_;
};

TEST(SingleInstanceMessage, KeepsEveryByteAndRefusesAnythingElse) {
    // The args hold an embedded newline, a NUL (kept by the length-5 constructor), an empty piece
    // and bytes that are not UTF-8. The round trip thus shows that pieces are delimited by
    // lengths, not by separators.
    const SecondInstanceMessage message{
        {"mivora", "--headless", std::string("a\nb\0c", 5), "", "\xff\xfe"}, "/work dir", "token-123"};
    auto decoded = decode_second_instance_message(encode_second_instance_message(message));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->args, message.args);
    EXPECT_EQ(decoded->working_folder, message.working_folder);
    EXPECT_EQ(decoded->activation_token, "token-123");

    const std::string magic = "MIVORA-SI1\n";
    const std::string good = encode_second_instance_message({{"mivora"}, "/"});
    // Each entry pairs bad input with the exact error text the decoder must give. The hand-built
    // counts, 4097 arguments and a 70000-byte piece, are values the decoder refuses as too many
    // and too long.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"", "not a second-instance message"},
        {"MIVORA-SI2\n" + good.substr(magic.size()), "not a second-instance message"},
        {magic, "truncated argument count"},
        {magic + u32(4097), "too many arguments"},
        {magic + u32(1) + u32(70000), "piece too long"},
        {magic + u32(1) + u32(10) + "short", "truncated piece"},
        {magic + u32(0), "truncated length"},
        {magic + u32(0) + u32(1) + "/", "truncated length"},  // no activation token
        {good + "x", "trailing bytes"},
        {std::string(1024 * 1024 + 1, 'M'), "message too long"},
    };
    for (const auto& [bytes, why] : refused) {
        auto result = decode_second_instance_message(bytes);
        ASSERT_FALSE(result) << why;
        EXPECT_EQ(result.error(), why);
    }
}

TEST(SingleInstanceGuard, TheSecondCopyHandsOverItsArguments) {
    testing::TempDir dir;
    // A socket left behind by a copy that ended.
    std::ofstream(dir.path() / "t.sock") << "stale";
    // A regular file already sits at the socket path, yet acquire still becomes Primary and leaves
    // a socket readable and writable by the owner only.
    auto first = SingleInstanceGuard::acquire(dir.path(), "t");
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ((*first)->role(), SingleInstanceGuard::Role::Primary);
    EXPECT_EQ(fs::status(dir.path() / "t.sock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    Inbox inbox;
    // The handler only pushes into the Inbox, and the test thread waits on it.
    ASSERT_TRUE((*first)->serve([&](SecondInstanceMessage m) { inbox.put(std::move(m)); }));

    // A malformed message is refused and the running copy goes on listening.
    EXPECT_EQ(send_raw(dir.path() / "t.sock", "garbage"), "refused\n");

    // Same directory and name as the first guard, so this acquire finds the running copy and
    // becomes Secondary.
    auto second = SingleInstanceGuard::acquire(dir.path(), "t");
    ASSERT_TRUE(second) << second.error();
    ASSERT_EQ((*second)->role(), SingleInstanceGuard::Role::Secondary);
    ASSERT_TRUE((*second)->forward({{"mivora", "demo"}, "/home/someone/work", "startup-token"}));
    auto got = inbox.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args, (std::vector<std::string>{"mivora", "demo"}));
    EXPECT_EQ(got[0].working_folder, "/home/someone/work");
    EXPECT_EQ(got[0].activation_token, "startup-token");

    // When the first copy ends, the next one takes over.
    second->reset();
    // The secondary is dropped first and then the primary. Once both are gone, nothing holds the
    // lock and the third acquire is Primary again.
    first->reset();
    auto third = SingleInstanceGuard::acquire(dir.path(), "t");
    ASSERT_TRUE(third);
    EXPECT_EQ((*third)->role(), SingleInstanceGuard::Role::Primary);
}

TEST(SingleInstanceGuard, ALockHolderThatNeverAnswersIsAnError) {
    testing::TempDir dir;
    // The test takes the lock file itself and never opens a socket, so acquire meets a holder that
    // cannot answer.
    int fd = ::open((dir.path() / "t.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // flock locks belong to the open file description: a second open in this process contends.
    auto guard = SingleInstanceGuard::acquire(dir.path(), "t", std::chrono::milliseconds(200));
    ::close(fd);
    // With the 200 ms wait given to acquire, the failure must say that the holder does not answer.
    ASSERT_FALSE(guard);
    EXPECT_NE(guard.error().find("does not answer"), std::string::npos) << guard.error();
}

}  // namespace
}  // namespace mivora
