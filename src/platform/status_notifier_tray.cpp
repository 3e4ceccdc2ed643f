/*
 * Shows a tray icon through the StatusNotifierItem and dbusmenu D-Bus interfaces. On the
 * DBusWorker's bus thread, create checks that a watcher has a host registered, claims a well-known
 * name, exports the item and menu objects with TrayBus vtables, and registers the name with the
 * watcher. It then watches the watcher's name so that a restarted host gets the item again.
 * TrayBus answers bus calls by reading the tray's spec_ and handlers_. Menu reads and
 * set_item_text share mutex_ and menu_revision_. StatusNotifierTrayHost wraps each tray as a
 * TrayIcon and turns Activate into a left-button click.
 */
#include "platform/status_notifier_tray.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>

namespace mivora::platform {

namespace {

// Each synchronous call below can block the bus thread for up to this long.
constexpr int kCallTimeoutMs = 3000;

// Used as the interface name on the signals that set_item_text emits.
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// GDBus checks incoming calls and property reads against this data before the vtables see them, so
// the g_variant_get formats in the handlers can rely on these signatures.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
    <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
  </interface>
</node>)xml";

// Takes ownership of `error`, frees it and returns its message, or "unknown error" for null.
std::string take_error(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// The mutex serialises parsing, so two threads asking for their interface at the same moment do
// not parse side by side.
GDBusNodeInfo* parse_node(const char* xml) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    return g_dbus_node_info_new_for_xml(xml, nullptr);
}

// The XML is parsed once on first use and kept for the life of the process. It holds a single
// interface, hence index 0.
GDBusInterfaceInfo* item_interface_info() {
    static GDBusNodeInfo* node = parse_node(kItemXml);
    return node->interfaces[0];
}

GDBusInterfaceInfo* menu_interface_info() {
    static GDBusNodeInfo* node = parse_node(kMenuXml);
    return node->interfaces[0];
}

// A null or empty name list means every property, which is also how GetProperty asks for a whole
// entry.
bool wants(GVariant* names, const char* name) {
    if (!names || g_variant_n_children(names) == 0) return true;
    GVariantIter iter;
    g_variant_iter_init(&iter, names);
    const gchar* n = nullptr;
    while (g_variant_iter_next(&iter, "&s", &n))
        if (g_strcmp0(n, name) == 0) return true;
    return false;
}

// Atomic so that trays made on different threads still get distinct numbers: e.g.
// org.kde.StatusNotifierItem-1234-1, then -2.
std::atomic<unsigned> next_item_number{1};

}  // namespace

// dbusmenu reads a single underscore as a mnemonic marker, so each one is doubled to show it
// literally; "Save_As" becomes "Save__As".
std::string dbusmenu_label(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

// Moves alpha to the front of each pixel and drops trailing bytes that do not make a whole pixel.
// For example, R10 G20 B30 A255 becomes 255 10 20 30.
std::vector<std::uint8_t> rgba_to_network_argb(const std::vector<std::uint8_t>& rgba) {
    std::vector<std::uint8_t> out(rgba.size() - rgba.size() % 4);
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        out[i] = rgba[i + 3];
        out[i + 1] = rgba[i];
        out[i + 2] = rgba[i + 1];
        out[i + 3] = rgba[i + 2];
    }
    return out;
}

