/*
 * Test support for the project-window features. WindowApp builds a host app that manages fake
 * terminal sessions, a window registry, a voice overlay state and an exit state driven by a manual
 * clock. It registers the main launcher context and runs the loop until stop or the destructor
 * calls exit. call and call_from dispatch commands through one shared table on the shared task
 * runtime and wait on an answer probe. EventTap uses a round-trip call as a barrier so events are
 * read deterministically, and FakeTerminalSessions records requests and can hold callers together
 * to test overlap.
 */
#pragma once
// A real host application with the window, close and exit machinery installed, its event loop on
// a thread of its own, commands driven through the command table, and events read over the bridge.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "features/background/background_commands.hpp"
#include "features/background/workspace_close.hpp"
#include "features/background/workspace_exit.hpp"
#include "features/voice_overlay/voice_overlay.hpp"
#include "terminal/terminal_sessions.hpp"
#include "features/project_windows/window_commands.hpp"
#include "features/project_windows/window_registry.hpp"
#include "core/task_runtime.hpp"
#include "support/invocation.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/ws_client.hpp"

namespace mivora::testing {

class FakeTerminalSessions final : public TerminalSessions {
public:
    Unit close_project_sessions(const std::string& project_path) override {
        std::unique_lock lock(mutex_);
        closed_projects_.push_back(project_path);
        // A rendezvous_ of 0, the default, returns at once; otherwise the caller waits in
        // wait_for, which releases the lock while waiting.
        if (rendezvous_ > 0) {
            // Holds each caller until `rendezvous_` callers are inside at once (or the wait ends):
            // callers that must not overlap never meet here.
            ++arrived_;
            cv_.notify_all();
            // For example, with rendezvous 2 the first caller waits; the second raises arrived_ to
            // 2 and notifies, and both go on. If only one caller comes, it returns after
            // rendezvous_wait_. arrived_ is never reset, so later callers pass straight through.
            cv_.wait_for(lock, rendezvous_wait_, [&] { return arrived_ >= rendezvous_; });
        }
        return {};
    }
    void set_rendezvous(int callers, std::chrono::milliseconds wait) {
        std::lock_guard lock(mutex_);
        rendezvous_ = callers;
        rendezvous_wait_ = wait;
    }
    void close_all_sessions() override {
        std::lock_guard lock(mutex_);
        ++close_all_calls_;
    }
    void unsubscribe_window_output(const std::string& label) override {
        std::lock_guard lock(mutex_);
        unsubscribed_.push_back(label);
    }
    std::vector<std::string> closed_projects() const {
        std::lock_guard lock(mutex_);
        return closed_projects_;
    }
    std::vector<std::string> unsubscribed() const {
        std::lock_guard lock(mutex_);
        return unsubscribed_;
    }
    int close_all_calls() const {
        std::lock_guard lock(mutex_);
        return close_all_calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> closed_projects_;
    std::vector<std::string> unsubscribed_;
    int close_all_calls_ = 0;
    std::condition_variable cv_;
    int rendezvous_ = 0;
    int arrived_ = 0;
    std::chrono::milliseconds rendezvous_wait_{0};
};

// Time that moves only when the handshake sleeps; `on_sleep` runs at each sleep (1, 2, …).
class ManualExitClock final : public ExitClock {
public:
    time_point now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // Advances now_ by the requested duration instead of sleeping, so exit timeouts pass at once
    // and in a fixed order.
    void sleep_for(std::chrono::milliseconds duration) override {
        int index;
        std::function<void(int)> hook;
        {
            std::lock_guard lock(mutex_);
            now_ += duration;
            index = ++sleeps_;
            // The hook is copied under the lock and called outside it, so a hook may call now() or
            // sleeps() without deadlock.
            hook = on_sleep;
        }
        // index counts sleeps from 1, letting a test act at, say, the third sleep.
        if (hook) hook(index);
    }
    int sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    std::function<void(int)> on_sleep;

private:
    mutable std::mutex mutex_;
    time_point now_{};
    int sleeps_ = 0;
};

inline const ipc::CommandTable& window_test_table() {
    // Built once on first use and shared by every WindowApp and by call_from, so the loop's invoke
    // handler and direct dispatch see the same commands.
    static const ipc::CommandTable table = [] {
        ipc::CommandTable t;
        register_background_commands(t);
        register_window_commands(t);
        return t;
    }();
    return table;
}

// Reads the events of one window over its own bridge socket.
class EventTap {
public:
    EventTap(host::App& app, const std::string& label, const std::vector<std::string>& events) {
        auto window = app.get_window(label);
        // Fails when there is no window with that label or when the bridge refuses the window's
        // credential and the app's origin; the tap then stays inert.
        connected_ = window && client_.connect(app.bridge_port(), window->credential(), app.origin());
        EXPECT_TRUE(connected_) << "cannot connect a tap to " << label;
        if (!connected_) return;
        // The server sends a hello frame before anything else.
        EXPECT_TRUE(client_.read_type("hello"));
        for (const auto& e : events) client_.send(to_json_text(json{{"t", "listen"}, {"event", e}}));
        sync();  // the subscriptions are in place once a later call is answered
        // Events seen while subscribing are dropped, so a tap starts empty.
        pending_.clear();
    }

