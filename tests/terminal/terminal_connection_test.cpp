// Sessions run over whatever connection the manager opens: a scripted one here, with its bytes in
// memory and its program's end decided by the test, driven through the terminal commands.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "terminal/terminal_connection.hpp"
#include "terminal/terminal_fixture.hpp"

namespace mivora::testing {
namespace {

// A program that prints what the test emits, keeps what it is sent and ends when the test says so
// (or when it is killed).
class ScriptedConnection final : public TerminalConnection {
public:
    // Output of the program, for the session's reader.
    void emit(std::string_view bytes) {
        {
            std::lock_guard lock(mutex_);
            output_.append(bytes);
        }
        changed_.notify_all();
    }
    void exit_with(platform::ExitStatus status) {
        {
            std::lock_guard lock(mutex_);
            if (!exit_) exit_ = status;
        }
        changed_.notify_all();
    }
    // Writes fail with `error` from now on, as if the far end refused them.
    void fail_writes(std::string error) {
        std::lock_guard lock(mutex_);
        write_error_ = std::move(error);
    }

    // What the session did to the connection so far.
    struct Seen {
        std::string written;
        int kills = 0;
        bool cancelled = false;
        platform::PtySize size;
        bool reader_waiting = false;  // the session's reader waits in read()
    };
    Seen seen() const {
        std::lock_guard lock(mutex_);
        return Seen{written_, kills_, cancelled_, size_, reading_};
    }

    Result<std::size_t> read(std::span<char> buffer) override {
        std::unique_lock lock(mutex_);
        reading_ = true;
        changed_.wait(lock, [&] { return !output_.empty() || cancelled_ || exit_; });
        reading_ = false;
        if (cancelled_ || output_.empty()) return std::size_t{0};
        const std::size_t n = std::min(buffer.size(), output_.size());
        std::memcpy(buffer.data(), output_.data(), n);
        output_.erase(0, n);
        return n;
    }
    Unit write(std::string_view data) override {
        std::lock_guard lock(mutex_);
        if (cancelled_) return fail("Operation canceled");
        if (exit_) return fail("Input/output error");
        if (write_error_) return fail(*write_error_);
        written_.append(data);
        return {};
    }
    Unit resize(platform::PtySize size) override {
        std::lock_guard lock(mutex_);
        size_ = size;
        return {};
    }
    Result<platform::PtySize> size() const override {
        std::lock_guard lock(mutex_);
        return size_;
    }
    void cancel() override {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        changed_.notify_all();
    }
    Result<std::optional<platform::ExitStatus>> try_wait() override {
        std::lock_guard lock(mutex_);
        return exit_;
    }
    std::optional<platform::ExitStatus> wait_for_exit(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return exit_.has_value(); });
        return exit_;
    }
    void kill_tree() override {
        {
            std::lock_guard lock(mutex_);
            ++kills_;
            if (!exit_) exit_ = platform::ExitStatus{128 + SIGKILL, SIGKILL};
        }
        changed_.notify_all();
    }
    std::uint32_t pid() const override { return 0; }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    std::string written_;
    std::optional<platform::ExitStatus> exit_;
    std::optional<std::string> write_error_;
    platform::PtySize size_;
    bool cancelled_ = false;
    bool reading_ = false;
    int kills_ = 0;
};

class TerminalConnectionTest : public TerminalFixture {
protected:
    void configure(PtyManagerOptions& options) override {
        options.open_connection = [this](const platform::PtyCommand&,
                                         platform::PtySize size) -> Result<std::shared_ptr<TerminalConnection>> {
            std::lock_guard lock(opened_mutex);
            if (open_error) return fail(*open_error);
            auto connection = std::make_shared<ScriptedConnection>();
            (void)connection->resize(size);
            if (refuse_writes) connection->fail_writes(*refuse_writes);
            opened.push_back(connection);
            return std::shared_ptr<TerminalConnection>(connection);
        };
    }