// The bus side: method calls and property reads of the two exported objects, on the bus thread.
struct TrayBus {
    // The pixmap is sent only when both sides are positive and the buffer holds exactly width ×
    // height × 4 bytes (1936 for 22×22). Otherwise the array is empty.
    static GVariant* pixmaps(const StatusNotifierTray& tray) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
        if (tray.spec_.icon && tray.spec_.icon->width > 0 && tray.spec_.icon->height > 0 &&
            tray.spec_.icon->rgba.size() ==
                static_cast<std::size_t>(tray.spec_.icon->width) * static_cast<std::size_t>(tray.spec_.icon->height) * 4) {
            auto argb = rgba_to_network_argb(tray.spec_.icon->rgba);
            // g_variant_new_fixed_array copies the bytes, so argb may be freed when this scope
            // ends.
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
            g_variant_builder_add(&builder, "(ii@ay)", tray.spec_.icon->width, tray.spec_.icon->height, bytes);
        }
        return g_variant_builder_end(&builder);
    }

    static GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

    static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError** error, gpointer user_data) {
        auto& tray = *static_cast<StatusNotifierTray*>(user_data);
        const std::string p = name;
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string(tray.spec_.id.c_str());
        if (p == "Title") return g_variant_new_string(tray.spec_.tooltip.c_str());
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        if (p == "IconThemePath") return g_variant_new_string("");
        // When a pixmap is present, the name is left empty so the host shows the pixmap rather
        // than a theme icon.
        if (p == "IconName") return g_variant_new_string(tray.spec_.icon ? "" : tray.spec_.icon_name.c_str());
        if (p == "IconPixmap") return pixmaps(tray);
        if (p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName")
            return g_variant_new_string("");
        if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
        if (p == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), tray.spec_.tooltip.c_str(), "");
        if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (p == "Menu") return g_variant_new_object_path(kTrayMenuPath);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return nullptr;
    }

    static void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer user_data) {
        auto& tray = *static_cast<StatusNotifierTray*>(user_data);
        if (g_strcmp0(method, "Activate") == 0) {
            // The call is answered before the handler runs, so a slow handler does not keep the
            // host's call waiting.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            if (tray.handlers_.on_activate) tray.handlers_.on_activate();
            return;
        }
        // The menu is exported on its own object; other clicks and scrolling are not acted on.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // Index of a menu entry from its menu id (entries are 1..n; 0 is the root).
    static std::optional<std::size_t> entry_of(const StatusNotifierTray& tray, gint32 id) {
        // Ids map straight to indices: id 1 is index 0, and with two entries id 3 gives nullopt.
        if (id < 1 || static_cast<std::size_t>(id) > tray.spec_.menu.size()) return std::nullopt;
        return static_cast<std::size_t>(id - 1);
    }

    // The root (id 0) carries only children-display, and an unknown id gives an empty dictionary.
    // Callers hold mutex_ because set_item_text changes labels.
    static GVariant* entry_properties(const StatusNotifierTray& tray, gint32 id, GVariant* names) {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        if (id == 0) {
            if (wants(names, "children-display"))
                g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
        } else if (auto index = entry_of(tray, id)) {
            if (wants(names, "label"))
                g_variant_builder_add(&props, "{sv}", "label",
                                      g_variant_new_string(dbusmenu_label(tray.spec_.menu[*index].label).c_str()));
            if (wants(names, "enabled")) g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
            if (wants(names, "visible")) g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
        }
        return g_variant_builder_end(&props);
    }

    // The menu is flat: children are listed only under the root and only when depth is non-zero
    // (-1 means unlimited). A request for a single entry returns just that entry.
    static GVariant* layout(const StatusNotifierTray& tray, gint32 parent, gint32 depth, GVariant* names) {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        if (parent == 0 && depth != 0) {
            for (std::size_t i = 0; i < tray.spec_.menu.size(); ++i) {
                const gint32 id = static_cast<gint32>(i + 1);
                GVariantBuilder none;
                g_variant_builder_init(&none, G_VARIANT_TYPE("av"));
                GVariant* child = g_variant_new("(i@a{sv}av)", id, entry_properties(tray, id, names), &none);
                g_variant_builder_add(&children, "v", child);
            }
        }
        return g_variant_new("(i@a{sv}av)", parent, entry_properties(tray, parent, names), &children);
    }

    // Only "clicked" is acted on; other events, and clicks on the root or unknown ids, are
    // ignored.
    static void menu_event(StatusNotifierTray& tray, gint32 id, const gchar* event) {
        if (g_strcmp0(event, "clicked") != 0) return;
        auto index = entry_of(tray, id);
        if (!index || !tray.handlers_.on_menu_item) return;
        const std::string item_id = tray.spec_.menu[*index].id;
        tray.handlers_.on_menu_item(item_id);
    }

    static void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
        auto& tray = *static_cast<StatusNotifierTray*>(user_data);
        const std::string m = method;
        if (m == "GetLayout") {
            gint32 parent = 0, depth = 0;
            GVariant* names = nullptr;
            // The @as format hands back a reference to names that must be dropped on every path,
            // including the error path.
            g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
            if (parent != 0 && !entry_of(tray, parent)) {
                g_variant_unref(names);
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "no menu entry %d", parent);
                return;
            }
            // The revision and the tree are taken under one lock, so the revision always matches
            // the labels sent with it.
            std::uint32_t revision;
            GVariant* tree;
            {
                std::lock_guard lock(tray.mutex_);
                revision = tray.menu_revision_;
                tree = layout(tray, parent, depth, names);
            }
            g_variant_unref(names);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", revision, tree));
        } else if (m == "GetGroupProperties") {
            GVariant* ids = nullptr;
            GVariant* names = nullptr;
            // An empty id list means every entry, the root included. Ids that match no entry are
            // left out of the reply.
            g_variant_get(parameters, "(@ai@as)", &ids, &names);
            GVariantBuilder out;
            g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
            {
                std::lock_guard lock(tray.mutex_);
                std::vector<gint32> wanted;
                GVariantIter iter;
                g_variant_iter_init(&iter, ids);
                gint32 id = 0;
                while (g_variant_iter_next(&iter, "i", &id)) wanted.push_back(id);
                if (wanted.empty())
                    for (std::size_t i = 0; i <= tray.spec_.menu.size(); ++i) wanted.push_back(static_cast<gint32>(i));
                for (gint32 w : wanted)
                    if (w == 0 || entry_of(tray, w))
                        g_variant_builder_add(&out, "(i@a{sv})", w, entry_properties(tray, w, names));
            }
            g_variant_unref(ids);
            g_variant_unref(names);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
        } else if (m == "GetProperty") {
            gint32 id = 0;
            const gchar* name = nullptr;
            g_variant_get(parameters, "(i&s)", &id, &name);
            GVariant* value = nullptr;
            {
                std::lock_guard lock(tray.mutex_);
                // The dictionary from entry_properties is floating; ref_sink followed by unref
                // frees it. lookup_value returns its own reference, which is dropped after the
                // reply takes one.
                GVariant* props = entry_properties(tray, id, nullptr);
                value = g_variant_lookup_value(props, name, nullptr);
                g_variant_unref(g_variant_ref_sink(props));
            }
            if (!value) {
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "no property %s on entry %d", name, id);
                return;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
            g_variant_unref(value);
        } else if (m == "Event") {
            gint32 id = 0;
            const gchar* event = nullptr;
            GVariant* data = nullptr;
            guint32 timestamp = 0;
            // The call is answered before the handler runs. &s borrows the event name from the
            // parameters, and it is copied into event_id first.
            g_variant_get(parameters, "(i&svu)", &id, &event, &data, &timestamp);
            std::string event_id = event ? event : "";
            g_variant_unref(data);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            menu_event(tray, id, event_id.c_str());
        } else if (m == "EventGroup") {
            GVariantIter* iter = nullptr;
            // The iterator from this format is allocated and must be freed with
            // g_variant_iter_free. Events are gathered, the reply is sent with the unknown ids,
            // and only then do the handlers run.
            g_variant_get(parameters, "(a(isvu))", &iter);
            std::vector<std::pair<gint32, std::string>> events;
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            gint32 id = 0;
            const gchar* event = nullptr;
            GVariant* data = nullptr;
            guint32 timestamp = 0;
            while (g_variant_iter_next(iter, "(i&svu)", &id, &event, &data, &timestamp)) {
                if (id != 0 && !entry_of(tray, id))
                    g_variant_builder_add(&errors, "i", id);
                else
                    events.emplace_back(id, event ? event : "");
                g_variant_unref(data);
            }
            g_variant_iter_free(iter);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
            for (auto& [eid, name] : events) menu_event(tray, eid, name.c_str());
        } else if (m == "AboutToShow") {
            // Always false: labels change only through set_item_text's signals, never because the
            // menu opens.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        } else if (m == "AboutToShowGroup") {
            GVariantBuilder none, errors;
            g_variant_builder_init(&none, G_VARIANT_TYPE("ai"));
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &none, &errors));
        } else {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "no method %s", method);
        }
    }

    static GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError** error, gpointer) {
        const std::string p = name;
        // Version 3 of the dbusmenu protocol.
        if (p == "Version") return g_variant_new_uint32(3);
        if (p == "TextDirection") return g_variant_new_string("ltr");
        if (p == "Status") return g_variant_new_string("normal");
        if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return nullptr;
    }

    // Registration failures are ignored here; the next appearance of the watcher tries again.
    static void watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer user_data) {
        // A tray host that restarts brings a new watcher: the item registers with it again.
        auto& tray = *static_cast<StatusNotifierTray*>(user_data);
        (void)tray.register_with_watcher();
    }
};

