#pragma once
// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus). A notification may carry a click-back: the
// service's "default" action, which most servers invoke when the user clicks the notification.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/dbus_worker.hpp"
#include "platform/notifier.hpp"

namespace mivora::platform {

inline constexpr const char* kNotificationsBusName = "org.freedesktop.Notifications";
inline constexpr const char* kNotificationsObjectPath = "/org/freedesktop/Notifications";
inline constexpr const char* kNotificationsInterface = "org.freedesktop.Notifications";

struct DesktopNotification {
    std::string title;
    std::string body;
    // Asks the server to play no sound ("suppress-sound").
    bool silent = true;
    // Milliseconds until the server hides it; -1 lets the server decide.
    std::int32_t expire_timeout_ms = 5000;
    // The application's desktop entry id ("desktop-entry" hint), for its name and icon.
    std::optional<std::string> desktop_entry;
    // Runs once, on the bus thread, when the user activates the notification. None: a plain
    // notification with no action.
    std::function<void()> on_activated;
};

class DBusNotifications {
public:
    // Watches the service's ActionInvoked and NotificationClosed signals on `worker`'s connection.
    static Result<std::shared_ptr<DBusNotifications>> create(std::shared_ptr<DBusWorker> worker,
                                                             std::string app_name = "Mivora");
    ~DBusNotifications();
    DBusNotifications(const DBusNotifications&) = delete;
    DBusNotifications& operator=(const DBusNotifications&) = delete;

    // Sends one notification; gives the server's id, or the call's error text. The title and body
    // are shown as given: markup characters are escaped for servers that read markup.
    Result<std::uint32_t> show(DesktopNotification notification);

    // How many click-backs wait for their notification's action or closing.
    std::size_t pending_activations() const;

    // Click-backs kept at most; the oldest are dropped first, so a server that never reports a
    // closing cannot make the table grow without end.
    static constexpr std::size_t kMaxPendingActivations = 256;

private:
    DBusNotifications(std::shared_ptr<DBusWorker> worker, std::string app_name)
        : worker_(std::move(worker)), app_name_(std::move(app_name)) {}
    friend struct NotificationSignals;
    void on_action(std::uint32_t id, const std::string& action);
    void on_closed(std::uint32_t id);
    Result<bool> server_reads_markup();

    std::shared_ptr<DBusWorker> worker_;
    std::string app_name_;
    unsigned subscription_ = 0;
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::function<void()>> activations_;
    std::vector<std::uint32_t> order_;
    std::optional<bool> markup_;
};

// The application's notifier on a desktop: session toasts with a click-back and plain
// notifications through the notification service, with the application's identity as a desktop
// entry in the user's data folder.
class DBusNotifier final : public Notifier {
public:
    struct Identity {
        std::string identifier = "com.mivora.desktop";
        std::string product_name = "Mivora";
        // Where the identity's desktop entry goes ($XDG_DATA_HOME) and the program it starts.
        std::function<Result<std::filesystem::path>()> data_home;
        std::function<Result<std::string>()> executable_path;
    };

    DBusNotifier(std::shared_ptr<DBusNotifications> notifications, Identity identity)
        : notifications_(std::move(notifications)), identity_(std::move(identity)) {}

    Unit register_app_identity() override;
    Unit show_session_toast(const std::string& title, const std::string& body,
                            std::function<void()> on_activated) override;
    Unit show_plain_notification(const std::string& title, const std::string& body) override;

    DBusNotifications& notifications() { return *notifications_; }

private:
    std::shared_ptr<DBusNotifications> notifications_;
    Identity identity_;
};

// The notifier on the session bus of `worker`, with the user's data folder and this executable.
Result<std::shared_ptr<DBusNotifier>> make_dbus_notifier(std::shared_ptr<DBusWorker> worker);

// Escapes the characters that notification markup reads ("&", "<", ">", quotes).
std::string escape_notification_markup(std::string_view text);

}  // namespace mivora::platform
