#pragma once
// Closing workspace windows: the close is always held for the interface to decide; hiding keeps
// the window (and its terminals) alive in the tray; destroying cleans up after the window and ends
// the application with the last workspace window.
#include <memory>

#include "core/result.hpp"
#include "host/app.hpp"

namespace mivora {

// The host's window-event handler: acts on close requested and destroyed only.
void handle_window_event(host::App& app, const host::WindowEvent& event);

// The interface's answer to "mivora:workspace-close-requested": hide (background mode; needs the
// tray icon) or destroy the calling window.
Unit complete_workspace_close(std::shared_ptr<host::Window> window, bool background, host::App& app);

// Ends every terminal session and remote connection, then asks the host to exit with code 0.
void shutdown_application(host::App& app);

}  // namespace mivora
