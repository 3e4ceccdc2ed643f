/*
 * An in-memory tray host. Each created icon keeps its own copy of its spec in a map keyed by id.
 * Tests drive it by id through click_menu_item and send_icon_event. These look the icon up under
 * the host's lock, then act on the icon under the icon's own lock. Menu and icon handlers run on
 * the calling thread after that lock is released.
 */
#include "platform/tray.hpp"

#include <algorithm>

namespace mivora {

class VirtualTrayHost::Icon final : public TrayIcon {
public:
    explicit Icon(TrayIconSpec spec) : spec_(std::move(spec)) {}

    const std::string& id() const override { return spec_.id; }

    // Renames the first item whose id matches. Item ids are not checked for uniqueness, so a later
    // duplicate keeps its old text.
    Unit set_item_text(std::string_view item_id, const std::string& text) override {
        std::lock_guard lock(mutex_);
        for (auto& item : spec_.menu)
            if (item.id == item_id) {
                item.text = text;
                return {};
            }
        return fail("no tray menu item " + std::string(item_id));
    }

    // The handler is copied under the lock and called after the lock is released, so a handler may
    // call set_item_text on this icon without blocking on the same mutex. A click on an unknown
    // item runs nothing and returns false.
    bool click(const std::string& item_id) {
        TrayMenuHandler handler;
        {
            std::lock_guard lock(mutex_);
            if (std::none_of(spec_.menu.begin(), spec_.menu.end(), [&](const auto& i) { return i.id == item_id; }))
                return false;
            handler = spec_.on_menu_event;
        }
        if (handler) handler(item_id);
        return true;
    }

    void icon_event(const TrayIconEvent& event) {
        TrayIconHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = spec_.on_icon_event;
        }
        if (handler) handler(event);
    }

    std::vector<TrayMenuItem> menu() const {
        std::lock_guard lock(mutex_);
        return spec_.menu;
    }

    std::string tooltip() const {
        std::lock_guard lock(mutex_);
        return spec_.tooltip;
    }

private:
    mutable std::mutex mutex_;
    TrayIconSpec spec_;
};

Result<std::shared_ptr<TrayIcon>> VirtualTrayHost::create_tray_icon(TrayIconSpec spec) {
    std::lock_guard lock(mutex_);
    // A second icon with an existing id is refused, and the first one stays registered.
    if (icons_.contains(spec.id)) return fail("a tray icon with id " + spec.id + " already exists");
    auto icon = std::make_shared<Icon>(spec);
    icons_.emplace(spec.id, icon);
    return std::static_pointer_cast<TrayIcon>(icon);
}

std::shared_ptr<VirtualTrayHost::Icon> VirtualTrayHost::find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = icons_.find(id);
    return it == icons_.end() ? nullptr : it->second;
}

std::shared_ptr<TrayIcon> VirtualTrayHost::tray_icon(const std::string& id) const { return find(id); }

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

}  // namespace mivora
