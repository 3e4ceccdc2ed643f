// The set-up step's main-window context and tray, on a real application and a real database.
#include "support/scoped_env.hpp"
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/setup.hpp"
#include "features/background/tray.hpp"
#include "features/project_windows/window_test_support.hpp"
#include "database/database.hpp"
#include "database/settings_access.hpp"

namespace mivora {
namespace {

using testing::ScopedEnv;

// What each set-up run leaves behind: the main window's context, its title, and the tray menu when
// a virtual tray host was installed.
struct SetupRun {
    WindowProjectContext main_context;
    std::string main_title;
    std::vector<TrayMenuItem> tray_menu;
};

// Seeds the settings table, then runs the set-up step on a fresh application.
SetupRun run_setup(const std::optional<bool>& restore_last, const std::optional<std::string>& last_project,
                   const std::string& language, std::optional<std::string> launch_project = {}) {
    // Each run gets its own home and XDG folders for the length of the call, so open_app_database
    // works on a fresh database and runs do not see each other's settings.
    testing::TempDir home;
    ScopedEnv h("HOME", home.path().string());
    ScopedEnv d("XDG_DATA_HOME", (home.path() / "data").string());
    ScopedEnv c("XDG_CACHE_HOME", (home.path() / "cache").string());
    ScopedEnv g("XDG_CONFIG_HOME", (home.path() / "config").string());
    {
        auto db = open_app_database();
        EXPECT_TRUE(db) << (db ? "" : db.error());
        // On a failed open the run returns an empty SetupRun, whose fields then fail the callers'
        // checks.
        if (!db) return {};
        auto conn = (*db)->lock();
        // Unset optionals leave the key absent, which is how the tests reach the setting defaults.
        if (last_project) {
            EXPECT_TRUE(write_setting(conn.get(), "general.lastProjectPath", *last_project));
        }
        if (restore_last) {
            EXPECT_TRUE(write_bool_setting(conn.get(), "general.startupRestoreLastProject", *restore_last));
        }
        EXPECT_TRUE(write_setting(conn.get(), "general.language", language));
    }
    testing::WindowApp w;
    SetupInputs inputs;
    auto listener = HookListener::bind_loopback();
    EXPECT_TRUE(listener);
    if (!listener) return {};
    // The hook config carries the listener's real port and a 64-character token.
    inputs.hook_config = std::make_shared<HookIngestConfig>(HookIngestConfig{listener->port(), std::string(64, 'a')});
    inputs.listener = std::make_shared<HookListener>(std::move(*listener));
    inputs.launch_project = launch_project;
    // launch_project_named records whether a launch project was given at all, apart from its
    // value.
    inputs.launch_project_named = launch_project.has_value();
    auto done = setup_application(*w.app, inputs);
    EXPECT_TRUE(done) << (done ? "" : done.error());
    SetupRun run;
    run.main_context = w.registry->get_window_project_context("main");
    run.main_title = w.app->get_window("main")->title();
    // The tray menu is read only when the managed TrayHost is a VirtualTrayHost; otherwise
    // tray_menu stays empty.
    if (auto host = std::dynamic_pointer_cast<VirtualTrayHost>(w.app->try_state<TrayHost>()))
        run.tray_menu = host->menu(kBackgroundTrayId);
    return run;
}

TEST(StartupRestore, TheLastProjectOpensOnlyWhenTheSettingSaysSo) {
    testing::TempDir projects;
    std::filesystem::create_directories(projects.path() / "last");
    const std::string last = std::filesystem::canonical(projects.path() / "last").string();

    // With restore on and an existing last project, main switches to project mode on that
    // canonical path and is titled by the folder name.
    auto restored = run_setup(true, last, "en");
    EXPECT_EQ(restored.main_context.mode, "project");
    EXPECT_EQ(restored.main_context.project_path, last);
    EXPECT_EQ(restored.main_title, "last");

    // The setting's default is on.
    EXPECT_EQ(run_setup(std::nullopt, last, "en").main_context.project_path, last);

    auto kept_closed = run_setup(false, last, "en");
    EXPECT_EQ(kept_closed.main_context.mode, "launcher");
    EXPECT_EQ(kept_closed.main_title, "Mivora");

    // A last project that no longer exists leaves main in launcher mode, even with restore on.
    auto deleted = run_setup(true, (projects.path() / "deleted").string(), "en");
    EXPECT_EQ(deleted.main_context.mode, "launcher");

    // A launch project wins over the last one, whatever the setting.
    std::filesystem::create_directories(projects.path() / "named");
    const std::string named = std::filesystem::canonical(projects.path() / "named").string();
    // With restore_last false and a named launch project, the named one still opens.
    EXPECT_EQ(run_setup(false, last, "en", named).main_context.project_path, named);
}

TEST(StartupRestore, TrayLabelsFollowTheInterfaceLanguage) {
    struct Case {
        std::string language, show, quit;
    };
    for (const auto& c : std::vector<Case>{{"en", "Show windows", "Quit Mivora"},
                                           {"ja", "ウィンドウを表示", "Mivora を終了"},
                                           {"zh_CN", "显示窗口", "退出 Mivora"}}) {
        // There is no last project and restore is left at its default, so only the language
        // differs between cases; each must yield exactly two tray items in a fixed id order.
        auto run = run_setup(std::nullopt, std::nullopt, c.language);
        ASSERT_EQ(run.tray_menu.size(), 2u) << c.language;
        EXPECT_EQ(run.tray_menu[0].id, "background-show");
        EXPECT_EQ(run.tray_menu[0].text, c.show);
        EXPECT_EQ(run.tray_menu[1].id, "background-quit");
        EXPECT_EQ(run.tray_menu[1].text, c.quit);
    }
}

}  // namespace
}  // namespace mivora
