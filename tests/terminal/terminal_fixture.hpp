/*
 * Builds a real host app with two windows, "main" and "other", backed by a temporary home, project
 * folder and database, plus a PtyManager whose options a subclass may change through configure()
 * before the manager is built. Commands go through the command table onto the task runtime, and
 * each caller blocks until the answer arrives. PtyMessageLog reads one window's socket on its own
 * thread and records every message. It acknowledges "pty-output" deliveries through a callback
 * that issues pty_output_ack, or holds them back to test the output credit. TearDown shuts the
 * manager down first, then stops the logs and the app loop, and finally checks that no session
 * thread is left.
 */
#pragma once
// A real host application with the terminal manager and the terminal commands, driven through the
// command table; a window's terminal messages are read from its bridge socket like a page would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "terminal/session_process_cleanup.hpp"
#include "terminal/terminal_commands.hpp"
#include "core/task_runtime.hpp"
#include "database/database.hpp"
#include "terminal/pty_manager.hpp"
#include "host/app.hpp"
#include "support/invocation.hpp"
#include "support/process_gone.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/ws_client.hpp"

namespace mivora::testing {

using namespace std::chrono_literals;

// Polls `done` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    // The deadline is fixed once, and `done` is checked before it, so a condition that already
    // holds returns true even with a zero timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Polls every 5ms, so a condition that becomes true is seen within about that delay.
        std::this_thread::sleep_for(5ms);
    }
}

// The terminal messages of one window, read on a thread of their own.
class PtyMessageLog {
public:
    using Acker = std::function<void(const std::string& subscription_id, std::uint64_t delivery_id)>;

    PtyMessageLog(std::unique_ptr<WsClient> client, Acker acker) : client_(std::move(client)), acker_(std::move(acker)) {
        // The reader thread starts in the constructor body, after every member, including client_
        // and acker_, has been initialised.
        thread_ = std::thread([this] { run(); });
    }
    ~PtyMessageLog() { stop(); }

    // Ends the socket and waits for the reading thread.
    void stop() {
        // Set before the socket is dropped, so a frame handled during shutdown is recorded but not
        // acknowledged; dropping the client makes read() return empty, which ends run().
        stopping_ = true;
        client_->drop();
        // The joinable check makes a second stop(), such as the destructor's after an explicit
        // call, skip the join.
        if (thread_.joinable()) thread_.join();
    }

    // Acknowledge every delivery as it arrives (a page that keeps up), or withhold them.
    void set_auto_ack(bool on) {
        // Turning acks on also acknowledges everything held back so far; turning them off holds
        // back only deliveries that arrive afterwards.
        std::vector<json> pending;
        {
            std::lock_guard lock(mutex_);
            auto_ack_ = on;
            if (on) pending.swap(unacked_);
        }
        // The acks run outside mutex_, because each one is a full command call that can wait up to
        // 30s while run() needs the mutex to record frames.
        for (auto& p : pending) acker_(p["subscription_id"], p["delivery_id"]);
    }

    // Acknowledges what was withheld so far.
    void ack_withheld() {
        std::vector<json> pending;
        {
            std::lock_guard lock(mutex_);
            pending.swap(unacked_);
        }
        for (auto& p : pending) acker_(p["subscription_id"], p["delivery_id"]);
    }

    // Returns a copy, so callers can read it without holding the lock while the reader keeps
    // appending.
    std::vector<json> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

    // The payloads of "pty-output" messages (of one session, when given).
    std::vector<json> outputs(const std::string& session = {}) const {
        std::vector<json> out;
        for (auto& m : messages())
            if (m.value("event", "") == "pty-output" && (session.empty() || m["payload"]["session_id"] == session))
                out.push_back(m["payload"]);
        return out;
    }

    std::string text_of(const std::string& session) const {
        std::string text;
        // Joins the chunks in arrival order, so a text split across deliveries still matches as a
        // whole in wait_for_text.
        for (auto& p : outputs(session)) text += p["data"].get<std::string>();
        return text;
    }

    // Counts the bytes of the joined text, e.g. 3 deliveries of 100 bytes give 300.
    std::uint64_t bytes_of(const std::string& session) const { return text_of(session).size(); }

    std::optional<json> exit_of(const std::string& session) const {
        for (auto& m : messages())
            if (m.value("event", "") == "pty-exit" && m["payload"]["session_id"] == session) return m["payload"];
        return std::nullopt;
    }

