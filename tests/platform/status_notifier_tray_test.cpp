// The tray icon as a StatusNotifierItem, driven by a fake watcher and a test that plays the tray
// host: registration, the item's properties, the two-entry menu, clicks and relabelling.
#include "platform/status_notifier_tray.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/desktop_test_support.hpp"

namespace mivora::platform {
namespace {

using testing::FakeBusService;
using testing::PrivateBus;
using testing::wait_until;

// Introspection data for the fake watcher: two registration methods and three read-only
// properties.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

// Owns the watcher's bus name on a connection of its own. Item registrations are answered on the
// bus thread while the test reads items() from its own thread, so the list is guarded by a mutex.
class FakeWatcher {
public:
    FakeWatcher(PrivateBus& bus, bool host_registered) : host_(host_registered) {
        worker_ = bus.connect();
        service_ = std::make_unique<FakeBusService>(
            worker_, kStatusNotifierWatcherName, "/StatusNotifierWatcher", kWatcherXml,
            [this](const std::string& method, GVariant* parameters, std::string*) -> GVariant* {
                // "&s" borrows the string from parameters; push_back copies it into a std::string
                // before the handler returns.
                if (method == "RegisterStatusNotifierItem") {
                    const gchar* service = nullptr;
                    g_variant_get(parameters, "(&s)", &service);
                    std::lock_guard lock(mutex_);
                    items_.push_back(service);
                }
                return nullptr;
            },
            [this](const std::string& property) -> GVariant* {
                // host_ decides whether connect succeeds or fails as hostless. Properties not
                // matched here, including RegisteredStatusNotifierItems, get null.
                if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(host_);
                if (property == "ProtocolVersion") return g_variant_new_int32(0);
                return nullptr;
            });
    }
    std::vector<std::string> items() {
        std::lock_guard lock(mutex_);
        return items_;
    }

private:
    // Fixed at construction. The hostless test passes false.
    bool host_;
    std::shared_ptr<DBusWorker> worker_;
    std::mutex mutex_;
    std::vector<std::string> items_;
    // Last: it goes first, so a call still being answered on the bus thread never meets a
    // destroyed list.
    std::unique_ptr<FakeBusService> service_;
};

// The tray host's side of the protocol: calls on the item's bus name.
class HostSide {
public:
    // Uses a connection separate from the item's, so every call travels over the bus like a real
    // tray host's.
    HostSide(std::shared_ptr<DBusWorker> worker, std::string item) : worker_(std::move(worker)), item_(std::move(item)) {}

    // A synchronous call with a 3000 ms timeout. On failure the reply is null and, if asked,
    // *error gets the GError text, or "?" when there is none. The caller owns a non-null reply.
    GVariant* call(const char* path, const char* interface, const char* method, GVariant* parameters,
                   std::string* error = nullptr) {
        GError* e = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(worker_->connection(), item_.c_str(), path, interface, method,
                                                      parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &e);
        if (!reply && error) *error = e ? e->message : "?";
        g_clear_error(&e);
        return reply;
    }

    std::string property(const char* name) {
        GVariant* reply = call(kStatusNotifierItemPath, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        if (!reply) return "<none>";
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        gchar* printed = g_variant_print(value, TRUE);  // with types: an object path must be one
        std::string text = printed;
        g_free(printed);
        g_variant_unref(value);
        g_variant_unref(reply);
        return text;
    }

    // The labels of the root's children, in order.
    std::vector<std::string> labels() {
        const gchar* none[] = {nullptr};
        // Parent 0, depth -1 and an empty property list ask for the whole tree with every
        // property. The reply is (revision, root), and the root's field 2 is the array of
        // children, each boxed in a variant.
        GVariant* reply = call(kTrayMenuPath, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none));
        std::vector<std::string> out;
        if (!reply) return out;
        guint32 revision = 0;
        GVariant* layout = nullptr;
        g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
        GVariant* children = g_variant_get_child_value(layout, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            GVariant* props = g_variant_get_child_value(child, 1);
            const gchar* label = nullptr;
            // A child without a label property is shown as "<no label>" instead of being dropped,
            // so the count still matches.
            out.push_back(g_variant_lookup(props, "label", "&s", &label) ? label : "<no label>");
            g_variant_unref(props);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(layout);
        g_variant_unref(reply);
        return out;
    }

    // Sends the "clicked" Event with int32 0 data and timestamp 0. It asserts only that the call
    // is answered, which also holds for ids that match no entry.
    void click(gint32 menu_id) {
        GVariant* reply = call(kTrayMenuPath, "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", menu_id, "clicked", g_variant_new_int32(0), 0u));
        ASSERT_NE(reply, nullptr);
        g_variant_unref(reply);
    }

private:
    std::shared_ptr<DBusWorker> worker_;
    std::string item_;
};

class StatusNotifierTrayTest : public ::testing::Test {
protected:
    // Every test needs its own message bus. If one cannot be started, the test is skipped rather
    // than failed.
    void SetUp() override {
        if (!bus_.ok()) GTEST_SKIP() << "no private message bus: " << bus_.error();
    }
    PrivateBus bus_;
};

// With no watcher, connect fails naming the missing watcher. With a watcher that reports no host,
// it fails with another reason and registers no item.
TEST_F(StatusNotifierTrayTest, WithoutAWatcherOrWithoutAHostThereIsNoTray) {
    auto none = StatusNotifierTrayHost::connect(bus_.connect());
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().starts_with("no tray host: no StatusNotifierWatcher")) << none.error();

