/*
 * Wraps each handler of the spec so that the wrapped tray host's call only posts the original
 * handler, with a copy of its argument, to the app's main-thread queue.
 */
#include "host/main_thread_tray.hpp"

namespace mivora::host {

Result<std::shared_ptr<TrayIcon>> MainThreadTrayHost::create_tray_icon(TrayIconSpec spec) {
    App* app = &app_;
    // An absent handler stays empty and is not wrapped.
    if (auto handler = std::move(spec.on_menu_event))
        spec.on_menu_event = [app, handler](const std::string& item_id) {
            app->run_on_main([handler, item_id] { handler(item_id); });
        };
    if (auto handler = std::move(spec.on_icon_event))
        spec.on_icon_event = [app, handler](const TrayIconEvent& event) {
            app->run_on_main([handler, event] { handler(event); });
        };
    return tray_->create_tray_icon(std::move(spec));
}

}  // namespace mivora::host
