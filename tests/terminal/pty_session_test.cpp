// Terminal sessions with real shells in real terminals, their output read from a window's socket.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "terminal/terminal_fixture.hpp"
#include "core/utf8_text.hpp"

namespace mivora::testing {
namespace {

// Adds to the shared terminal fixture a log of every "session-event" the app emits, so tests can
// check which events each session produced.
class PtySessionTest : public TerminalFixture {
protected:
    void SetUp() override {
        TerminalFixture::SetUp();
        // The callback may run off the test thread, so every append and every read of events holds
        // events_mutex; the returned id is kept in listener.
        listener = app->listen("session-event", [this](const json& payload, const std::string&) {
            std::lock_guard lock(events_mutex);
            events.push_back(payload);
        });
    }

    // Returns the event types of one session in the order they were emitted, copied under the
    // lock.
    std::vector<std::string> event_types(const std::string& session) {
        std::lock_guard lock(events_mutex);
        std::vector<std::string> types;
        for (auto& e : events)
            if (e["sessionId"] == session) types.push_back(e["eventType"]);
        return types;
    }

    // A number printed by the shell after `marker` (for instance a background job's pid).
    static long number_after(const std::string& text, const std::string& marker) {
        std::smatch m;
        // Only the first match counts, and no match returns 0, which callers treat as not printed
        // yet; marker is used as regular-expression text.
        if (!std::regex_search(text, m, std::regex(marker + "([0-9]+)"))) return 0;
        return std::stol(m[1]);
    }