// NO_AUTO_START keeps the question from activating a watcher. The property must be a boolean and
// true to count as a host.
Unit status_notifier_host_available(const DBusWorker& worker) {
    if (!worker.connection()) return fail("no tray host: no session bus");
    // Asked without starting a watcher by activation.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        worker.connection(), kStatusNotifierWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", kStatusNotifierWatcherName, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
    if (!reply) return fail("no tray host: no StatusNotifierWatcher on the session bus (" + take_error(error) + ")");
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    if (!host) return fail("no tray host: the StatusNotifierWatcher has no host registered");
    return {};
}

Result<std::shared_ptr<StatusNotifierTray>> StatusNotifierTray::create(std::shared_ptr<DBusWorker> worker,
                                                                        StatusNotifierItemSpec spec, StatusNotifierHandlers handlers) {
    if (!worker || !worker->connection()) return fail("no tray host: no session bus");
    std::shared_ptr<StatusNotifierTray> tray(new StatusNotifierTray(std::move(worker), std::move(spec), std::move(handlers)));
    // Starts as a failure, so unless the lambda finishes every step create reports an error. Any
    // step that fails calls unexport, which undoes whatever was already exported or named.
    Unit made = fail("not made");
    StatusNotifierTray* raw = tray.get();
    raw->worker_->run([raw, &made] {
        if (auto host = status_notifier_host_available(*raw->worker_); !host) {
            made = fail(host.error());
            return;
        }
        if (auto exported = raw->export_objects(); !exported) {
            raw->unexport();
            made = fail(exported.error());
            return;
        }
        if (auto registered = raw->register_with_watcher(); !registered) {
            raw->unexport();
            made = fail(registered.error());
            return;
        }
        made = Unit{};
    });
    if (!made) return fail(made.error());
    // A watcher that comes back (the tray host restarted) hears of the item again. Its first
    // report is the watcher just used: registering twice with one watcher is harmless.
    raw->worker_->run([raw] {
        // The watch starts only after the first registration, and its first report causes a second
        // one.
        raw->watcher_watch_ = g_bus_watch_name_on_connection(raw->worker_->connection(), kStatusNotifierWatcherName,
                                                             G_BUS_NAME_WATCHER_FLAGS_NONE, &TrayBus::watcher_appeared,
                                                             nullptr, raw, nullptr);
    });
    return tray;
}