    bool wait_for_text(const std::string& session, const std::string& needle, std::chrono::milliseconds timeout = 10s) const {
        return eventually([&] { return text_of(session).find(needle) != std::string::npos; }, timeout);
    }

    bool wait_for_exit(const std::string& session, std::chrono::milliseconds timeout = 10s) const {
        return eventually([&] { return exit_of(session).has_value(); }, timeout);
    }

private:
    void run() {
        for (;;) {
            bool binary = false;
            auto frame = client_->read(&binary);
            // An empty read means the socket is gone, which ends the thread; binary frames and
            // anything that is not a "message" envelope are skipped.
            if (!frame) return;
            if (binary) continue;
            auto parsed = json::parse(*frame, nullptr, false);
            // Parsing is done without exceptions, so a malformed frame yields a non-object and is
            // ignored.
            if (!parsed.is_object() || parsed.value("t", "") != "message") continue;
            const json message = parsed["payload"];
            bool ack = false;
            {
                std::lock_guard lock(mutex_);
                messages_.push_back(message);
                // Every message is kept, but only "pty-output" needs an ack; while acks are off,
                // its payload waits in unacked_ for set_auto_ack or ack_withheld.
                if (message.value("event", "") == "pty-output") {
                    if (auto_ack_)
                        ack = true;
                    else
                        unacked_.push_back(message["payload"]);
                }
            }
            // Acknowledged outside the lock for the same reason as in set_auto_ack.
            if (ack && !stopping_) acker_(message["payload"]["subscription_id"], message["payload"]["delivery_id"]);
        }
    }

    std::unique_ptr<WsClient> client_;
    Acker acker_;
    mutable std::mutex mutex_;
    std::vector<json> messages_;
    std::vector<json> unacked_;
    bool auto_ack_ = true;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class TerminalFixture : public ::testing::Test {
protected:
    void SetUp() override {
        project = (temp.path() / "project").string();
        std::filesystem::create_directories(project);
        std::filesystem::create_directories(temp.path() / "home");
        auto db = open_database(temp.path() / "data");
        ASSERT_TRUE(db) << db.error();
        database = *db;

        PtyManagerOptions options;
        const std::filesystem::path home = temp.path() / "home";
        const std::filesystem::path data = temp.path() / "data";
        bin = temp.path() / "bin";
        std::filesystem::create_directories(bin);
        // Puts `bin` first on PATH so scripts from write_program shadow system commands; if PATH
        // is unset, "/usr/bin:/bin" follows it.
        options.base_environment = [home, bin = bin] {
            const char* path = std::getenv("PATH");
            return std::vector<std::string>{"PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"),
                                            "HOME=" + home.string(), "SHELL=/bin/bash", "LANG=C.UTF-8"};
        };
        options.runtime_data_dir = [data]() -> Result<std::filesystem::path> { return data; };
        // Runs after the fixture's own options are set, so a subclass can replace them, as the
        // connection test does with open_connection.
        configure(options);
        manager = std::make_shared<PtyManager>(std::make_shared<HookIngestConfig>(HookIngestConfig{4321, "tok"}), options);

        host::AppBuilder builder;
        builder.manage(manager);
        builder.manage(database);
        app = make_test_app(std::move(builder), {"main", "other"});
        ASSERT_TRUE(app);
        // The app's event loop runs on its own thread, and the commands are registered after it
        // starts.
        loop = std::thread([this] { app->run(nullptr); });
        register_terminal_commands(table);
        register_session_process_cleanup_commands(table);
    }

    // A test's own choices on top of the fixture's (for instance where sessions run).
    virtual void configure(PtyManagerOptions&) {}

    void TearDown() override {
        // Sessions are ended before the sockets and the loop go away, so their teardown can still
        // reach the app.
        if (manager) manager->shutdown();
        for (auto& log : logs) log->stop();
        if (app) {
            app->exit(0);
            if (loop.joinable()) loop.join();
        }
        app.reset();
        logs.clear();
        if (manager) {
            // Checked last, once the app is destroyed, so any session thread still running is
            // reported by count.
            EXPECT_TRUE(manager->wait_for_session_threads(5s)) << manager->running_session_threads() << " threads";
        }
    }

    RecordedAnswer call(const std::string& command, json payload, const std::string& label = "main") {
        AnswerProbe probe;
        auto inv = make_invocation(app.get(), command, std::move(payload), probe, app->get_window(label));
        // The dispatch itself must be accepted; the answer may come later from another thread, and
        // waiting is capped at 30s.
        EXPECT_TRUE(table.dispatch(inv, runtime)) << command;
        return probe.wait(30s);
    }

