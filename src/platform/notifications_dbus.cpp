/*
 * Sends desktop notifications over the session bus and maps the server's ids back to click-backs.
 * create subscribes to the service's signals on the worker's bus thread. show asks once for the
 * server's capabilities, sends Notify, and records the returned id's callback in activations_,
 * with order_ keeping ids oldest first. ActionInvoked and NotificationClosed reach on_action and
 * on_closed through NotificationSignals, and both drop the id from the two containers under
 * mutex_. DBusNotifier builds on this: a silent short toast with a default action, or a plain
 * notification whose lifetime the server chooses.
 */
#include "platform/notifications_dbus.hpp"

#include <gio/gio.h>

#include <algorithm>

#include "platform/desktop_entry.hpp"

namespace mivora::platform {

namespace {

// Limit in milliseconds for each blocking bus call here, GetCapabilities and Notify.
constexpr int kCallTimeoutMs = 5000;

// Takes ownership of `error`: copies its message, then frees it; a null error gives "unknown
// error".
std::string take_error(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// Bus strings must be UTF-8; anything else is shown with replacement characters.
std::string valid_utf8(const std::string& text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    // Invalid sequences are replaced so the copy validates; the returned buffer is freed once
    // copied into the string.
    gchar* made = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out = made;
    g_free(made);
    return out;
}

}  // namespace

// Replaces each of the five characters with its entity and copies every other byte as is, so UTF-8
// sequences pass through unchanged; "a<b & c" becomes "a&lt;b &amp; c". The reserve is only a
// lower bound, since each entity is longer than its character.
std::string escape_notification_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

struct NotificationSignals {
    // GDBus callback, run on the bus thread, with `user_data` being the object given at
    // subscription. The parameter type is checked first, so a signal of another shape is ignored
    // rather than unpacked with a wrong format.
    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal_name,
                          GVariant* parameters, gpointer user_data) {
        auto* self = static_cast<DBusNotifications*>(user_data);
        if (g_strcmp0(signal_name, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
            guint32 id = 0;
            const gchar* action = nullptr;
            // The "&s" form borrows the string from `parameters`, valid only during this callback.
            g_variant_get(parameters, "(u&s)", &id, &action);
            self->on_action(id, action ? action : "");
        } else if (g_strcmp0(signal_name, "NotificationClosed") == 0 &&
                   g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
            guint32 id = 0, reason = 0;
            g_variant_get(parameters, "(uu)", &id, &reason);
            // The closing reason is read but not used: any closing drops the id's click-back.
            self->on_closed(id);
        }
    }
};

Result<std::shared_ptr<DBusNotifications>> DBusNotifications::create(std::shared_ptr<DBusWorker> worker,
                                                                     std::string app_name) {
    if (!worker || !worker->connection()) return fail("no session bus connection");
    std::shared_ptr<DBusNotifications> self(new DBusNotifications(worker, std::move(app_name)));
    DBusNotifications* raw = self.get();
    // The subscription is made on the bus thread with the raw pointer as user data and no destroy
    // notify; the shared_ptr owns the object and the destructor undoes the subscription. Signals
    // are matched by the service's bus name, interface and object path, with any member name.
    worker->run([raw] {
        raw->subscription_ = g_dbus_connection_signal_subscribe(
            raw->worker_->connection(), kNotificationsBusName, kNotificationsInterface, nullptr,
            kNotificationsObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &NotificationSignals::on_signal, raw, nullptr);
    });
    return self;
}

DBusNotifications::~DBusNotifications() {
    // Zero means no subscription was recorded, so there is nothing to undo.
    if (subscription_ != 0) {
        GDBusConnection* connection = worker_->connection();
        unsigned id = subscription_;
        // Unsubscribed on the bus thread, so no signal callback still runs with this object.
        worker_->run([connection, id] { g_dbus_connection_signal_unsubscribe(connection, id); });
    }
}

// The click-back is moved out and erased under the lock but called after it is released, so it
// runs at most once and may call show or other locked members without blocking on mutex_. The
// action name is not looked at: any action for a known id activates it.
void DBusNotifications::on_action(std::uint32_t id, const std::string&) {
    std::function<void()> activated;
    {
        std::lock_guard lock(mutex_);
        auto it = activations_.find(id);
        if (it == activations_.end()) return;
        activated = std::move(it->second);
        activations_.erase(it);
        std::erase(order_, id);
    }
    if (activated) activated();
}

void DBusNotifications::on_closed(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    if (activations_.erase(id) > 0) std::erase(order_, id);
}

std::size_t DBusNotifications::pending_activations() const {
    std::lock_guard lock(mutex_);
    return activations_.size();
}

Result<bool> DBusNotifications::server_reads_markup() {
    {
        std::lock_guard lock(mutex_);
        if (markup_) return *markup_;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(worker_->connection(), kNotificationsBusName,
                                                  kNotificationsObjectPath, kNotificationsInterface, "GetCapabilities",
                                                  nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                                  kCallTimeoutMs, nullptr, &error);
    if (!reply) return fail(take_error(error));
    bool markup = false;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    const gchar* capability = nullptr;
    while (g_variant_iter_loop(iter, "&s", &capability))
        if (g_strcmp0(capability, "body-markup") == 0) markup = true;
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    std::lock_guard lock(mutex_);
    markup_ = markup;
    return markup;
}

Result<std::uint32_t> DBusNotifications::show(DesktopNotification notification) {
    Result<std::uint32_t> result = fail("not sent");
    // The call runs on the bus thread: an ActionInvoked for the new id is dispatched there only
    // after the id's click-back is recorded.
    worker_->run([&] {
        auto markup = server_reads_markup();
        if (!markup) {
            result = fail(markup.error());
            return;
        }
        const std::string title = valid_utf8(notification.title);
        const std::string plain_body = valid_utf8(notification.body);
        // Markup is escaped only for servers that read it, so "A & B" is sent there as "A &amp; B"
        // and as given elsewhere.
        const std::string body = *markup ? escape_notification_markup(plain_body) : plain_body;

        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        // The "default" action, labelled "Open", is offered only with a click-back, so plain
        // notifications carry an empty action list.
        if (notification.on_activated) {
            g_variant_builder_add(&actions, "s", "default");
            g_variant_builder_add(&actions, "s", "Open");
        }
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
        if (notification.silent) g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
        if (notification.desktop_entry)
            g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(valid_utf8(*notification.desktop_entry).c_str()));

        // Notify's arguments in order: application name, 0 so no earlier notification is replaced,
        // an empty icon, title, body, actions, hints and the timeout; the builders are ended into
        // the tuple, whose floating reference the call consumes.
        GVariant* parameters = g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "", title.c_str(),
                                             body.c_str(), &actions, &hints, notification.expire_timeout_ms);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(worker_->connection(), kNotificationsBusName,
                                                      kNotificationsObjectPath, kNotificationsInterface, "Notify",
                                                      parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                      kCallTimeoutMs, nullptr, &error);
        if (!reply) {
            result = fail(take_error(error));
            return;
        }
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        if (notification.on_activated) {
            std::lock_guard lock(mutex_);
            if (activations_.erase(id) > 0) std::erase(order_, id);  // a server may reuse ids
            activations_.emplace(id, std::move(notification.on_activated));
            order_.push_back(id);
            // Ids are appended, so the front is the oldest: with 256 kept, recording a 257th drops
            // the front id's click-back and leaves 256.
            while (order_.size() > kMaxPendingActivations) {
                activations_.erase(order_.front());
                order_.erase(order_.begin());
            }
        }
        result = id;
    });
    return result;
}

// ---- the application's notifier ----------------------------------------------------------------

Unit DBusNotifier::register_app_identity() {
    // Both lookups must be set; each is called once, and its failure text is passed back
    // unchanged.
    if (!identity_.data_home || !identity_.executable_path) return fail("no identity to register");
    auto data_home = identity_.data_home();
    if (!data_home) return fail(data_home.error());
    auto executable = identity_.executable_path();
    if (!executable) return fail(executable.error());
    return register_desktop_identity(*data_home, identity_.identifier, identity_.product_name, *executable);
}

Unit DBusNotifier::show_session_toast(const std::string& title, const std::string& body,
                                      std::function<void()> on_activated) {
    DesktopNotification toast;
    toast.title = title;
    toast.body = body;
    toast.silent = true;
    toast.expire_timeout_ms = 5000;  // short
    toast.desktop_entry = identity_.identifier;
    // A click-back even when the caller has nothing to run: the default action is what makes a
    // click on the notification itself an activation.
    toast.on_activated = on_activated ? std::move(on_activated) : [] {};
    auto shown = notifications_->show(std::move(toast));
    if (!shown) return fail(shown.error());
    return {};
}

Unit DBusNotifier::show_plain_notification(const std::string& title, const std::string& body) {
    DesktopNotification plain;
    plain.title = title;
    plain.body = body;
    plain.silent = false;
    // Sound allowed and the server decides how long it stays; with no click-back, no action is
    // offered.
    plain.expire_timeout_ms = -1;
    auto shown = notifications_->show(std::move(plain));
    if (!shown) return fail(shown.error());
    return {};
}

Result<std::shared_ptr<DBusNotifier>> make_dbus_notifier(std::shared_ptr<DBusWorker> worker) {
    // The notifications take the default application name; the identity keeps its default
    // identifier and product name and looks up the data home and executable only when registration
    // runs.
    auto notifications = DBusNotifications::create(std::move(worker));
    if (!notifications) return fail(notifications.error());
    DBusNotifier::Identity identity;
    identity.data_home = xdg_data_home;
    identity.executable_path = running_executable_path;
    return std::make_shared<DBusNotifier>(*notifications, std::move(identity));
}

}  // namespace mivora::platform
