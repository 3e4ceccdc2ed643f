/*
 * Drives second-launch handling against a real window app. handle_second_instance resolves a
 * relative project argument against the later copy's working folder. It reuses the launcher main
 * window or opens a project window, and reports bad arguments on stderr. With no argument it
 * raises main, or else the first workspace window. SecondInstanceHandling wraps a handler so that
 * close waits for messages already being handled and refuses later ones; its default handler opens
 * projects on the task runtime before close returns.
 */
#include "features/project_windows/second_instance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "features/project_windows/project_window_label.hpp"
#include "features/project_windows/window_test_support.hpp"
#include "support/gate.hpp"

namespace mivora {
namespace {

using testing::WindowApp;

// Runs fn while googletest captures stderr and returns what it wrote, so tests can check the lines
// the handler prints rather than failing.
std::string run_capturing_stderr(const std::function<void()>& fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
}

TEST(SecondInstance, ARelativeProjectIsResolvedAgainstTheLaterCopysFolder) {
    WindowApp w;
    const std::string demo = w.project("work/demo");
    const std::string work = (w.projects.path() / "work").string();
    // The argument demo is relative, so it resolves against work, the folder passed as the later
    // copy's working folder; main still shows the launcher context, so it takes the project.
    handle_second_instance(*w.app, {"/usr/bin/mivora", "--headless", "demo"}, work);
    EXPECT_EQ(w.labels_showing(demo), std::vector<std::string>{"main"}) << "auto from launcher main reuses main";

    // A second project from a window that shows one opens in a window of its own.
    const std::string other = w.project("work/other");
    // An absolute path with working folder "/": main now shows demo, so other gets the window
    // labelled by project_window_label.
    handle_second_instance(*w.app, {"mivora", other}, "/");
    EXPECT_EQ(w.labels_showing(other), std::vector<std::string>{project_window_label(other)});
    EXPECT_TRUE(w.app->get_window(project_window_label(other)));
}

TEST(SecondInstance, BadArgumentsAndMissingWindowsChangeNothing) {
    WindowApp w({"main", "project:x"});
    const std::string a = w.project("a");
    const std::string b = w.project("b");
    // Two project arguments are refused outright: the handler logs the problem and opens nothing.
    auto said = run_capturing_stderr([&] { handle_second_instance(*w.app, {"mivora", a, b}, "/"); });
    EXPECT_NE(said.find("Invalid second-instance project argument: Mivora 只支持一个项目目录参数"), std::string::npos) << said;
    said = run_capturing_stderr([&] { handle_second_instance(*w.app, {"mivora", "missing"}, w.projects.path().string()); });
    EXPECT_NE(said.find("Invalid second-instance project argument: 项目目录不存在: "), std::string::npos) << said;
    // Neither refused launch registered a project context.
    EXPECT_TRUE(w.registry->list_project_contexts().empty());

    // Without arguments: "main" comes to the front; without "main", the first workspace window.
    auto main = w.app->get_window("main");
    (void)main->hide();
    handle_second_instance(*w.app, {"mivora"}, "/");
    EXPECT_TRUE(main->is_visible());
    EXPECT_TRUE(main->is_focused());
    (void)main->destroy();
    auto x = w.app->get_window("project:x");
    (void)x->minimize();
    // With main destroyed, project:x is activated: it is restored from minimized and focused.
    handle_second_instance(*w.app, {"mivora"}, "");
    EXPECT_FALSE(x->is_minimized());
    EXPECT_TRUE(x->is_focused());

    // An app with only voice windows has no workspace window to activate, so even a valid project
    // is dropped with a message.
    WindowApp voice_only({"voice-overlay", "voice-worker"});
    said = run_capturing_stderr([&] { handle_second_instance(*voice_only.app, {"mivora", a}, "/"); });
    EXPECT_NE(said.find("No workspace window available for second-instance activation"), std::string::npos) << said;
    EXPECT_TRUE(voice_only.registry->list_project_contexts().empty());
}

TEST(SecondInstanceHandling, ClosingWaitsForMessagesBeingHandledAndDropsLaterOnes) {
    WindowApp w;
    testing::Gate slow;
    std::atomic<int> started{0}, finished{0};
    SecondInstanceHandling handling([&](host::App&, SecondInstanceMessage message) {
        ++started;
        if (message.working_folder == "slow") slow.pass();
        ++finished;
    });
    // Handled on its own thread so the test can close while the slow message is still inside the
    // handler, held at the gate.
    std::thread guard_thread([&] { handling.handle(*w.app, {{"mivora"}, "slow", ""}); });
    while (started.load() == 0) std::this_thread::yield();

    // While one is being handled the application may not go: closing says so after its wait.
    EXPECT_FALSE(handling.close(std::chrono::milliseconds(50)));
    // Once close has returned false the handling is closing: a new message never reaches the
    // handler, so started stays 1, and a warning goes to stderr.
    auto said = run_capturing_stderr([&] { handling.handle(*w.app, {{"mivora"}, "late", ""}); });
    EXPECT_EQ(started.load(), 1) << "a message after closing was handled";
    EXPECT_NE(said.find("Ignoring a second launch: the application is shutting down"), std::string::npos) << said;

    // Opens the gate 100 ms later, so the second close sees the slow handler finish within its 10
    // s wait and returns true.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        slow.open();
    });
    EXPECT_TRUE(handling.close(std::chrono::seconds(10)));
    EXPECT_EQ(finished.load(), 1);
    guard_thread.join();
    opener.join();
}

TEST(SecondInstanceHandling, ByDefaultTheProjectOpensOnTheTaskRuntimeBeforeCloseReturns) {
    WindowApp w;
    const std::string demo = w.project("demo");
    SecondInstanceHandling handling;
    // No handler is passed, so the default one runs with the arguments and working folder "/".
    handling.handle(*w.app, {{"mivora", demo}, "/", ""});
    // close returning true means the queued open has completed, so the registry check below needs
    // no polling.
    ASSERT_TRUE(handling.close(std::chrono::seconds(10)));
    EXPECT_EQ(w.labels_showing(demo), std::vector<std::string>{"main"});
}

}  // namespace
}  // namespace mivora
