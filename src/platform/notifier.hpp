#pragma once
// Desktop notifications. The desktop implementation talks to the session's notification service;
// the headless one records each notification and announces it as an event, and tests activate
// them as a user's click would.
#include <functional>
#include <string>

#include "core/result.hpp"
#include "host/app.hpp"

namespace mivora {

class Notifier {
public:
    virtual ~Notifier() = default;
    // Makes the application known to the notification service under "com.mivora.desktop" with its
    // display name and icon. Done before every session toast.
    virtual Unit register_app_identity() = 0;
    // A silent, short-lived toast with the title and the body as its two lines; `on_activated` runs
    // (on any thread) when the user clicks it.
    virtual Unit show_session_toast(host::App& app, const std::string& title, const std::string& body,
                                    std::function<void()> on_activated) = 0;
    // A plain notification without click handling.
    virtual Unit show_plain_notification(host::App& app, const std::string& title, const std::string& body) = 0;
};

}  // namespace mivora
