#pragma once
// The freedesktop Secret Service through libsecret, loaded at run time: a machine without
// libsecret (or without a session bus) simply has no Secret Service.
#include <memory>

#include "platform/data_protection.hpp"

namespace mivora::platform {

// True when this process has a session bus to talk to: DBUS_SESSION_BUS_ADDRESS is set, or
// $XDG_RUNTIME_DIR/bus exists. Without one nothing is asked (no bus is launched on our behalf).
bool session_bus_available();

// The settings protection key as one Secret Service item (schema "com.mivora.desktop.SettingsProtection").
std::unique_ptr<SecretStore> make_secret_service_store();

}  // namespace mivora::platform
