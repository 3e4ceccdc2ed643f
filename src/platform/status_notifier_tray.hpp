#pragma once
// The tray icon as a StatusNotifierItem (org.kde.StatusNotifierItem) with its menu exported over
// com.canonical.dbusmenu. It exists only where a tray host listens: a StatusNotifierWatcher on the
// session bus with a host registered; otherwise creating it fails, and the caller knows that this
// session has no tray.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/dbus_worker.hpp"
#include "platform/tray.hpp"

namespace mivora::platform {

inline constexpr const char* kStatusNotifierWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kStatusNotifierItemPath = "/StatusNotifierItem";
inline constexpr const char* kTrayMenuPath = "/MenuBar";

struct TrayMenuEntry {
    std::string id;
    std::string label;
};

// A square RGBA image, 8 bits a channel, rows top to bottom.
struct TrayIconImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

struct StatusNotifierItemSpec {
    std::string id;
    std::string tooltip;
    std::vector<TrayMenuEntry> menu;
    std::optional<TrayIconImage> icon;
    // An icon-theme name, used when no image is given.
    std::string icon_name = "application-x-executable";
};

struct StatusNotifierHandlers {
    // A menu entry was chosen (its id). Runs on the bus thread.
    std::function<void(const std::string& id)> on_menu_item;
    // The icon was clicked with the primary button (the host's Activate). Runs on the bus thread.
    std::function<void()> on_activate;
};

class StatusNotifierTray {
public:
    // Exports the item and its menu and registers it with the watcher. Fails with
    // "no tray host: …" when the session bus has no watcher, or its watcher no host.
    static Result<std::shared_ptr<StatusNotifierTray>> create(std::shared_ptr<DBusWorker> worker, StatusNotifierItemSpec spec,
                                                              StatusNotifierHandlers handlers);
    ~StatusNotifierTray();
    StatusNotifierTray(const StatusNotifierTray&) = delete;
    StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

    const std::string& id() const { return spec_.id; }
    // The bus name under which the item is registered.
    const std::string& bus_name() const { return bus_name_; }

    // Changes one menu entry's label and tells the host; an unknown id is an error.
    Unit set_item_text(std::string_view item_id, const std::string& text);
    std::optional<std::string> item_text(std::string_view item_id) const;

private:
    friend struct TrayBus;
    StatusNotifierTray(std::shared_ptr<DBusWorker> worker, StatusNotifierItemSpec spec, StatusNotifierHandlers handlers)
        : worker_(std::move(worker)), spec_(std::move(spec)), handlers_(std::move(handlers)) {}
    Unit export_objects();
    Unit register_with_watcher();
    void unexport();

    std::shared_ptr<DBusWorker> worker_;
    StatusNotifierItemSpec spec_;
    StatusNotifierHandlers handlers_;
    std::string bus_name_;
    unsigned owner_id_ = 0;
    unsigned item_registration_ = 0;
    unsigned menu_registration_ = 0;
    unsigned watcher_watch_ = 0;
    mutable std::mutex mutex_;  // guards the labels and the menu revision
    std::uint32_t menu_revision_ = 1;
};

// Nothing, when the session bus has a StatusNotifierWatcher with a host registered; otherwise
// "no tray host: …" with the reason.
Unit status_notifier_host_available(const DBusWorker& worker);

// The desktop tray host: each icon a StatusNotifierItem. The icons' handlers run on the bus thread.
class StatusNotifierTrayHost final : public TrayHost {
public:
    // Fails ("no tray host: …") when the session has no tray: then no tray host is registered, and
    // hiding a window into the tray is refused.
    static Result<std::shared_ptr<StatusNotifierTrayHost>> connect(std::shared_ptr<DBusWorker> worker,
                                                                   std::optional<TrayIconImage> icon = std::nullopt);

    Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconSpec spec) override;
    std::shared_ptr<TrayIcon> tray_icon(const std::string& id) const override;

private:
    StatusNotifierTrayHost(std::shared_ptr<DBusWorker> worker, std::optional<TrayIconImage> icon)
        : worker_(std::move(worker)), icon_(std::move(icon)) {}
    std::shared_ptr<DBusWorker> worker_;
    std::optional<TrayIconImage> icon_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<TrayIcon>> icons_;
};

// The label as the menu protocol reads it: "_" marks a mnemonic there, so a literal one is doubled.
std::string dbusmenu_label(std::string_view text);

// RGBA rows into the item protocol's ARGB32 in network byte order.
std::vector<std::uint8_t> rgba_to_network_argb(const std::vector<std::uint8_t>& rgba);

}  // namespace mivora::platform
