#pragma once
// A tray host whose icons' handlers run on the application's main thread, whichever thread the
// tray host it wraps calls them on (a desktop tray host calls them on its bus thread).
#include <memory>
#include <string>

#include "core/result.hpp"
#include "host/app.hpp"
#include "platform/tray.hpp"

namespace mivora::host {

class MainThreadTrayHost final : public TrayHost {
public:
    // `app` outlives this host: it holds it as shared state.
    MainThreadTrayHost(App& app, std::shared_ptr<TrayHost> tray) : app_(app), tray_(std::move(tray)) {}

    // The icon of the wrapped host, its handlers posted to the main thread's queue.
    Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconSpec spec) override;
    std::shared_ptr<TrayIcon> tray_icon(const std::string& id) const override { return tray_->tray_icon(id); }

private:
    App& app_;
    std::shared_ptr<TrayHost> tray_;
};

}  // namespace mivora::host
