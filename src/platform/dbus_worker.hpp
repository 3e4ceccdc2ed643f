#pragma once
// One connection to a D-Bus message bus with a thread of its own that runs the connection's
// signal and method-call dispatch. The desktop services (notifications, the tray) work on it, so
// they behave the same whether a GTK main loop runs or not.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"

struct _GDBusConnection;
struct _GMainContext;
struct _GMainLoop;

namespace mivora::platform {

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the user's bus socket
// ($XDG_RUNTIME_DIR/bus) when it exists. Never starts a bus of its own.
std::optional<std::string> session_bus_address();

class DBusWorker {
public:
    // Connects to the bus at `address` (none: the session bus). Fails with the cause when there is
    // no bus or it cannot be reached.
    static Result<std::shared_ptr<DBusWorker>> connect(std::optional<std::string> address = std::nullopt);
    ~DBusWorker();
    DBusWorker(const DBusWorker&) = delete;
    DBusWorker& operator=(const DBusWorker&) = delete;

    _GDBusConnection* connection() const { return connection_; }
    // This connection's unique bus name (":1.42").
    std::string unique_name() const;

    // Runs `task` on the worker's thread and waits for it; runs it at once when called from there.
    // Signal subscriptions and exported objects made inside dispatch on that thread.
    void run(const std::function<void()>& task);
    // Runs `task` on the worker's thread soon, without waiting.
    void post(std::function<void()> task);
    bool on_worker_thread() const;

private:
    DBusWorker() = default;
    struct Thread;
    std::unique_ptr<Thread> thread_;
    _GMainContext* context_ = nullptr;
    _GMainLoop* loop_ = nullptr;
    _GDBusConnection* connection_ = nullptr;
};

}  // namespace mivora::platform