    std::shared_ptr<ScriptedConnection> last_opened() {
        std::lock_guard lock(opened_mutex);
        return opened.empty() ? nullptr : opened.back();
    }

    // After a session's end, nothing of the manager holds its connection any more.
    void expect_let_go(std::shared_ptr<ScriptedConnection>& connection) {
        EXPECT_TRUE(manager->wait_for_session_threads(5s));
        EXPECT_TRUE(manager->wait_for_teardowns(5s));
        EXPECT_TRUE(eventually([&] { return connection.use_count() == 2; }))  // the test's two handles
            << connection.use_count();
    }

    std::mutex opened_mutex;
    std::optional<std::string> open_error;     // the opener fails with it
    std::optional<std::string> refuse_writes;  // the opened connections fail every write with it
    std::vector<std::shared_ptr<ScriptedConnection>> opened;
};

TEST_F(TerminalConnectionTest, ASessionCarriesItsBytesBothWaysAndReportsTheScriptedExit) {
    auto& log = subscribe();
    spawn("fake", {{"startupCommand", "run-agent"}});
    auto connection = last_opened();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->seen().size, kPtyInitialSize);
    EXPECT_EQ(pid_of("fake"), 0);

    // A character cut between two reads arrives whole.
    connection->emit("hello \xE2\x9C");
    connection->emit("\x93 done");
    EXPECT_TRUE(log.wait_for_text("fake", "hello \xE2\x9C\x93 done")) << log.text_of("fake");

    // The start-up line goes first, then the input in the order it was queued.
    for (const char* piece : {"one ", "two ", "three"}) type("fake", piece);
    EXPECT_TRUE(eventually([&] { return connection->seen().written == "run-agent\rone two three"; })) << connection->seen().written;

    ok("pty_resize", {{"sessionId", "fake"}, {"rows", 30}, {"cols", 100}});
    EXPECT_EQ(connection->seen().size, (platform::PtySize{30, 100}));
    auto size = ok("pty_get_size", {{"sessionId", "fake"}});
    EXPECT_EQ(size["rows"], 30);
    EXPECT_EQ(size["cols"], 100);

    // What the program printed before it ended is still delivered, then its code.
    connection->emit("last words");
    connection->exit_with({3, 0});
    ASSERT_TRUE(log.wait_for_exit("fake"));
    EXPECT_EQ((*log.exit_of("fake"))["code"], 3);
    EXPECT_NE(log.text_of("fake").find("last words"), std::string::npos);
    EXPECT_FALSE(ok("is_session_active", {{"sessionId", "fake"}}).get<bool>());
    {
        auto record = record_of("fake");
        std::lock_guard lock(record->mutex);
        EXPECT_EQ(record->status, RuntimeTerminalStatus::Exited);
        EXPECT_EQ(record->exit_code, 3);
    }
    // A program that ended by itself is not killed.
    expect_let_go(connection);
    EXPECT_EQ(connection->seen().kills, 0);
}

TEST_F(TerminalConnectionTest, ClosingWakesTheBlockedReaderAndEndsTheProgram) {
    auto& log = subscribe();
    spawn("live", {{"startupCommand", ""}});
    auto connection = last_opened();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(eventually([&] { return connection->seen().reader_waiting; }));

    ok("close_pty", {{"sessionId", "live"}});
    EXPECT_TRUE(connection->seen().cancelled);
    EXPECT_TRUE(manager->wait_for_teardowns(5s));
    EXPECT_EQ(connection->seen().kills, 1);
    // The reader wakes on its own thread; the teardown does not wait for it.
    EXPECT_TRUE(eventually([&] { return !connection->seen().reader_waiting; }));
    expect_let_go(connection);
    // A closed session tells the page nothing of its end; its record says "closed".
    EXPECT_FALSE(log.exit_of("live"));
    auto record = record_of("live");
    std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->status, RuntimeTerminalStatus::Closed);
    EXPECT_FALSE(record->exit_code);
}