Unit StatusNotifierTray::export_objects() {
    GDBusConnection* connection = worker_->connection();
    GError* error = nullptr;
    // The pid and the counter keep names unique across processes and within this one.
    const std::string name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), next_item_number++);
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                                  &error);
    if (!reply) return fail("cannot name the tray item on the session bus: " + take_error(error));
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    // RequestName answers 1 only when this connection has become the primary owner; anything else
    // means the name is held elsewhere.
    if (answer != 1) return fail("cannot name the tray item on the session bus: " + name + " is taken");
    bus_name_ = name;

    // The vtables are static, so they outlive every registration. `this` is the user data, so the
    // object must be unregistered before it dies, which the destructor does.
    static const GDBusInterfaceVTable item_vtable = {&TrayBus::item_call, &TrayBus::item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable = {&TrayBus::menu_call, &TrayBus::menu_property, nullptr, {}};
    item_registration_ = g_dbus_connection_register_object(connection, kStatusNotifierItemPath, item_interface_info(),
                                                           &item_vtable, this, nullptr, &error);
    if (item_registration_ == 0) return fail("cannot export the tray item: " + take_error(error));
    menu_registration_ = g_dbus_connection_register_object(connection, kTrayMenuPath, menu_interface_info(),
                                                           &menu_vtable, this, nullptr, &error);
    if (menu_registration_ == 0) return fail("cannot export the tray menu: " + take_error(error));
    return {};
}

Unit StatusNotifierTray::register_with_watcher() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        worker_->connection(), kStatusNotifierWatcherName, "/StatusNotifierWatcher", kStatusNotifierWatcherName,
        "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kCallTimeoutMs, nullptr, &error);
    if (!reply) return fail("no tray host: the StatusNotifierWatcher refused the item (" + take_error(error) + ")");
    g_variant_unref(reply);
    return {};
}

// Each step checks its own handle or name and then clears it, so a partial export is undone and a
// second call does nothing.
void StatusNotifierTray::unexport() {
    GDBusConnection* connection = worker_->connection();
    if (watcher_watch_ != 0) g_bus_unwatch_name(watcher_watch_);
    watcher_watch_ = 0;
    if (item_registration_ != 0) g_dbus_connection_unregister_object(connection, item_registration_);
    if (menu_registration_ != 0) g_dbus_connection_unregister_object(connection, menu_registration_);
    item_registration_ = menu_registration_ = 0;
    if (!bus_name_.empty()) {
        GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "ReleaseName",
                                                      g_variant_new("(s)", bus_name_.c_str()), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        bus_name_.clear();
    }
}

StatusNotifierTray::~StatusNotifierTray() {
    // On the bus thread, so that no method call still runs with this object.
    worker_->run([this] { unexport(); });
}

