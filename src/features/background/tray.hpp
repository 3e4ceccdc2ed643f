#pragma once
// The background tray icon: its menu and its click handling, shown by the registered TrayHost
// (platform/tray.hpp); headless, the set-up step registers the virtual tray.
#include <string>

#include "core/result.hpp"
#include "host/app.hpp"
#include "platform/tray.hpp"

namespace mivora {

inline constexpr const char* kBackgroundTrayId = "mivora-background";

// The tray menu: "background-show" brings every workspace window back; "background-quit" asks the
// window "main" (else the first workspace window) to start quitting. Other ids do nothing.
void handle_tray_menu_event(host::App& app, const std::string& item_id);

// A left-button click reported on release shows every workspace window; everything else is ignored.
void handle_tray_icon_event(host::App& app, const TrayIconEvent& event);

// Every workspace window, in label order: shown, then unminimized, then focused; a failing step
// ends that window's steps only.
void show_workspace_windows(host::App& app);

// The set-up step's tray: the two items with the labels of `language`, the shared BackgroundTrayMenu
// and the icon "mivora-background" with the two handlers above, run on whichever thread the tray
// host calls them on (the desktop one is wrapped to call them on the main thread). Headless, the virtual tray is
// registered first when no tray host is; on a desktop without a tray host there is no icon (and
// hiding a window answers "System tray is unavailable").
Unit install_background_tray(host::App& app, const std::string& language);

}  // namespace mivora
