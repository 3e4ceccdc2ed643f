#pragma once
// The background tray icon: its menu, its click handling and the hosts that show it. A desktop tray
// host is registered as shared state under TrayHost; headless, the set-up step registers the
// virtual tray, whose menu items and icon tests click through its own methods.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "shell/app.hpp"

namespace mivora {

inline constexpr const char* kBackgroundTrayId = "mivora-background";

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

using TrayMenuHandler = std::function<void(shell::App&, const std::string& item_id)>;
using TrayIconHandler = std::function<void(shell::App&, const TrayIconEvent&)>;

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
    // Must not wait for the main thread.
    virtual Unit set_item_text(std::string_view item_id, const std::string& text) = 0;
};

class TrayHost {
public:
    virtual ~TrayHost() = default;
    virtual Result<std::shared_ptr<TrayIcon>> create_tray_icon(shell::App& app, TrayIconSpec spec) = 0;
    virtual std::shared_ptr<TrayIcon> tray_icon(const std::string& id) const = 0;
};

// A tray that draws nothing. Its clicks run the icon's handlers on the calling thread, as a tray
// host's event thread would.
class VirtualTrayHost : public TrayHost {
public:
    Result<std::shared_ptr<TrayIcon>> create_tray_icon(shell::App& app, TrayIconSpec spec) override;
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

// The tray menu: "background-show" brings every workspace window back; "background-quit" asks the
// window "main" (else the first workspace window) to start quitting. Other ids do nothing.
void handle_tray_menu_event(shell::App& app, const std::string& item_id);

// A left-button click reported on release shows every workspace window; everything else is ignored.
void handle_tray_icon_event(shell::App& app, const TrayIconEvent& event);

// Every workspace window, in label order: shown, then unminimized, then focused; a failing step
// ends that window's steps only.
void show_workspace_windows(shell::App& app);

// The set-up step's tray: the two items with the labels of `language`, the shared BackgroundTrayMenu
// and the icon "mivora-background" with the two handlers above. Headless, the virtual tray is
// registered first when no tray host is; on a desktop without a tray host there is no icon (and
// hiding a window answers "System tray is unavailable").
Unit install_background_tray(shell::App& app, const std::string& language);

}  // namespace mivora