    // Every event that reached the window before a call made now is answered.
    std::vector<json> sync() {
        if (!connected_) return {};
        // A fresh id per call picks out this call's result among other frames.
        const auto id = ++next_id_;
        client_.send(to_json_text(json{{"t", "invoke"}, {"id", id}, {"cmd", "tap-sync"}}));
        // Reads at most 1000 frames, stopping early on a failed read. It skips non-object frames,
        // keeps event frames and stops at the result carrying this id.
        for (int i = 0; i < 1000; ++i) {
            auto frame = client_.read();
            if (!frame) break;
            auto parsed = json::parse(*frame, nullptr, false);
            if (!parsed.is_object()) continue;
            if (parsed.value("t", "") == "event") pending_.push_back(parsed);
            if (parsed.value("t", "") == "result" && parsed.value("id", 0u) == id) break;
        }
        // pending_ accumulates across calls, so the returned list holds every event since
        // construction, not just new ones.
        return pending_;
    }

    // The events named `event` so far, in order (payloads).
    std::vector<json> payloads(const std::string& event) {
        sync();
        std::vector<json> out;
        // Filters the whole accumulated list, so repeated calls return earlier payloads again.
        for (auto& e : pending_)
            if (e.value("event", "") == event) out.push_back(e["payload"]);
        return out;
    }

private:
    WsClient client_;
    bool connected_ = false;
    std::uint64_t next_id_ = 0;
    std::vector<json> pending_;
};

class WindowApp {
public:
    explicit WindowApp(std::vector<std::string> labels = {"main"},
                       std::function<void(host::AppBuilder&)> extra = {}) {
        sessions = std::make_shared<FakeTerminalSessions>();
        clock = std::make_shared<ManualExitClock>();
        // The exit state shares the manual clock, so its sleeps go through ManualExitClock.
        exit_state = std::make_shared<WorkspaceExitState>(clock);
        host::AppBuilder builder;
        builder.manage<TerminalSessions>(sessions);
        builder.manage(registry);
        builder.manage(overlay);
        builder.manage(exit_state);
        builder.on_window_event(handle_window_event);
        // Commands invoked from windows go to the same table on the shared task runtime.
        builder.invoke_handler([](host::Invocation& inv) { return window_test_table().dispatch(inv, TaskRuntime::shared()); });
        // extra may add more managed state or handlers before the app is built.
        if (extra) extra(builder);
        app = make_test_app(std::move(builder), std::move(labels));
        // If make_test_app yields null, no loop starts and stop just returns -1.
        if (!app) return;
        // Registered before the loop starts, so main begins in the launcher context.
        registry->register_main_launcher_context();
        // run blocks on this thread; ended_ is set after it returns so that wait_exit can tell
        // when the loop ended by itself.
        loop_ = std::thread([this] {
            exit_code_ = app->run(nullptr);
            ended_ = true;
        });
    }

    ~WindowApp() { stop(); }

    // Ends the loop (if nothing ended it yet) and gives the run's exit code.
    int stop() {
        // Joinable means no earlier stop or wait_exit joined the thread; exit(0) is sent first so
        // the join does not block on a running loop.
        if (loop_.joinable()) {
            app->exit(0);
            loop_.join();
        }
        return exit_code_;
    }

    // Waits for the loop to end by itself; -1 when it does not within `limit`.
    int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (ended_.load()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // On timeout the thread stays unjoined, so the destructor's stop still ends it.
        if (!ended_.load()) return -1;
        loop_.join();
        return exit_code_;
    }

    RecordedAnswer call(const std::string& command, json payload, const std::string& label = "main") {
        return call_from(command, std::move(payload), app->get_window(label));
    }

    RecordedAnswer call_from(const std::string& command, json payload, std::shared_ptr<host::Window> window) {
        AnswerProbe probe;
        {
            // Scoped so the invocation is gone before probe.wait() blocks.
            auto inv = make_invocation(app.get(), command, std::move(payload), probe, std::move(window));
            // The failure message names the command so a failed dispatch shows which one.
            EXPECT_TRUE(window_test_table().dispatch(inv, TaskRuntime::shared())) << command;
        }
        return probe.wait();
    }

    // A project folder; its normalized path.
    std::string project(const std::string& name) {
        auto path = projects.path() / name;
        std::filesystem::create_directories(path);
        // canonical resolves links in the temp folder path, so comparisons with registry paths use
        // the same resolved form.
        return std::filesystem::canonical(path).string();
    }

    std::unique_ptr<EventTap> tap(const std::string& label, const std::vector<std::string>& events) {
        return std::make_unique<EventTap>(*app, label, events);
    }

    // The labels that show `path` according to the registry's contexts.
    std::vector<std::string> labels_showing(const std::string& path) const {
        std::vector<std::string> out;
        // Order follows list_project_contexts; an empty result means no window shows path.
        for (auto& c : registry->list_project_contexts())
            if (c.project_path == path) out.push_back(c.window_label);
        return out;
    }

    TempDir projects;
    std::shared_ptr<WindowRegistry> registry = std::make_shared<WindowRegistry>();
    std::shared_ptr<FakeTerminalSessions> sessions;
    std::shared_ptr<VoiceOverlayState> overlay = std::make_shared<VoiceOverlayState>();
    std::shared_ptr<ManualExitClock> clock;
    std::shared_ptr<WorkspaceExitState> exit_state;
    // Declared after the state it manages; the destructor's stop ends the loop before any member
    // is destroyed.
    std::unique_ptr<host::App> app;

private:
    std::thread loop_;
    std::atomic<bool> ended_{false};
    int exit_code_ = -1;
};

}  // namespace mivora::testing