TEST_F(TerminalConnectionTest, AfterTheProgramEndsInputIsRefusedAndTheSizeIsNoLongerAsked) {
    auto& log = subscribe();
    log.set_auto_ack(false);
    spawn("ended", {{"startupCommand", ""}});
    auto connection = last_opened();
    ASSERT_TRUE(connection);
    // More output than the page's credit: the session stays in place after the end until the page
    // acknowledges what it was sent.
    constexpr std::uint64_t kPrinted = kPtyMaxUnackedBytes + kPtyBatchBytes;
    connection->emit(std::string(kPrinted, 'x'));
    connection->exit_with({0, 0});

    // The exit watcher has seen the end once the size is no longer asked.
    ASSERT_TRUE(eventually([&] { return ok("pty_get_size", {{"sessionId", "ended"}}).is_null(); }));
    EXPECT_EQ(error("pty_input", {{"sessionId", "ended"}, {"data", "late"}}), kPtyInputClosed);
    ok("pty_resize", {{"sessionId", "ended"}, {"rows", 10}, {"cols", 10}});
    EXPECT_EQ(connection->seen().size, kPtyInitialSize);
    EXPECT_TRUE(ok("is_session_active", {{"sessionId", "ended"}}).get<bool>());
    EXPECT_LE(log.bytes_of("ended"), kPtyMaxUnackedBytes);
    EXPECT_FALSE(log.exit_of("ended"));

    log.set_auto_ack(true);
    ASSERT_TRUE(log.wait_for_exit("ended"));
    EXPECT_EQ((*log.exit_of("ended"))["code"], 0);
    EXPECT_EQ(log.bytes_of("ended"), kPrinted);
    expect_let_go(connection);
    EXPECT_EQ(connection->seen().kills, 0);
    EXPECT_EQ(connection->seen().written, "");
}

TEST_F(TerminalConnectionTest, AFailedWriteAnswersThatInputAndClosesTheQueue) {
    spawn("refusing", {{"startupCommand", ""}});
    auto connection = last_opened();
    ASSERT_TRUE(connection);
    type("refusing", "kept");
    connection->fail_writes("link down");
    EXPECT_EQ(error("pty_input", {{"sessionId", "refusing"}, {"data", "lost"}}), "写入失败: link down");
    EXPECT_EQ(error("pty_input", {{"sessionId", "refusing"}, {"data", "later"}}), "写入失败: link down");
    EXPECT_EQ(connection->seen().written, "kept");
    // The session itself goes on until its program ends.
    EXPECT_TRUE(ok("is_session_active", {{"sessionId", "refusing"}}).get<bool>());
}

TEST_F(TerminalConnectionTest, SpawnFailsWhenTheConnectionCannotBeOpenedOrTakesNoStartupLine) {
    // The start-up line is written before the session exists: a connection that refuses it leaves
    // no session behind, like one that cannot be opened at all.
    struct Case {
        std::optional<std::string> open_error;
        std::optional<std::string> refuse_writes;
        std::string startup;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no route to host", std::nullopt, "", "启动会话 shell 失败: no route to host"},
        {std::nullopt, "link down", "run-agent", "向会话 shell 写入智能体启动命令失败: link down"},
    };
    for (const auto& c : cases) {
        open_error = c.open_error;
        refuse_writes = c.refuse_writes;
        EXPECT_EQ(error("spawn_pty", {{"sessionId", "failed"},
                                      {"path", project},
                                      {"agentId", "cmd"},
                                      {"shellType", "cmd"},
                                      {"startupCommand", c.startup}}),
                  c.expected);
        EXPECT_FALSE(ok("is_session_active", {{"sessionId", "failed"}}).get<bool>()) << c.expected;
        EXPECT_TRUE(manager->runtime_terminals().empty()) << c.expected;
    }
}

}  // namespace
}  // namespace mivora::testing