    json ok(const std::string& command, json payload, const std::string& label = "main") {
        auto answer = call(command, std::move(payload), label);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.body;
        // Parsing without exceptions keeps a malformed body from throwing; the expectation above
        // already reports the failure.
        return json::parse(answer.body, nullptr, false);
    }

    // The error text of a refused call.
    std::string error(const std::string& command, json payload, const std::string& label = "main") {
        auto answer = call(command, std::move(payload), label);
        EXPECT_FALSE(answer.ok) << command << " succeeded: " << answer.body;
        auto parsed = json::parse(answer.body, nullptr, false);
        // Refusals usually carry a JSON string; any other body is returned raw so the comparison
        // shows what came back.
        return parsed.is_string() ? parsed.get<std::string>() : answer.body;
    }

    // Connects a page to `label`'s socket, subscribes it and logs its terminal messages.
    PtyMessageLog& subscribe(const std::string& label = "main", const std::string& subscription = "sub-1") {
        auto client = std::make_unique<WsClient>();
        const auto port = app->bridge_port();
        // The socket is opened with the window's credential and a same-port origin, and must greet
        // with "hello" before the subscription is made.
        EXPECT_TRUE(client->connect(port, app->get_window(label)->credential(), "http://127.0.0.1:" + std::to_string(port)));
        EXPECT_TRUE(client->read_type("hello"));
        ok("pty_output_subscribe", {{"subscriptionId", subscription}}, label);
        // The acker runs on the log's thread and sends its ack as the same window that subscribed.
        logs.push_back(std::make_unique<PtyMessageLog>(std::move(client), [this, label](const std::string& sub, std::uint64_t id) {
            // A delivery still in flight when its window is destroyed cannot be acknowledged.
            auto answer = call("pty_output_ack", {{"subscriptionId", sub}, {"deliveryId", id}}, label);
            const auto window = app->get_window(label);
            // A failed ack is accepted only when the window is gone or destroyed.
            EXPECT_TRUE(answer.ok || !window || window->is_destroyed()) << "pty_output_ack: " << answer.body;
        }));
        return *logs.back();
    }

    // Starts a plain terminal: "cmd" runs /bin/sh, "powershell" runs the fixture's $SHELL (bash).
    void spawn(const std::string& id, json extra = json::object(), const std::string& label = "main") {
        json args = {{"sessionId", id}, {"path", project}, {"agentId", "cmd"}, {"shellType", "cmd"}};
        // Entries in `extra` override the defaults, e.g. {"startupCommand", ""} is simply added,
        // while {"shellType", "powershell"} replaces "cmd".
        for (auto& [k, v] : extra.items()) args[k] = v;
        ok("spawn_pty", args, label);
    }

    void type(const std::string& id, const std::string& text) { ok("pty_input", {{"sessionId", id}, {"data", text}}); }

    pid_t pid_of(const std::string& id) const {
        for (auto& r : manager->runtime_terminals()) {
            std::lock_guard lock(r->mutex);
            // Returns 0 both for an unknown id and for a record whose pid is 0.
            if (r->session_id == id) return static_cast<pid_t>(r->pid);
        }
        return 0;
    }

    std::shared_ptr<RuntimeTerminal> record_of(const std::string& id) const {
        std::shared_ptr<RuntimeTerminal> found;
        for (auto& r : manager->runtime_terminals()) {
            std::lock_guard lock(r->mutex);
            // Does not stop at the first hit, so the last matching record in the list wins.
            if (r->session_id == id) found = r;
        }
        return found;
    }

    // Writes an executable script into the folder that the terminals find first on their PATH.
    void write_program(const std::string& name, const std::string& script) const {
        const auto path = bin / name;
        std::ofstream(path) << script;
        // Replaces the permissions with owner read, write and execute only, so the file runs as a
        // program.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }

    TempDir temp;
    std::filesystem::path bin;
    std::string project;
    std::shared_ptr<Database> database;
    std::shared_ptr<PtyManager> manager;
    std::unique_ptr<host::App> app;
    std::thread loop;
    ipc::CommandTable table;
    TaskRuntime runtime{4, 8};
    std::vector<std::unique_ptr<PtyMessageLog>> logs;
};

}  // namespace mivora::testing
