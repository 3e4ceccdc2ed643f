#pragma once
// Desktop notifications. The desktop implementation talks to the session's notification service;
// without one the host records each notification and announces it (host/recording_notifier.hpp).
#include <functional>
#include <string>

#include "core/result.hpp"

namespace mivora {

class Notifier {
public:
    virtual ~Notifier() = default;
    // Makes the application known to the notification service under "com.mivora.desktop" with its
    // display name and icon. Done before every session toast.
    virtual Unit register_app_identity() = 0;
    // A silent, short-lived toast with the title and the body as its two lines; `on_activated` runs
    // (on any thread) when the user clicks it.
    virtual Unit show_session_toast(const std::string& title, const std::string& body,
                                    std::function<void()> on_activated) = 0;
    // A plain notification without click handling.
    virtual Unit show_plain_notification(const std::string& title, const std::string& body) = 0;
};

}  // namespace mivora
