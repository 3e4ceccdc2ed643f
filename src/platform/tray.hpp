#pragma once
// The tray: icons with a menu, shown by a tray host. A desktop tray host is registered as shared
// state under TrayHost; the virtual tray draws nothing, and tests click its menu items and icon
// through its own methods. A tray host calls an icon's handlers on a thread of its choosing (each
// host says which); whoever installs a handler moves the work to where it belongs.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace mivora {

enum class TrayMouseButton { Left, Right, Middle };
enum class TrayButtonState { Up, Down };

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    TrayMouseButton button = TrayMouseButton::Left;
    TrayButtonState button_state = TrayButtonState::Up;
};

struct TrayMenuItem {
    std::string id;
    std::string text;
};

using TrayMenuHandler = std::function<void(const std::string& item_id)>;
using TrayIconHandler = std::function<void(const TrayIconEvent&)>;

struct TrayIconSpec {
    std::string id;
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    bool menu_on_left_click = false;
    TrayMenuHandler on_menu_event;
    TrayIconHandler on_icon_event;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual const std::string& id() const = 0;
    // Must not wait for the thread that runs the icon's handlers.
    virtual Unit set_item_text(std::string_view item_id, const std::string& text) = 0;
};

class TrayHost {
public:
    virtual ~TrayHost() = default;
    virtual Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconSpec spec) = 0;
    virtual std::shared_ptr<TrayIcon> tray_icon(const std::string& id) const = 0;
};

// A tray that draws nothing. Its clicks run the icon's handlers on the calling thread, as a tray
// host's event thread would.
class VirtualTrayHost : public TrayHost {
public:
    Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconSpec spec) override;
    std::shared_ptr<TrayIcon> tray_icon(const std::string& id) const override;

    // False when there is no such icon or item.
    bool click_menu_item(const std::string& tray_id, const std::string& item_id);
    bool send_icon_event(const std::string& tray_id, const TrayIconEvent& event);
    // The icon's menu as it stands (texts included); empty without the icon.
    std::vector<TrayMenuItem> menu(const std::string& tray_id) const;
    std::string tooltip(const std::string& tray_id) const;

private:
    class Icon;
    std::shared_ptr<Icon> find(const std::string& id) const;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Icon>> icons_;
};

}  // namespace mivora