    FakeWatcher watcher(bus_, /*host_registered=*/false);
    auto hostless = StatusNotifierTrayHost::connect(bus_.connect());
    ASSERT_FALSE(hostless);
    EXPECT_EQ(hostless.error(), "no tray host: the StatusNotifierWatcher has no host registered");
    EXPECT_TRUE(watcher.items().empty());
}

TEST_F(StatusNotifierTrayTest, ItemRegistersItsMenuAndDeliversClicksOnTheBusThread) {
    FakeWatcher watcher(bus_, true);
    auto worker = bus_.connect();
    auto host = StatusNotifierTrayHost::connect(worker);
    ASSERT_TRUE(host) << host.error();

    std::mutex mutex;
    std::vector<std::string> menu_events;
    std::vector<TrayIconEvent> icon_events;
    // Set if either callback ever runs off the item connection's worker thread. It is checked once
    // all events are in.
    std::atomic<bool> off_bus{false};
    TrayIconSpec spec;
    spec.id = "mivora-background";
    spec.tooltip = "Mivora";
    // Non-ASCII labels check that text reaches the bus unchanged. The clicks below show the
    // entries take ids 1 and 2 in this order.
    spec.menu = {{"background-show", "显示窗口"}, {"background-quit", "退出 Mivora"}};
    spec.on_menu_event = [&](const std::string& id) {
        if (!worker->on_worker_thread()) off_bus = true;
        std::lock_guard lock(mutex);
        menu_events.push_back(id);
    };
    spec.on_icon_event = [&](const TrayIconEvent& event) {
        if (!worker->on_worker_thread()) off_bus = true;
        std::lock_guard lock(mutex);
        icon_events.push_back(event);
    };
    auto icon = (*host)->create_tray_icon(spec);
    ASSERT_TRUE(icon) << icon.error();
    // The host keeps the icon under its spec id, so a lookup by that id gives back the same
    // handle.
    EXPECT_EQ((*host)->tray_icon("mivora-background"), *icon);

    auto items = watcher.items();
    ASSERT_EQ(items.size(), 1u);
    // The item registers under a generated bus name with this prefix, and HostSide addresses its
    // calls to that name.
    EXPECT_TRUE(items[0].starts_with("org.kde.StatusNotifierItem-")) << items[0];

    HostSide side(bus_.connect(), items[0]);
    EXPECT_EQ(side.property("Id"), "'mivora-background'");
    EXPECT_EQ(side.property("ItemIsMenu"), "false");  // a left click activates, it opens no menu
    // Printing with types proves Menu is sent as an object path and not as a plain string.
    EXPECT_EQ(side.property("Menu"), "objectpath '/MenuBar'");
    EXPECT_NE(side.property("ToolTip").find("'Mivora'"), std::string::npos);
    EXPECT_EQ(side.labels(), (std::vector<std::string>{"显示窗口", "退出 Mivora"}));

    // Id 2 must yield background-quit and id 1 background-show, in click order. Id 7 matches no
    // entry and adds no event.
    side.click(2);
    side.click(1);
    side.click(7);  // no such entry: ignored
    // Activate must give one left-button-up Click event. SecondaryActivate must be answered, yet
    // icon_events still holds exactly one entry.
    GVariant* activated = side.call(kStatusNotifierItemPath, "org.kde.StatusNotifierItem", "Activate",
                                    g_variant_new("(ii)", 10, 10));
    ASSERT_NE(activated, nullptr);
    g_variant_unref(activated);
    GVariant* secondary = side.call(kStatusNotifierItemPath, "org.kde.StatusNotifierItem", "SecondaryActivate",
                                    g_variant_new("(ii)", 10, 10));
    ASSERT_NE(secondary, nullptr);  // answered, not acted on
    g_variant_unref(secondary);

    // Events may land after the calls return, so the test polls until both counts are reached.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return menu_events.size() == 2 && icon_events.size() == 1;
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(menu_events, (std::vector<std::string>{"background-quit", "background-show"}));
        EXPECT_EQ(icon_events[0].kind, TrayIconEvent::Kind::Click);
        EXPECT_EQ(icon_events[0].button, TrayMouseButton::Left);
        EXPECT_EQ(icon_events[0].button_state, TrayButtonState::Up);
    }
    EXPECT_FALSE(off_bus.load());
}

