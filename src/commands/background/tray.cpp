/*
 * Implements the background tray icon and a virtual tray host that draws nothing. VirtualTrayHost
 * keeps its icons in a map by id under its own mutex, and each Icon guards its spec under a
 * separate mutex. Clicks and icon events look up the icon, copy its handler under the lock, then
 * run the handler with no lock held. The handlers show workspace windows or ask one window to
 * begin closing. install_background_tray registers the menu state, creates the icon when a tray
 * host exists and wires relabelling through a weak pointer to that icon.
 */
#include "commands/background/tray.hpp"

#include <algorithm>

#include "commands/settings/background_tray_menu.hpp"
#include "commands/window/project_paths.hpp"

namespace mivora {

// ---- the virtual tray ------------------------------------------------------------------------------

class VirtualTrayHost::Icon final : public TrayIcon {
public:
    // The icon keeps a reference to the app, which the app must outlive, and owns its spec,
    // including the menu texts that set_item_text rewrites.
    Icon(shell::App& app, TrayIconSpec spec) : app_(app), spec_(std::move(spec)) {}

    const std::string& id() const override { return spec_.id; }

    // Only the first item with a matching id is renamed. The work is done under the icon's own
    // mutex alone, so it never waits for the main thread.
    Unit set_item_text(std::string_view item_id, const std::string& text) override {
        std::lock_guard lock(mutex_);
        for (auto& item : spec_.menu)
            if (item.id == item_id) {
                item.text = text;
                return {};
            }
        return fail("no tray menu item " + std::string(item_id));
    }

    // The handler is copied while locked and run after the lock is released. A handler that calls
    // set_item_text on this icon, such as a relabel, would otherwise deadlock on the mutex, which
    // is not recursive. An unknown item returns false and runs nothing.
    bool click(const std::string& item_id) {
        TrayMenuHandler handler;
        {
            std::lock_guard lock(mutex_);
            if (std::none_of(spec_.menu.begin(), spec_.menu.end(), [&](const auto& i) { return i.id == item_id; }))
                return false;
            handler = spec_.on_menu_event;
        }
        if (handler) handler(app_, item_id);
        return true;
    }

    void icon_event(const TrayIconEvent& event) {
        TrayIconHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = spec_.on_icon_event;
        }
        if (handler) handler(app_, event);
    }

    // Returns a copy of the menu, so callers never see it change while a relabel runs.
    std::vector<TrayMenuItem> menu() const {
        std::lock_guard lock(mutex_);
        return spec_.menu;
    }

    std::string tooltip() const {
        std::lock_guard lock(mutex_);
        return spec_.tooltip;
    }

private:
    shell::App& app_;
    mutable std::mutex mutex_;
    TrayIconSpec spec_;
};

// The host lock is held across the check and the insert, so two icons with the same id cannot both
// be created; the second one fails.
Result<std::shared_ptr<TrayIcon>> VirtualTrayHost::create_tray_icon(shell::App& app, TrayIconSpec spec) {
    std::lock_guard lock(mutex_);
    if (icons_.contains(spec.id)) return fail("a tray icon with id " + spec.id + " already exists");
    auto icon = std::make_shared<Icon>(app, spec);
    icons_.emplace(spec.id, icon);
    return std::static_pointer_cast<TrayIcon>(icon);
}

// Returns a shared pointer, so the icon stays alive for the caller after the host lock is
// released.
std::shared_ptr<VirtualTrayHost::Icon> VirtualTrayHost::find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = icons_.find(id);
    return it == icons_.end() ? nullptr : it->second;
}

std::shared_ptr<TrayIcon> VirtualTrayHost::tray_icon(const std::string& id) const { return find(id); }

// False when either the icon or the menu item is missing.
bool VirtualTrayHost::click_menu_item(const std::string& tray_id, const std::string& item_id) {
    auto icon = find(tray_id);
    return icon && icon->click(item_id);
}

