/*
 * Tests the background tray installed on a virtual tray host: install() calls
 * install_background_tray and fetches the TrayHost state cast to VirtualTrayHost, so the tests can
 * read the tooltip and menu and inject menu clicks and icon events. The menu has a show item and a
 * quit item whose labels follow the language given at install and can be changed later through
 * BackgroundTrayMenu. Show brings back the workspace windows, the icon reacts only to a released
 * left click, and quit shows one workspace window and asks it to close with a payload of true.
 */
#include "features/background/tray.hpp"

#include <gtest/gtest.h>

#include "features/settings/background_tray_menu.hpp"
#include "features/project_windows/window_test_support.hpp"

namespace mivora {
namespace {

using testing::WindowApp;

std::shared_ptr<VirtualTrayHost> install(WindowApp& w, const std::string& language) {
    EXPECT_TRUE(install_background_tray(*w.app, language));
    // dynamic_pointer_cast yields null if the managed tray host is of another type, which the
    // tests then assert against.
    return std::dynamic_pointer_cast<VirtualTrayHost>(w.app->try_state<TrayHost>());
}

// Every window is both hidden and minimized, so show has to undo both.
void hide_all(WindowApp& w) {
    for (auto& window : w.app->windows()) {
        (void)window->hide();
        (void)window->minimize();
    }
}

TEST(BackgroundTray, IconMenuAndRelabel) {
    WindowApp w;
    // An empty language selects the default labels checked below.
    auto tray = install(w, "");
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->tooltip(kBackgroundTrayId), "Mivora");
    auto menu = tray->menu(kBackgroundTrayId);
    ASSERT_EQ(menu.size(), 2u);
    EXPECT_EQ(menu[0].text, "显示窗口");
    EXPECT_EQ(menu[1].text, "退出 Mivora");

    auto labels = w.app->try_state<BackgroundTrayMenu>();
    ASSERT_TRUE(labels);
    // Relabels the installed menu in place; it is read again from the host afterwards.
    labels->show_language("en");
    menu = tray->menu(kBackgroundTrayId);
    EXPECT_EQ(menu[0].text, "Show windows");
    EXPECT_EQ(menu[1].text, "Quit Mivora");
    EXPECT_EQ(labels->language(), "en");
}

TEST(BackgroundTray, ShowBringsBackEveryWorkspaceWindowInLabelOrder) {
    // The labels are given out of order to show that windows are restored in label order: main,
    // project:a, project:b; voice-overlay is not a workspace window and stays hidden.
    WindowApp w({"project:b", "main", "project:a", "voice-overlay"});
    auto tray = install(w, "en");
    hide_all(w);
    ASSERT_TRUE(tray->click_menu_item(kBackgroundTrayId, "background-show"));
    for (const char* label : {"main", "project:a", "project:b"}) {
        auto window = w.app->get_window(label);
        EXPECT_TRUE(window->is_visible()) << label;
        EXPECT_FALSE(window->is_minimized()) << label;
    }
    EXPECT_TRUE(w.app->get_window("project:b")->is_focused()) << "the last in label order ends up focused";
    EXPECT_FALSE(w.app->get_window("voice-overlay")->is_visible());
}

TEST(BackgroundTray, OnlyAReleasedLeftClickShowsTheWindows) {
    WindowApp w({"main"});
    auto tray = install(w, "en");
    auto main = w.app->get_window("main");
    using K = TrayIconEvent::Kind;
    // Right or middle button, a press rather than a release, a double click, a move and an enter
    // are each ignored.
    const std::vector<TrayIconEvent> ignored = {
        {K::Click, TrayMouseButton::Right, TrayButtonState::Up},
        {K::Click, TrayMouseButton::Left, TrayButtonState::Down},
        {K::Click, TrayMouseButton::Middle, TrayButtonState::Up},
        {K::DoubleClick, TrayMouseButton::Left, TrayButtonState::Up},
        {K::Move, TrayMouseButton::Left, TrayButtonState::Up},
        {K::Enter, TrayMouseButton::Left, TrayButtonState::Up},
    };
    (void)main->hide();
    for (const auto& e : ignored) {
        // Delivery succeeds even when the tray ignores the event.
        ASSERT_TRUE(tray->send_icon_event(kBackgroundTrayId, e));
        EXPECT_FALSE(main->is_visible());
    }
    ASSERT_TRUE(tray->send_icon_event(kBackgroundTrayId, {K::Click, TrayMouseButton::Left, TrayButtonState::Up}));
    EXPECT_TRUE(main->is_visible());
    // An unknown item id or an unknown tray id is reported as unhandled.
    EXPECT_FALSE(tray->click_menu_item(kBackgroundTrayId, "background-other"));
    EXPECT_FALSE(tray->click_menu_item("another-tray", "background-show"));
}

TEST(BackgroundTray, QuitAsksMainOrTheFirstWorkspaceWindow) {
    // voice-worker comes first in host order but is not a workspace window.
    WindowApp w({"voice-worker", "project:z", "main", "project:a"});
    auto tray = install(w, "en");
    auto main_tap = w.tap("main", {"mivora:workspace-close-requested"});
    hide_all(w);
    ASSERT_TRUE(tray->click_menu_item(kBackgroundTrayId, "background-quit"));
    auto main = w.app->get_window("main");
    EXPECT_TRUE(main->is_visible());
    EXPECT_TRUE(main->is_focused());
    EXPECT_EQ(main_tap->payloads("mivora:workspace-close-requested"), std::vector<json>{json(true)});
    EXPECT_FALSE(w.app->get_window("project:a")->is_visible()) << "only the asked window is shown";

    // Without "main": the first workspace window the host lists.
    ASSERT_TRUE(main->destroy());
    auto z_tap = w.tap("project:z", {"mivora:workspace-close-requested"});
    ASSERT_TRUE(tray->click_menu_item(kBackgroundTrayId, "background-quit"));
    EXPECT_TRUE(w.app->get_window("project:z")->is_visible());
    EXPECT_FALSE(w.app->get_window("voice-worker")->is_visible());
    EXPECT_EQ(z_tap->payloads("mivora:workspace-close-requested"), std::vector<json>{json(true)});
}

}  // namespace
}  // namespace mivora
