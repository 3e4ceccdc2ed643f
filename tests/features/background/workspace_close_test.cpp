/*
 * Tests the close flow of workspace windows. The close button only emits workspace-close-requested
 * with false and keeps the window; the interface then calls complete_workspace_close with
 * background true, which hides the window and needs the tray, or false, which destroys it and
 * cleans up its project. CloseFixture adds a database, counting fakes for remote connections and
 * the voice shortcut, and an optional tray. When the last workspace window goes, the run ends with
 * code 0 and each shutdown service is called once, while hidden voice windows do not keep it
 * alive. Destroying the window that owns the voice overlay hides the overlay.
 */
#include "features/background/workspace_close.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "features/background/shutdown_services.hpp"
#include "features/background/tray.hpp"
#include "features/project_windows/window_test_support.hpp"
#include "database/database.hpp"
#include "database/settings_access.hpp"

namespace mivora {
namespace {

using testing::WindowApp;

// Counts shutdown_all calls so the exit test can check it ran exactly once.
struct FakeRemote final : RemoteConnections {
    std::atomic<int> calls{0};
    void shutdown_all() override { ++calls; }
};

struct FakeShortcut final : VoiceShortcutControl {
    std::atomic<int> calls{0};
    void unregister_and_announce(host::App&) override { ++calls; }
};

// An application with a database and, optionally, the tray.
struct CloseFixture {
    // The tray is optional so that a background close can be seen failing without one.
    explicit CloseFixture(std::vector<std::string> labels, bool tray) {
        auto opened = open_database(data.path());
        EXPECT_TRUE(opened);
        db = *opened;
        w = std::make_unique<WindowApp>(std::move(labels), [this](host::AppBuilder& b) {
            b.manage(db);
            b.manage<RemoteConnections>(remote);
            b.manage<VoiceShortcutControl>(shortcut);
        });
        if (tray) {
            EXPECT_TRUE(install_background_tray(*w->app, "en"));
        }
    }

    // The expectation checks that the read itself succeeded; a missing row still gives nullopt.
    std::optional<std::string> last_project() {
        auto conn = db->lock();
        auto value = read_setting(conn.get(), "general.lastProjectPath");
        EXPECT_TRUE(value);
        return value ? *value : std::nullopt;
    }