bool VirtualTrayHost::send_icon_event(const std::string& tray_id, const TrayIconEvent& event) {
    auto icon = find(tray_id);
    if (!icon) return false;
    icon->icon_event(event);
    return true;
}

std::vector<TrayMenuItem> VirtualTrayHost::menu(const std::string& tray_id) const {
    auto icon = find(tray_id);
    return icon ? icon->menu() : std::vector<TrayMenuItem>{};
}

std::string VirtualTrayHost::tooltip(const std::string& tray_id) const {
    auto icon = find(tray_id);
    return icon ? icon->tooltip() : std::string();
}

// ---- handlers --------------------------------------------------------------------------------------

void show_workspace_windows(shell::App& app) {
    // Windows are gathered before sorting; every label passes except the voice overlay and voice
    // worker labels. The stable sort by label fixes the order in which they come forward, so the
    // last one focused ends up on top.
    std::vector<std::shared_ptr<shell::Window>> windows;
    for (auto& w : app.windows())
        if (is_workspace_window_label(w->label())) windows.push_back(w);
    std::stable_sort(windows.begin(), windows.end(), [](const auto& a, const auto& b) { return a->label() < b->label(); });
    for (auto& w : windows) {
        // A failed show skips the unminimize and focus of this window only; the loop goes on with
        // the next window.
        if (!w->show()) continue;
        if (!w->unminimize()) continue;
        (void)w->focus();
    }
}

void handle_tray_menu_event(shell::App& app, const std::string& item_id) {
    if (item_id == kTrayShowItemId) {
        show_workspace_windows(app);
        return;
    }
    // Quitting is not done here. The chosen window is shown and focused, then sent
    // "mivora:workspace-close-requested", and the page handles the close.
    if (item_id != kTrayQuitItemId) return;
    std::shared_ptr<shell::Window> target = app.get_window("main");
    // Without a "main" window, the first workspace window in app.windows() order is used; with no
    // workspace window at all, nothing happens.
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

void handle_tray_icon_event(shell::App& app, const TrayIconEvent& event) {
    if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayMouseButton::Left &&
        event.button_state == TrayButtonState::Up)
        show_workspace_windows(app);
}

Unit install_background_tray(shell::App& app, const std::string& language) {
    auto host = app.try_state<TrayHost>();
    // Only a headless front end gets the virtual host; a desktop without a registered host keeps
    // none.
    if (!host && app.front_end().headless()) {
        app.state().manage<TrayHost>(std::make_shared<VirtualTrayHost>());
        host = app.try_state<TrayHost>();
    }
    const TrayMenuLabels labels = tray_menu_labels(language);
    auto menu = std::make_shared<BackgroundTrayMenu>(language);
    // The menu state is registered even when no icon can be made, so it exists in every case.
    app.state().manage(menu);
    if (!host) return {};

    TrayIconSpec spec;
    spec.id = kBackgroundTrayId;
    spec.tooltip = "Mivora";
    spec.menu = {{std::string(kTrayShowItemId), labels.show}, {std::string(kTrayQuitItemId), labels.quit}};
    // Left clicks go to the icon handler, which shows the windows, and do not open the menu.
    spec.menu_on_left_click = false;
    spec.on_menu_event = handle_tray_menu_event;
    spec.on_icon_event = handle_tray_icon_event;
    auto icon = host->create_tray_icon(app, std::move(spec));
    if (!icon) return fail(icon.error());
    // The relabel closure holds only a weak pointer, so it never keeps the icon alive. Once the
    // icon is gone, relabelling fails and the tray is left untouched.
    std::weak_ptr<TrayIcon> weak = *icon;
    menu->install_relabel([weak](std::string_view item_id, const std::string& text) -> Unit {
        auto icon = weak.lock();
        if (!icon) return fail("the tray icon is gone");
        return icon->set_item_text(item_id, text);
    });
    return {};
}

}  // namespace mivora