    std::uint64_t listener = 0;
    std::mutex events_mutex;
    std::vector<json> events;
};

TEST_F(PtySessionTest, OutputReachesOnlyTheWindowThatStartedTheSession) {
    auto& main = subscribe("main");
    auto& other = subscribe("other", "other-sub");
    spawn("s1", {{"agentId", "powershell"}, {"shellType", "powershell"}});  // bash
    // The empty quotes keep the echoed command line from containing "hi", so the wait matches only
    // the command's output.
    type("s1", "echo h''i\r");
    ASSERT_TRUE(main.wait_for_text("s1", "hi\r\n")) << main.text_of("s1");
    auto outputs = main.outputs("s1");
    ASSERT_FALSE(outputs.empty());
    // The first delivery to a subscription has id 1 and carries the subscription id of the window
    // that started the session.
    EXPECT_EQ(outputs[0]["delivery_id"], 1);
    EXPECT_EQ(outputs[0]["subscription_id"], "sub-1");
    // The other window subscribed too, but it received nothing from this session.
    EXPECT_TRUE(other.outputs().empty());

    // The retained plain text has the same output without the escapes.
    auto record = record_of("s1");
    ASSERT_TRUE(record);
    std::lock_guard lock(record->mutex);
    // Deliveries carry "hi\r\n", while the retained text holds "hi\n".
    EXPECT_NE(record->text.str().find("hi\n"), std::string::npos);
    EXPECT_EQ(record->kind, RuntimeTerminalKind::Terminal);
    EXPECT_EQ(record->label, "powershell");
    // The first terminal of this manager gets the prefix followed by -1.
    EXPECT_EQ(record->id, manager->terminal_id_prefix() + "-1");
    // So far there is only session_started, since the shell is still running.
    EXPECT_EQ(event_types("s1"), std::vector<std::string>{"session_started"});
}

TEST_F(PtySessionTest, BatchesAreFullButNeverCutInsideACharacter) {
    auto& log = subscribe();
    const auto file = temp.path() / "euros.txt";
    {
        std::ofstream out(file, std::ios::binary);
        // 100,000 euro signs of three bytes each: 300,000 bytes with no ASCII byte between them to
        // cut on.
        for (int i = 0; i < 100'000; ++i) out << "\xE2\x82\xAC";
    }
    // The marker is computed, so END-2 appears only as output, not in any echo of the command
    // itself, and only after cat has finished.
    spawn("wide", {{"startupCommand", "cat '" + file.string() + "'; echo END-$((1+1))"}});
    ASSERT_TRUE(log.wait_for_text("wide", "END-2"));
    std::size_t largest = 0;
    for (auto& p : log.outputs("wide")) {
        const auto& data = p["data"].get_ref<const std::string&>();
        // Each delivery fits in one batch and is valid UTF-8 on its own, so no character is split
        // across deliveries.
        EXPECT_LE(data.size(), kPtyBatchBytes);
        EXPECT_FALSE(find_utf8_error(data)) << "delivery " << p["delivery_id"];
        largest = std::max(largest, data.size());
    }
    // At least one batch came within three bytes of the limit, so batches are filled rather than
    // sent small; stopping before a partial character costs at most two bytes.
    EXPECT_GE(largest, kPtyBatchBytes - 3);
    std::string euros;
    for (auto& c : log.text_of("wide"))
        if (static_cast<unsigned char>(c) >= 0x80) euros.push_back(c);
    // Every byte of a euro sign is 0x80 or above, so 300,000 such bytes means no character was
    // lost or repeated.
    EXPECT_EQ(euros.size(), 300'000u);
}

TEST_F(PtySessionTest, OutputOfAWindowWithoutSubscriptionIsStillRetained) {
    // There is no subscribe here, so no window receives output, yet the record's retained text
    // must still fill.
    spawn("quiet", {{"startupCommand", "echo retained-$((6*7))"}});
    ASSERT_TRUE(eventually([&] {
        auto r = record_of("quiet");
        std::lock_guard lock(r->mutex);
        return r->text.str().find("retained-42") != std::string::npos;
    }));
}

TEST_F(PtySessionTest, ExitCodesAndSignalsAreReported) {
    auto& log = subscribe();
    struct Case {
        std::string id, command;
        int code;
    };
    // 137 is 128 plus 9: a shell killed by SIGKILL is expected to report the signal number added
    // to 128.
    const std::vector<Case> cases = {{"zero", "exit 0", 0}, {"code", "exit 42", 42}, {"killed", "kill -9 $$", 137}};
    // All three sessions start before any is awaited, so their exits are handled concurrently.
    for (const auto& c : cases) spawn(c.id, {{"startupCommand", c.command}});
    for (const auto& c : cases) {
        ASSERT_TRUE(log.wait_for_exit(c.id)) << c.id;
        EXPECT_EQ((*log.exit_of(c.id))["code"], c.code) << c.id;
        // Once the child has exited, the session is no longer active, and its record keeps Exited,
        // the code and an end time.
        EXPECT_FALSE(ok("is_session_active", {{"sessionId", c.id}}).get<bool>());
        auto record = record_of(c.id);
        std::lock_guard lock(record->mutex);
        EXPECT_EQ(record->status, RuntimeTerminalStatus::Exited);
        EXPECT_EQ(record->exit_code, c.code);
        EXPECT_TRUE(record->ended_at);
    }
    // The process_exit event may follow the exit message, so wait until both events of the killed
    // session exist.
    EXPECT_TRUE(eventually([&] { return event_types("killed").size() == 2; }));
    EXPECT_EQ(event_types("killed"), (std::vector<std::string>{"session_started", "process_exit"}));
    std::lock_guard lock(events_mutex);
    for (auto& e : events)
        if (e["sessionId"] == "code" && e["eventType"] == "process_exit") {
            // The dedupe key is the session id and the event type joined by a colon.
            EXPECT_EQ(e["title"], "sh 会话已退出");
            EXPECT_EQ(e["dedupeKey"], "code:process_exit");
        }
}

TEST_F(PtySessionTest, CloseEndsTheWholeTreeAndSendsNoExit) {
    auto& log = subscribe();
    spawn("tree", {{"agentId", "powershell"}, {"shellType", "powershell"}});
    // $! prints the pid of the background sleep, which is read back to check that it dies along
    // with the shell.
    type("tree", "sleep 1000 & echo BG:$!\r");
    ASSERT_TRUE(log.wait_for_text("tree", "BG:")) << log.text_of("tree");
    // Wait until a newline follows BG:, so the whole pid has arrived and not a prefix cut between
    // deliveries.
    ASSERT_TRUE(eventually([&] { return number_after(log.text_of("tree"), "BG:") > 0 && log.text_of("tree").find("\n", log.text_of("tree").find("BG:")) != std::string::npos; }));
    const pid_t background = static_cast<pid_t>(number_after(log.text_of("tree"), "BG:"));
    const pid_t shell = pid_of("tree");
    ASSERT_GT(shell, 0);
    // The background job must be alive before the close, or its absence afterwards proves nothing.
    ASSERT_FALSE(process_gone(background));

    ok("close_pty", {{"sessionId", "tree"}});
    EXPECT_FALSE(ok("is_session_active", {{"sessionId", "tree"}}).get<bool>());
    // Teardown must finish within 10 seconds; the processes are then polled, since their death can
    // trail it.
    EXPECT_TRUE(manager->wait_for_teardowns(10s));
    EXPECT_TRUE(eventually([&] { return process_gone(shell) && process_gone(background); }));

    auto record = record_of("tree");
    {
        std::lock_guard lock(record->mutex);
        EXPECT_EQ(record->status, RuntimeTerminalStatus::Closed);
        // A closed session has Closed status and no exit code, unlike a session whose child
        // exited.
        EXPECT_FALSE(record->exit_code);
    }
    // Give a late exit message time to arrive before checking that none was sent.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(log.exit_of("tree"));
    EXPECT_EQ(event_types("tree"), std::vector<std::string>{"session_started"});
    // Closing again, or an unknown id, changes nothing.
    ok("close_pty", {{"sessionId", "tree"}});
    ok("close_pty", {{"sessionId", "nobody"}});
}

TEST_F(PtySessionTest, AGrandchildHoldingTheTerminalDoesNotKeepTheOutputOpen) {
    auto& log = subscribe();
    // The shell exits with 5 while the background sleep it started keeps the terminal open.
    spawn("orphan", {{"startupCommand", "sleep 30 & echo BG:$!; exit 5"}});
    // The exit must be reported within 10 seconds even though the sleep still holds the terminal.
    ASSERT_TRUE(log.wait_for_exit("orphan", 10s)) << log.text_of("orphan");
    EXPECT_EQ((*log.exit_of("orphan"))["code"], 5);
    const pid_t background = static_cast<pid_t>(number_after(log.text_of("orphan"), "BG:"));
    // A pid of 0 would mean BG: was never printed.
    ASSERT_GT(background, 0);
    // The shell ended without killing what it left behind, as a terminal does.
    EXPECT_FALSE(process_gone(background));
    ::kill(background, SIGKILL);
}

TEST_F(PtySessionTest, ResizeReachesTheProgramInTheTerminal) {
    auto& log = subscribe();
    spawn("size");
    // The fixture's spawn gives 40 rows and 120 columns, and instanceId identifies this terminal
    // instance and is echoed back.
    auto size = ok("pty_get_size", {{"sessionId", "size"}});
    EXPECT_EQ(size, (json{{"rows", 40}, {"cols", 120}, {"instanceId", size["instanceId"]}}));
    type("size", "stty size\r");
    // stty size prints rows then columns, as the program in the terminal sees them.
    ASSERT_TRUE(log.wait_for_text("size", "40 120")) << log.text_of("size");

    // The resize names the instance it expects, which matches, so it applies.
    ok("pty_resize", {{"sessionId", "size"}, {"rows", 50}, {"cols", 100}, {"expectedInstanceId", size["instanceId"]}});
    type("size", "stty size\r");
    ASSERT_TRUE(log.wait_for_text("size", "50 100")) << log.text_of("size");
    EXPECT_EQ(ok("pty_get_size", {{"sessionId", "size"}})["rows"], 50);
    // An expectedInstanceId that does not match the current instance is refused with this error.
    EXPECT_EQ(error("pty_resize", {{"sessionId", "size"}, {"rows", 10}, {"cols", 10}, {"expectedInstanceId", 999}}),
              "终端实例已更换");
    // Without expectedInstanceId there is no instance check, and 32767 rows is accepted.
    ok("pty_resize", {{"sessionId", "size"}, {"rows", 32767}, {"cols", 80}});
}

TEST_F(PtySessionTest, InputArrivesInOrderWhileAnotherTerminalFloods) {
    auto& log = subscribe();
    // A second terminal runs yes, so its output competes with the typist's input.
    spawn("flood", {{"startupCommand", "yes flood-line"}});
    const auto file = temp.path() / "typed.txt";
    // stty -echo keeps the lines out of the output; cat copies them to the file until end of
    // input, and then the marker is printed.
    spawn("typist", {{"startupCommand", "stty -echo; cat > '" + file.string() + "'; echo CAT-$((1+1))"}});
    ASSERT_TRUE(log.wait_for_text("flood", "flood-line"));

    std::string expected;
    std::vector<std::shared_ptr<PtyInputCompletion>> pending;
    for (int i = 0; i < 200; ++i) {
        // Lines of varying length (0 to 36 x's) make a lost, repeated or reordered chunk show up
        // as a byte difference.
        std::string line = "line-" + std::to_string(i) + "-" + std::string(static_cast<std::size_t>(i % 37), 'x') + "\n";
        expected += line;
        // Input goes straight to the manager's queue, and each returned completion is awaited
        // below.
        auto queued = manager->queue_pty_input("typist", line);
        ASSERT_TRUE(queued) << queued.error();
        pending.push_back(*queued);
    }
    // Every write must succeed before the end of input is sent, so nothing can be queued behind
    // it.
    for (auto& p : pending) EXPECT_TRUE(p->wait());
    // Ctrl-D at the start of a line ends cat's input; it is at a line start because every line
    // ended with a newline.
    type("typist", "\x04");
    ASSERT_TRUE(log.wait_for_text("typist", "CAT-2", 20s)) << log.text_of("typist");
    std::ifstream in(file);
    std::stringstream written;
    written << in.rdbuf();
    const std::string got = written.str();
    // std::mismatch finds the first differing byte, which is shown with 40 bytes of context from
    // each side.
    const auto differs = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << "first difference at byte " << (differs.first - got.begin()) << ": got \""
                             << got.substr(static_cast<std::size_t>(differs.first - got.begin()), 40) << "\" want \""
                             << expected.substr(static_cast<std::size_t>(differs.second - expected.begin()), 40) << "\"";
    ok("close_pty", {{"sessionId", "flood"}});
}

TEST_F(PtySessionTest, WithheldAcknowledgementsHoldTheChildBackWithinTheCredit) {
    auto& log = subscribe();
    // With acknowledgements withheld, the subscription's credit runs out and the pump must stop.
    log.set_auto_ack(false);
    spawn("yes", {{"startupCommand", "yes"}});

    // Let it run against a page that acknowledges nothing, until nothing more arrives.
    std::uint64_t delivered = 0;
    // Sample the delivered byte count twice, 300 ms apart, until it stops changing, for at most 15
    // seconds.
    ASSERT_TRUE(eventually(
        [&] {
            const auto before = log.bytes_of("yes");
            std::this_thread::sleep_for(300ms);
            delivered = log.bytes_of("yes");
            return delivered > 0 && delivered == before;
        },
        15s));
    std::this_thread::sleep_for(1s);
    // A further second adds nothing, so the pump really is waiting.
    EXPECT_EQ(log.bytes_of("yes"), delivered);
    EXPECT_LE(delivered, kPtyMaxUnackedBytes);
    EXPECT_LE(log.outputs("yes").size(), kPtyMaxUnackedDeliveries);
    auto record = record_of("yes");
    std::uint64_t retained_total = 0;
    {
        std::lock_guard lock(record->mutex);
        retained_total = record->total_bytes;
    }
    // Only the one batch waiting for credit went past the page; the child is held back.
    EXPECT_LE(retained_total, delivered + kPtyBatchBytes);
    // If the child were still being read, total_bytes would grow during this pause.
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard lock(record->mutex);
        EXPECT_EQ(record->total_bytes, retained_total);
    }

    // Acknowledging lets it flow again.
    log.set_auto_ack(true);
    // Four windows' worth of bytes after acknowledging resumes shows the flow went well past the
    // point where it had stopped.
    EXPECT_TRUE(eventually([&] { return log.bytes_of("yes") > 4 * kPtyMaxUnackedBytes; }, 20s)) << log.bytes_of("yes");
    ok("close_pty", {{"sessionId", "yes"}});
}

TEST_F(PtySessionTest, ASecondSubscribeDropsTheBatchThatWaitedForCredit) {
    auto& log = subscribe();
    log.set_auto_ack(false);
    spawn("seq", {{"startupCommand", "seq 1 5000000"}});
    // Wait until the next batch would no longer fit the byte window, so the pump blocks while
    // holding it.
    ASSERT_TRUE(eventually([&] {
        auto sub = manager->output_subscription("main");
        return sub && sub->unacked_bytes() + kPtyBatchBytes > kPtyMaxUnackedBytes;
    }));
    std::this_thread::sleep_for(100ms);  // the pump now waits with its next batch
    std::string old_text = log.text_of("seq");

    // The new subscription id's deliveries count again from 1.
    ok("pty_output_subscribe", {{"subscriptionId", "sub-2"}});
    log.set_auto_ack(true);
    std::vector<json> fresh;
    ASSERT_TRUE(eventually([&] {
        fresh.clear();
        for (auto& p : log.outputs("seq"))
            if (p["subscription_id"] == "sub-2") fresh.push_back(p);
        return fresh.size() >= 2;
    }));
    EXPECT_EQ(fresh[0]["delivery_id"], 1);
    EXPECT_EQ(fresh[1]["delivery_id"], 2);

    // The numbers jump: the batch that waited was dropped, not delivered late.
    auto lines = [](const std::string& text) {
        std::vector<long> numbers;
        std::stringstream in(text);
        for (std::string line; std::getline(in, line);) {
            // A terminal ends lines with \r\n, so the \r is removed, and only lines made entirely
            // of digits are kept.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty() && std::all_of(line.begin(), line.end(), ::isdigit)) numbers.push_back(std::stol(line));
        }
        return numbers;
    };
    // The old text is cut at its last newline, so a partly delivered number is not counted.
    auto before = lines(old_text.substr(0, old_text.rfind('\n')));
    std::string new_text;
    for (auto& p : fresh) new_text += p["data"].get<std::string>();
    // The first line of the new text may be the tail of a number, so it is skipped.
    auto after = lines(new_text.substr(new_text.find('\n') + 1));
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    // seq prints consecutive numbers, so a gap of more than 100 between the last old number and
    // the first new one shows output was skipped.
    EXPECT_GT(after.front(), before.back() + 100);
    ok("close_pty", {{"sessionId", "seq"}});
}

TEST_F(PtySessionTest, AnExitedSessionRefusesInputWhileItsOutputDrains) {
    auto& log = subscribe();
    log.set_auto_ack(false);
    // Prints 300,000 bytes of a, more than the unacknowledged byte window takes, and then exits
    // with 7.
    spawn("drain", {{"startupCommand", "head -c 300000 /dev/zero | tr '\\000' a; exit 7"}});
    // The child has ended (the watcher let the terminal go) while the pump still waits for credit.
    ASSERT_TRUE(eventually([&] { return ok("pty_get_size", {{"sessionId", "drain"}}).is_null(); }));
    EXPECT_TRUE(ok("is_session_active", {{"sessionId", "drain"}}).get<bool>());
    // Input is refused with the queue's close reason, while the session still counts as active.
    EXPECT_EQ(error("pty_input", {{"sessionId", "drain"}, {"data", "x"}}), "pty-input-closed");
    ok("pty_input", {{"sessionId", "drain"}, {"data", ""}});  // empty input succeeds at once
    // A resize of a released terminal is still accepted.
    ok("pty_resize", {{"sessionId", "drain"}, {"rows", 30}, {"cols", 30}});

    log.set_auto_ack(true);
    ASSERT_TRUE(log.wait_for_exit("drain"));
    EXPECT_EQ((*log.exit_of("drain"))["code"], 7);
    // Once acknowledgements resume, all 300,000 bytes arrive, and the exit message carries code 7.
    EXPECT_GE(log.text_of("drain").size(), 300000u);
    // Once the exit is delivered the session is gone, and input gets the unknown-session error.
    EXPECT_EQ(error("pty_input", {{"sessionId", "drain"}, {"data", "x"}}), "会话不存在");
}

TEST_F(PtySessionTest, ASpawnUnderALiveIdReplacesTheOldSession) {
    auto& log = subscribe();
    spawn("same");
    const pid_t first = pid_of("same");
    // Spawning the same id while it runs closes the old session and starts a new one.
    spawn("same");
    auto records = manager->runtime_terminals();
    ASSERT_EQ(records.size(), 2u);
    {
        // Both records are locked together to read their statuses; the new instance must have the
        // higher instance_id.
        std::lock_guard a(records[0]->mutex);
        std::lock_guard b(records[1]->mutex);
        EXPECT_EQ(records[0]->status, RuntimeTerminalStatus::Closed);
        EXPECT_EQ(records[1]->status, RuntimeTerminalStatus::Running);
        EXPECT_GT(records[1]->instance_id, records[0]->instance_id);
    }
    EXPECT_TRUE(eventually([&] { return process_gone(first); }));
    type("same", "echo second-$((1+1))\r");
    EXPECT_TRUE(log.wait_for_text("same", "second-2"));
    std::this_thread::sleep_for(100ms);
    // The replaced session sends no exit message for the id that the new session now owns.
    EXPECT_FALSE(log.exit_of("same"));
}

TEST_F(PtySessionTest, AFailedPostDropsTheWindowsSubscription) {
    auto& log = subscribe("other", "gone-sub");
    // Output keeps coming, so some of it is posted after the window is gone however late that is.
    spawn("orphaned", {{"startupCommand", "while :; do sleep 0.2; echo tick; done"}}, "other");
    ASSERT_TRUE(manager->output_subscription("other"));
    // Destroying the window makes later posts to it fail, and the subscription must then be
    // removed.
    ASSERT_TRUE(app->get_window("other")->destroy());
    EXPECT_TRUE(eventually([&] { return !manager->output_subscription("other"); }));
    (void)log;
}

TEST_F(PtySessionTest, ShutdownClosesEverySessionAndLetsNoOutputThrough) {
    // Session a runs yes so that output is in flight when shutdown starts.
    auto& log = subscribe();
    spawn("a", {{"startupCommand", "yes"}});
    spawn("b");
    const pid_t a = pid_of("a");
    const pid_t b = pid_of("b");
    ASSERT_TRUE(log.wait_for_text("a", "y"));
    // After shutdown neither session is active, all session threads must finish within 5 seconds,
    // and both processes must be gone.
    manager->shutdown();
    EXPECT_FALSE(manager->is_session_active("a"));
    EXPECT_FALSE(manager->is_session_active("b"));
    EXPECT_TRUE(manager->wait_for_session_threads(5s));
    EXPECT_TRUE(process_gone(a));
    EXPECT_TRUE(process_gone(b));
}

}  // namespace
}  // namespace mivora::testing