// The raw label is stored under the lock and escaped only on the wire. The revision increases
// under that lock, and both signals go out after it is released. With entries [open, quit],
// setting "quit" gives menu_id 2 and revision 1→2. If ids repeat, every match is relabelled and
// the signal names the last one.
Unit StatusNotifierTray::set_item_text(std::string_view item_id, const std::string& text) {
    gint32 menu_id = 0;
    std::uint32_t revision = 0;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < spec_.menu.size(); ++i) {
            if (spec_.menu[i].id == item_id) {
                spec_.menu[i].label = text;
                menu_id = static_cast<gint32>(i + 1);
            }
        }
        if (menu_id == 0) return fail(fmt::format("the tray menu has no item {}", item_id));
        revision = ++menu_revision_;
    }
    GDBusConnection* connection = worker_->connection();
    const std::string label = dbusmenu_label(text);
    GVariantBuilder updated, removed, props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(label.c_str()));
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    // Passing the builder for an a{sv} value ends it into the entry.
    g_variant_builder_add(&updated, "(ia{sv})", menu_id, &props);
    g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(connection, nullptr, kTrayMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
                                       g_variant_new("(a(ia{sv})a(ias))", &updated, &removed), &error))
        return fail("cannot update the tray menu: " + take_error(error));
    if (!g_dbus_connection_emit_signal(connection, nullptr, kTrayMenuPath, kMenuInterface, "LayoutUpdated",
                                       g_variant_new("(ui)", revision, 0), &error))
        return fail("cannot update the tray menu: " + take_error(error));
    return {};
}

// Returns the label as stored, without dbusmenu escaping.
std::optional<std::string> StatusNotifierTray::item_text(std::string_view item_id) const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : spec_.menu)
        if (entry.id == item_id) return entry.label;
    return std::nullopt;
}

// ---- the tray host ---------------------------------------------------------------------------------

namespace {

class StatusNotifierIcon final : public TrayIcon {
public:
    // Holding the tray keeps its bus objects exported for as long as the icon lives.
    explicit StatusNotifierIcon(std::shared_ptr<StatusNotifierTray> item) : item_(std::move(item)) {}
    const std::string& id() const override { return item_->id(); }
    Unit set_item_text(std::string_view item_id, const std::string& text) override {
        return item_->set_item_text(item_id, text);
    }

private:
    std::shared_ptr<StatusNotifierTray> item_;
};

}  // namespace

// Only checks for a host; nothing is exported until create_tray_icon.
Result<std::shared_ptr<StatusNotifierTrayHost>> StatusNotifierTrayHost::connect(std::shared_ptr<DBusWorker> worker,
                                                                                std::optional<TrayIconImage> icon) {
    if (!worker) return fail("no tray host: no session bus");
    if (auto host = status_notifier_host_available(*worker); !host) return fail(host.error());
    return std::shared_ptr<StatusNotifierTrayHost>(new StatusNotifierTrayHost(std::move(worker), std::move(icon)));
}

// Every icon of this host gets the image given to connect. The host's reference to any earlier
// icon with the same id is dropped before the new one is stored.
Result<std::shared_ptr<TrayIcon>> StatusNotifierTrayHost::create_tray_icon(TrayIconSpec spec) {
    StatusNotifierItemSpec item;
    item.id = spec.id;
    item.tooltip = spec.tooltip;
    for (auto& entry : spec.menu) item.menu.push_back({entry.id, entry.text});
    item.icon = icon_;
    StatusNotifierHandlers handlers;
    handlers.on_menu_item = std::move(spec.on_menu_event);
    // on_activate stays empty when no icon handler was given, and item_call then does nothing
    // beyond replying.
    if (spec.on_icon_event)
        // The host's Activate is the primary button's click, reported once it is released.
        handlers.on_activate = [handler = std::move(spec.on_icon_event)] {
            handler(TrayIconEvent{TrayIconEvent::Kind::Click, TrayMouseButton::Left, TrayButtonState::Up});
        };
    auto made = StatusNotifierTray::create(worker_, std::move(item), std::move(handlers));
    if (!made) return fail(made.error());
    auto icon = std::make_shared<StatusNotifierIcon>(*made);
    std::lock_guard lock(mutex_);
    std::erase_if(icons_, [&](const auto& existing) { return existing->id() == icon->id(); });
    icons_.push_back(icon);
    return std::shared_ptr<TrayIcon>(icon);
}

// Returns nullptr when no icon has this id.
std::shared_ptr<TrayIcon> StatusNotifierTrayHost::tray_icon(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& icon : icons_)
        if (icon->id() == id) return icon;
    return nullptr;
}

}  // namespace mivora::platform