    testing::TempDir data;
    std::shared_ptr<Database> db;
    std::shared_ptr<FakeRemote> remote = std::make_shared<FakeRemote>();
    std::shared_ptr<FakeShortcut> shortcut = std::make_shared<FakeShortcut>();
    std::unique_ptr<WindowApp> w;
};

TEST(WorkspaceClose, TheCloseButtonOnlyAsksTheInterface) {
    WindowApp w({"main", "project:a", "voice-worker"});
    auto tap = w.tap("main", {"mivora:workspace-close-requested"});
    // Both the reported request and close() emit a request with false, giving the two payloads
    // below, and neither removes the window.
    w.app->report_close_requested("main");
    ASSERT_TRUE(w.app->get_window("main")->close());
    EXPECT_TRUE(w.app->get_window("main")) << "a workspace window closed without the interface";
    EXPECT_EQ(tap->payloads("mivora:workspace-close-requested"), (std::vector<json>{json(false), json(false)}));

    // A voice window is not held.
    w.app->report_close_requested("voice-worker");
    EXPECT_FALSE(w.app->get_window("voice-worker"));
}

TEST(WorkspaceClose, BackgroundHidesAndNeedsTheTray) {
    {
        CloseFixture f({"main", "project:a"}, false);
        // Without a tray, a background close is refused and the window stays visible.
        auto answer = f.w->call("complete_workspace_close", {{"background", true}}, "project:a");
        EXPECT_EQ(answer.body, json("System tray is unavailable").dump());
        EXPECT_TRUE(f.w->app->get_window("project:a")->is_visible());
    }
    CloseFixture f({"main", "project:a", "voice-overlay"}, true);
    const std::string a = f.w->project("a");
    // Gives the window a project so the clean-up after a real close has something to forget.
    f.w->registry->set_window_project_context("project:a", a, "a");
    auto answer = f.w->call("complete_workspace_close", {{"background", true}}, "project:a");
    EXPECT_EQ(answer.body, "null");
    auto window = f.w->app->get_window("project:a");
    ASSERT_TRUE(window);
    // Hiding keeps the project mapping, closes no session and records no last project.
    EXPECT_FALSE(window->is_visible());
    EXPECT_EQ(f.w->registry->window_for_project(a), "project:a");
    EXPECT_TRUE(f.w->sessions->closed_projects().empty());
    EXPECT_FALSE(f.last_project());

    // voice-overlay is refused in both modes.
    EXPECT_EQ(f.w->call("complete_workspace_close", {{"background", true}}, "voice-overlay").body,
              json("Not a workspace window").dump());
    EXPECT_EQ(f.w->call("complete_workspace_close", {{"background", false}}, "voice-overlay").body,
              json("Not a workspace window").dump());
}

TEST(WorkspaceClose, DestroyingCleansUpAfterTheWindow) {
    CloseFixture f({"main", "project:a", "project:launcher"}, true);
    const std::string a = f.w->project("a");
    f.w->registry->set_window_project_context("project:a", a, "a");

    EXPECT_EQ(f.w->call("complete_workspace_close", {{"background", false}}, "project:a").body, "null");
    EXPECT_FALSE(f.w->app->get_window("project:a"));
    EXPECT_EQ(f.last_project(), a);
    EXPECT_FALSE(f.w->registry->window_for_project(a));
    // A real close records the last project, drops the mapping, closes the project session and
    // unsubscribes the window's label.
    EXPECT_EQ(f.w->sessions->closed_projects(), std::vector<std::string>{a});
    EXPECT_EQ(f.w->sessions->unsubscribed(), std::vector<std::string>{"project:a"});
    EXPECT_EQ(f.w->sessions->close_all_calls(), 0) << "other workspace windows remain";

    // A launcher window leaves the last project alone.
    EXPECT_EQ(f.w->call("complete_workspace_close", {{"background", false}}, "project:launcher").body, "null");
    EXPECT_EQ(f.last_project(), a);
    EXPECT_EQ(f.w->sessions->closed_projects(), std::vector<std::string>{a});

    // When the setting cannot be written, the clean-up goes on and says why.
    f.w->app->create_window({.label = "project:b"}).value();
    const std::string b = f.w->project("b");
    f.w->registry->set_window_project_context("project:b", b, "b");
    {
        auto conn = f.db->lock();
        // Dropping the table makes saving the last project fail, while the other clean-up steps
        // still run.
        ASSERT_EQ(sqlite3_exec(conn.get(), "DROP TABLE app_settings", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ::testing::internal::CaptureStderr();
    // Destroying the window directly takes the same clean-up path as the command.
    ASSERT_TRUE(f.w->app->get_window("project:b")->destroy());
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("Failed to remember last closed project: 保存设置 general.lastProjectPath 失败: "), std::string::npos)
        << said;
    EXPECT_FALSE(f.w->registry->window_for_project(b));
    EXPECT_EQ(f.w->sessions->closed_projects(), (std::vector<std::string>{a, b}));
}

TEST(WorkspaceClose, TheLastWorkspaceWindowEndsTheRunWithCodeZero) {
    CloseFixture f({"main", "project:a", "voice-overlay", "voice-worker"}, true);
    // main still remains, so nothing is shut down yet.
    EXPECT_EQ(f.w->call("complete_workspace_close", {{"background", false}}, "project:a").body, "null");
    EXPECT_EQ(f.remote->calls, 0);
    EXPECT_EQ(f.w->sessions->close_all_calls(), 0);

    // Hidden voice windows do not keep the application alive.
    EXPECT_EQ(f.w->call("complete_workspace_close", {{"background", false}}, "main").body, "null");
    EXPECT_EQ(f.w->wait_exit(), 0);
    EXPECT_EQ(f.w->sessions->close_all_calls(), 1);
    EXPECT_EQ(f.remote->calls, 1);
    EXPECT_EQ(f.shortcut->calls, 1);
}

TEST(WorkspaceClose, DestroyingTheOverlayOwnerHidesTheOverlay) {
    WindowApp w({"main", "project:a", "voice-overlay"});
    auto overlay = w.app->get_window("voice-overlay");
    w.overlay->set_owner("project:a");
    // Destroying a window that does not own the overlay leaves it shown and keeps its owner.
    ASSERT_TRUE(w.app->get_window("main")->destroy());
    EXPECT_TRUE(overlay->is_visible()) << "another window's end hid the overlay";
    EXPECT_EQ(w.overlay->owner(), "project:a");
    ASSERT_TRUE(w.app->get_window("project:a")->destroy());
    EXPECT_FALSE(overlay->is_visible());
    EXPECT_FALSE(w.overlay->owner());
}

}  // namespace
}  // namespace mivora