TEST_F(StatusNotifierTrayTest, RelabellingUpdatesTheMenuAndTellsTheHost) {
    FakeWatcher watcher(bus_, true);
    auto worker = bus_.connect();
    StatusNotifierItemSpec spec;
    spec.id = "mivora-background";
    spec.tooltip = "Mivora";
    spec.menu = {{"background-show", "Show windows"}, {"background-quit", "Quit Mivora"}};
    // Builds the item directly on its own connection instead of going through
    // StatusNotifierTrayHost.
    auto tray = StatusNotifierTray::create(worker, spec, {});
    ASSERT_TRUE(tray) << tray.error();

    // The host listens for the menu's LayoutUpdated.
    auto host_worker = bus_.connect();
    // Incremented from the signal callback through its data pointer while the test thread reads
    // it, hence atomic.
    std::atomic<int> layout_updates{0};
    unsigned subscription = 0;
    // Subscribing and unsubscribing both run through host_worker->run, on that connection's
    // worker.
    host_worker->run([&] {
        subscription = g_dbus_connection_signal_subscribe(
            host_worker->connection(), (*tray)->bus_name().c_str(), "com.canonical.dbusmenu", "LayoutUpdated",
            kTrayMenuPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
                ++*static_cast<std::atomic<int>*>(data);
            },
            &layout_updates, nullptr);
        // The match rule reaches the bus asynchronously; a round trip on the same connection makes
        // sure it is in place before the signal is sent.
        GVariant* id = g_dbus_connection_call_sync(host_worker->connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                   5000, nullptr, nullptr);
        if (id) g_variant_unref(id);
    });

    // A known id is relabelled and an unknown one is refused. item_text keeps the single
    // underscore, while the label sent on the bus has it doubled.
    ASSERT_TRUE((*tray)->set_item_text("background-quit", "Mivora_を終了"));
    EXPECT_FALSE((*tray)->set_item_text("no-such-item", "x"));
    HostSide side(host_worker, (*tray)->bus_name());
    // "_" is a mnemonic mark in the menu protocol: a literal one travels doubled.
    EXPECT_EQ(side.labels(), (std::vector<std::string>{"Show windows", "Mivora__を終了"}));
    EXPECT_EQ((*tray)->item_text("background-quit"), "Mivora_を終了");
    // Waits for the LayoutUpdated signal the successful relabel must emit.
    EXPECT_TRUE(wait_until([&] { return layout_updates.load() == 1; }));
    host_worker->run([&] { g_dbus_connection_signal_unsubscribe(host_worker->connection(), subscription); });

    // Gone with the object: the name is released.
    tray->reset();
    // After the tray object is destroyed, GetLayout on its old name must fail with an error text.
    std::string error;
    const gchar* no_names[] = {nullptr};
    GVariant* reply = side.call(kTrayMenuPath, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii^as)", 0, -1, no_names), &error);
    EXPECT_EQ(reply, nullptr);
    EXPECT_FALSE(error.empty());
}

TEST_F(StatusNotifierTrayTest, AWatcherThatComesBackHearsOfTheItemAgain) {
    // Held by pointer so the watcher can be destroyed and created anew in the middle of the test.
    auto watcher = std::make_unique<FakeWatcher>(bus_, true);
    StatusNotifierItemSpec spec;
    spec.id = "mivora-background";
    spec.menu = {{"background-show", "Show windows"}};
    auto tray = StatusNotifierTray::create(bus_.connect(), spec, {});
    ASSERT_TRUE(tray) << tray.error();
    EXPECT_TRUE(wait_until([&] { return !watcher->items().empty(); }));

    watcher.reset();  // the tray host went away (its connection closed) …
    watcher = std::make_unique<FakeWatcher>(bus_, true);  // … and came back
    // The tray must register again with the new watcher under the same bus name, with no call from
    // the test.
    EXPECT_TRUE(wait_until([&] { return watcher->items() == std::vector<std::string>{(*tray)->bus_name()}; }));
}

TEST(StatusNotifierPixels, IconRowsBecomeNetworkOrderArgb) {
    // Alpha moves in front of each pixel's RGB: {1,2,3,4} becomes {4,1,2,3}.
    EXPECT_EQ(rgba_to_network_argb({1, 2, 3, 4, 5, 6, 7, 8}), (std::vector<std::uint8_t>{4, 1, 2, 3, 8, 5, 6, 7}));
    // Each underscore is doubled: a_b__c becomes a__b____c.
    EXPECT_EQ(dbusmenu_label("a_b__c"), "a__b____c");
}

}  // namespace
}  // namespace mivora::platform
