/*
 * Installs the background tray icon and routes its events. A left-button release on the icon, or
 * the show item, brings every workspace window forward. The quit item does not exit: it shows one
 * workspace window and sends it mivora:workspace-close-requested. The relabel hook on the menu
 * reaches the icon only through a weak reference.
 */
#include "features/background/tray.hpp"

#include <algorithm>

#include "features/settings/background_tray_menu.hpp"
#include "core/project_paths.hpp"

namespace mivora {

void show_workspace_windows(host::App& app) {
    std::vector<std::shared_ptr<host::Window>> windows;
    for (auto& w : app.windows())
        if (is_workspace_window_label(w->label())) windows.push_back(w);
    // Sorting by label makes windows come forward in a fixed order.
    std::stable_sort(windows.begin(), windows.end(), [](const auto& a, const auto& b) { return a->label() < b->label(); });
    for (auto& w : windows) {
        // A window that fails to show is not unminimized or focused, and one that fails to
        // unminimize is not focused; the loop then moves on to the next window.
        if (!w->show()) continue;
        if (!w->unminimize()) continue;
        (void)w->focus();
    }
}

void handle_tray_menu_event(host::App& app, const std::string& item_id) {
    if (item_id == kTrayShowItemId) {
        show_workspace_windows(app);
        return;
    }
    if (item_id != kTrayQuitItemId) return;
    // "main" is preferred; otherwise the first workspace window in the host's order is used, and
    // with neither the quit item does nothing.
    std::shared_ptr<host::Window> target = app.get_window("main");
    if (!target) {
        for (auto& w : app.windows())
            if (is_workspace_window_label(w->label())) {
                target = w;
                break;
            }
    }
    if (!target) return;
    (void)target->show();
    (void)target->focus();
    (void)app.emit_to(target->label(), "mivora:workspace-close-requested", json(true));
}

void handle_tray_icon_event(host::App& app, const TrayIconEvent& event) {
    // Only a left-button release counts; presses, other buttons and other icon event kinds are
    // ignored.
    if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayMouseButton::Left &&
        event.button_state == TrayButtonState::Up)
        show_workspace_windows(app);
}

Unit install_background_tray(host::App& app, const std::string& language) {
    auto host = app.try_state<TrayHost>();
    // A headless front end with no TrayHost gets a VirtualTrayHost. Other front ends without a
    // host skip the icon and return success.
    if (!host && app.front_end().headless()) {
        app.state().manage<TrayHost>(std::make_shared<VirtualTrayHost>());
        host = app.try_state<TrayHost>();
    }
    const TrayMenuLabels labels = tray_menu_labels(language);
    auto menu = std::make_shared<BackgroundTrayMenu>(language);
    // The menu state is registered before the host check, so it exists even when no icon is
    // created.
    app.state().manage(menu);
    if (!host) return {};

    TrayIconSpec spec;
    spec.id = kBackgroundTrayId;
    spec.tooltip = "Mivora";
    spec.menu = {{std::string(kTrayShowItemId), labels.show}, {std::string(kTrayQuitItemId), labels.quit}};
    spec.menu_on_left_click = false;
    host::App* target = &app;
    spec.on_menu_event = [target](const std::string& item_id) { handle_tray_menu_event(*target, item_id); };
    spec.on_icon_event = [target](const TrayIconEvent& event) { handle_tray_icon_event(*target, event); };
    auto icon = host->create_tray_icon(std::move(spec));
    if (!icon) return fail(icon.error());
    // The weak reference stops the relabel hook from keeping the icon alive; once the icon is
    // gone, each relabel fails with "the tray icon is gone".
    std::weak_ptr<TrayIcon> weak = *icon;
    menu->install_relabel([weak](std::string_view item_id, const std::string& text) -> Unit {
        auto icon = weak.lock();
        if (!icon) return fail("the tray icon is gone");
        return icon->set_item_text(item_id, text);
    });
    return {};
}

}  // namespace mivora
