/*
 * Drives the background-exit flow through a test window app whose clock is scripted.
 * exit_background_application asks each workspace window to prepare under a nonce, then sleeps in
 * polling steps while the windows answer through acknowledge_workspace_exit. The clock's on_sleep
 * hook runs at each of those sleeps, so every answer a test gives is injected from inside the
 * waiting call, keyed by the sleep number counted from 1. Each test checks the outcome: a process
 * exit, a refusal with a named error, the events each window received, or which window ends up
 * visible and focused.
 */
#include "features/background/workspace_exit.hpp"

#include <gtest/gtest.h>

#include "features/project_windows/window_test_support.hpp"

namespace mivora {
namespace {

using testing::WindowApp;

// Expects a failed answer and returns its error text. The body is parsed without exceptions, so a
// body that is not JSON, or JSON that is not a string, comes back as raw text.
std::string error_of(const testing::RecordedAnswer& answer) {
    EXPECT_FALSE(answer.ok) << answer.body;
    auto parsed = json::parse(answer.body, nullptr, false);
    return parsed.is_string() ? parsed.get<std::string>() : answer.body;
}

// Sends the acknowledgement as though the window with this label had called it; nonces travel as
// text such as "0".
testing::RecordedAnswer acknowledge(WindowApp& w, const std::string& label, const std::string& nonce, bool ready) {
    return w.call("acknowledge_workspace_exit", {{"nonce", nonce}, {"ready", ready}}, label);
}

TEST(WorkspaceExit, EveryWindowReadyEndsTheApplication) {
    WindowApp w({"main", "project:a", "voice-worker"});
    // Both workspace windows answer ready at the first poll. voice-worker is never asked, so it
    // need not answer.
    w.clock->on_sleep = [&](int sleep) {
        if (sleep != 1) return;
        EXPECT_EQ(acknowledge(w, "main", "0", true).body, "null");
        EXPECT_EQ(acknowledge(w, "project:a", "0", true).body, "null");
    };
    auto answer = w.call("exit_background_application", json(nullptr));
    EXPECT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(answer.body, "null");
    EXPECT_EQ(w.wait_exit(), 0);
    // Sessions are closed exactly once on the way out.
    EXPECT_EQ(w.sessions->close_all_calls(), 1);
}

TEST(WorkspaceExit, PrepareCarriesTheNonceToEachWorkspaceWindow) {
    WindowApp w({"main", "project:a", "voice-worker"});
    // The taps record the payloads of the two exit events for each window. The worker is tapped to
    // show that it gets the cancel but not the prepare.
    auto main_tap = w.tap("main", {"mivora:workspace-exit-prepare", "mivora:workspace-exit-cancelled"});
    auto a_tap = w.tap("project:a", {"mivora:workspace-exit-prepare", "mivora:workspace-exit-cancelled"});
    auto worker_tap = w.tap("voice-worker", {"mivora:workspace-exit-prepare", "mivora:workspace-exit-cancelled"});
    w.clock->on_sleep = [&](int sleep) {
        if (sleep != 1) return;
        EXPECT_EQ(acknowledge(w, "main", "0", true).body, "null");
        EXPECT_EQ(acknowledge(w, "project:a", "0", false).body, "null");
    };
    (void)w.app->get_window("project:a")->hide();
    // project:a was hidden beforehand and answers not ready, so the exit is refused for unsaved
    // documents instead of timing out.
    EXPECT_EQ(error_of(w.call("exit_background_application", json(nullptr))), "workspace-exit-unsaved-documents");

    EXPECT_EQ(main_tap->payloads("mivora:workspace-exit-prepare"), std::vector<json>{json("0")});
    EXPECT_EQ(a_tap->payloads("mivora:workspace-exit-prepare"), std::vector<json>{json("0")});
    EXPECT_TRUE(worker_tap->payloads("mivora:workspace-exit-prepare").empty());
    // The cancel goes to every window; the window that was not ready comes to the front.
    EXPECT_EQ(main_tap->payloads("mivora:workspace-exit-cancelled"), std::vector<json>{json("0")});
    EXPECT_EQ(worker_tap->payloads("mivora:workspace-exit-cancelled"), std::vector<json>{json("0")});
    auto a = w.app->get_window("project:a");
    // The hidden window that held the exit back is shown again and given focus.
    EXPECT_TRUE(a->is_visible());
    EXPECT_TRUE(a->is_focused());
    // A refused exit closes no sessions and keeps the main window.
    EXPECT_EQ(w.sessions->close_all_calls(), 0);
    EXPECT_TRUE(w.app->get_window("main"));

    // That request is over: its nonce is stale now, and the next request has the next nonce.
    EXPECT_EQ(error_of(acknowledge(w, "main", "0", true)), "workspace-exit-stale-request");
    // The second request's answer arrives at whichever sleep comes first. Its nonce "1" shows the
    // counter moved on by one after the refused request.
    w.clock->on_sleep = [&](int) { EXPECT_EQ(acknowledge(w, "main", "1", false).body, "null"); };
    EXPECT_EQ(error_of(w.call("exit_background_application", json(nullptr))), "workspace-exit-unsaved-documents");
    EXPECT_EQ(main_tap->payloads("mivora:workspace-exit-prepare"), (std::vector<json>{json("0"), json("1")}));
}

TEST(WorkspaceExit, NoAnswerEndsAfterThirtySecondsOfTheClock) {
    WindowApp w({"main", "project:a"});
    w.clock->on_sleep = [&](int sleep) {
        // A window that closes without answering keeps the request waiting.
        if (sleep == 1) {
            // main answers and project:a is destroyed before answering, so the wait runs until the
            // timeout.
            EXPECT_EQ(acknowledge(w, "main", "0", true).body, "null");
            (void)w.app->get_window("project:a")->destroy();
        }
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(w.call("exit_background_application", json(nullptr))), "workspace-exit-save-timeout");
    // The clock is simulated, so the whole 30-second wait passes in well under five real seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(w.clock->sleeps(), 600);  // 30 s in steps of 50 ms
    EXPECT_TRUE(w.app->get_window("main"));
    // Once the request has ended, no nonce is left running, so a later exit can start.
    EXPECT_FALSE(w.exit_state->running_nonce());
}

TEST(WorkspaceExit, AWindowOpenedMeanwhileCancelsTheExit) {
    WindowApp w({"main"});
    w.clock->on_sleep = [&](int sleep) {
        // A window that appears at the second sleep changes the set of windows that was asked.
        if (sleep == 2) (void)w.app->create_window({.label = "project:late"});
    };
    EXPECT_EQ(error_of(w.call("exit_background_application", json(nullptr))), "workspace-exit-windows-changed");
    EXPECT_EQ(w.clock->sleeps(), 2) << "decided at the next poll";
}

TEST(WorkspaceExit, AnswersAreCheckedAndASecondExitIsRefused) {
    WindowApp w({"main", "project:a", "voice-worker"});
    w.clock->on_sleep = [&](int sleep) {
        if (sleep != 1) return;
        // While a request is waiting, a second exit call is refused instead of starting its own
        // round.
        EXPECT_EQ(error_of(w.call("exit_background_application", json(nullptr))), "workspace-exit-in-progress");
        EXPECT_EQ(acknowledge(w, "main", "0", true).body, "null");
        // A second answer from the same window is refused, even though it would change that
        // window's answer.
        EXPECT_EQ(error_of(acknowledge(w, "main", "0", false)), "workspace-exit-duplicate-response");
        EXPECT_EQ(error_of(acknowledge(w, "project:a", "5", true)), "workspace-exit-stale-request");
        // voice-worker is refused before its nonce counts, since it is not a workspace window.
        EXPECT_EQ(error_of(acknowledge(w, "voice-worker", "0", true)), "Not a workspace window");
        // Not asked: a window that appeared after the request started.
        (void)w.app->create_window({.label = "project:late"});
        EXPECT_EQ(error_of(acknowledge(w, "project:late", "0", true)), "workspace-exit-unknown-window");
        // The calling window is read before the state and the nonce.
        EXPECT_EQ(error_of(w.call_from("acknowledge_workspace_exit", json::object(), nullptr)),
                  "the calling web view does not belong to a web-view window");
    };
    // The late window makes the set differ from the one that was asked, so the exit ends with
    // windows-changed rather than a timeout.
    EXPECT_EQ(error_of(w.call("exit_background_application", json(nullptr))), "workspace-exit-windows-changed");
    EXPECT_EQ(error_of(acknowledge(w, "project:a", "0", true)), "workspace-exit-stale-request");
}

TEST(WorkspaceExit, WithoutWorkspaceWindowsTheApplicationEndsAtOnce) {
    WindowApp w({"voice-overlay", "voice-worker"});
    // With no workspace window to ask, the exit answers null without polling, and the process then
    // exits with code 0.
    EXPECT_EQ(w.call("exit_background_application", json(nullptr)).body, "null");
    EXPECT_EQ(w.clock->sleeps(), 0);
    EXPECT_EQ(w.wait_exit(), 0);
}

}  // namespace
}  // namespace mivora
