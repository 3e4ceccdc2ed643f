#pragma once
// The host's window controls for pages that draw their own title bar: "plugin:window|<operation>".
// Every operation acts on the calling window, the one the page's credential names; a label in the
// arguments is never looked at.
#include <memory>

#include "host/app.hpp"

namespace mivora::host {

// minimize, maximize, unmaximize, toggle_maximize, is_maximized (answers a bool), close (the same
// request as the native close button), start_dragging and set_title ({"title": text}).
std::unique_ptr<Plugin> make_window_plugin();

}  // namespace mivora::host
