#pragma once
// What closing the application needs from the remote connections and the voice shortcut. Their
// owners implement these and register them as shared state under these types; a missing one is a
// step skipped.
#include "host/app.hpp"

namespace mivora {

class RemoteConnections {
public:
    virtual ~RemoteConnections() = default;
    // Stops every remote connection.
    virtual void shutdown_all() = 0;
};

class VoiceShortcutControl {
public:
    virtual ~VoiceShortcutControl() = default;
    // Unregisters the global voice shortcut (its result is not needed here) and announces the
    // shortcut state "not registered" with no error.
    virtual void unregister_and_announce(host::App& app) = 0;
};

}  // namespace mivora
