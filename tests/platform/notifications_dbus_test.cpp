// Desktop notifications against a fake notification daemon on a private bus: what Notify carries,
// and how ActionInvoked and NotificationClosed reach the click-backs.
#include "platform/notifications_dbus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "features/notifications/session_notifications.hpp"
#include "features/project_windows/window_registry.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/desktop_test_support.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace mivora::platform {
namespace {

using testing::FakeBusService;
using testing::PrivateBus;
using testing::wait_until;

// Introspection data for the fake daemon: Notify takes app name, replaces id, icon, summary, body,
// actions, hints and timeout and returns an id, which is the order the handler below unpacks.
constexpr const char* kDaemonXml = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)xml";

// What one Notify call carried, copied out of the GVariant so it outlives the call.
struct Recorded {
    std::string app_name;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::string hints;  // printed a{sv}
    int expire = 0;
    bool suppress_sound = false;
    std::string desktop_entry;
};

// A notification daemon that records every Notify and hands out ids 1, 2, …
class FakeNotificationDaemon {
public:
    // markup decides whether GetCapabilities lists body-markup, which is what makes the client
    // escape the body.
    FakeNotificationDaemon(PrivateBus& bus, bool markup) : markup_(markup) {
        worker_ = bus.connect();
        service_ = std::make_unique<FakeBusService>(
            worker_, kNotificationsBusName, kNotificationsObjectPath, kDaemonXml,
            [this](const std::string& method, GVariant* parameters, std::string*) -> GVariant* {
                if (method == "GetCapabilities") {
                    const gchar* caps_markup[] = {"actions", "body", "body-markup", nullptr};
                    const gchar* caps_plain[] = {"actions", "body", nullptr};
                    // The ^as format takes a null-terminated array of C strings.
                    return g_variant_new("(^as)", markup_ ? caps_markup : caps_plain);
                }
                if (method == "Notify") {
                    Recorded r;
                    // The &s formats borrow strings from parameters; they are copied into r before
                    // the handler returns.
                    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
                    guint32 replaces = 0;
                    GVariantIter* actions = nullptr;
                    GVariant* hints = nullptr;
                    gint32 expire = 0;
                    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                                  &hints, &expire);
                    r.app_name = app;
                    r.summary = summary;
                    r.body = body;
                    const gchar* a = nullptr;
                    while (g_variant_iter_loop(actions, "&s", &a)) r.actions.push_back(a);
                    g_variant_iter_free(actions);
                    // The printed form is kept for checks that compare hints as text.
                    r.hints = testing::variant_text(hints);
                    gboolean suppress = FALSE;
                    // A missing suppress-sound hint counts as not suppressed.
                    r.suppress_sound = g_variant_lookup(hints, "suppress-sound", "b", &suppress) && suppress;
                    const gchar* entry = nullptr;
                    if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) r.desktop_entry = entry;
                    // The @a{sv} format hands out a new reference, dropped here.
                    g_variant_unref(hints);
                    r.expire = expire;
                    // The handler runs on the service's bus thread while recorded() is read from
                    // the test thread, hence the lock.
                    std::lock_guard lock(mutex_);
                    recorded_.push_back(r);
                    // The id is the count after pushing, so the first Notify gets 1 and the second
                    // 2.
                    return g_variant_new("(u)", static_cast<guint32>(recorded_.size()));
                }
                if (method == "GetServerInformation") return g_variant_new("(ssss)", "fake", "mivora", "1", "1.2");
                // CloseNotification and any other method reply with nothing.
                return nullptr;
            });
    }

    std::vector<Recorded> recorded() {
        std::lock_guard lock(mutex_);
        return recorded_;
    }
    void invoke(std::uint32_t id, const char* action = "default") {
        service_->emit("ActionInvoked", g_variant_new("(us)", id, action));
    }
    // Sends a fixed reason code with the id.
    void close(std::uint32_t id) { service_->emit("NotificationClosed", g_variant_new("(uu)", id, 2u)); }

private:
    bool markup_;
    std::shared_ptr<DBusWorker> worker_;
    std::unique_ptr<FakeBusService> service_;
    std::mutex mutex_;
    std::vector<Recorded> recorded_;
};

class NotificationsDbusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test in this fixture needs the private bus; without dbus-daemon they are skipped.
        if (!bus_.ok()) GTEST_SKIP() << "no private message bus: " << bus_.error();
    }
    PrivateBus bus_;
};

TEST_F(NotificationsDbusTest, ToastCarriesTitleBodyDefaultActionAndQuietShortHints) {
    FakeNotificationDaemon daemon(bus_, /*markup=*/true);
    auto notifications = DBusNotifications::create(bus_.connect(), "Mivora");
    ASSERT_TRUE(notifications) << notifications.error();

    DesktopNotification toast;
    toast.title = "Claude <done>";
    toast.body = "Build & test: \"ok\" <b>";
    toast.desktop_entry = "com.mivora.desktop";
    toast.on_activated = [] {};
    auto id = (*notifications)->show(toast);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, 1u);

    auto recorded = daemon.recorded();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].app_name, "Mivora");
    // The summary is sent as written even though this server accepts markup.
    EXPECT_EQ(recorded[0].summary, "Claude <done>");  // the summary is never markup
    // The body is escaped because the capabilities include body-markup: & becomes &amp;, " becomes
    // &quot;, < becomes &lt; and > becomes &gt;.
    EXPECT_EQ(recorded[0].body, "Build &amp; test: &quot;ok&quot; &lt;b&gt;");
    // Actions travel as identifier and label pairs, so one default action needs at least two
    // entries.
    ASSERT_GE(recorded[0].actions.size(), 2u);
    EXPECT_EQ(recorded[0].actions[0], "default");
    // silent is left at its default here and the hint is present; the next test sets silent to
    // false and the hint is gone.
    EXPECT_TRUE(recorded[0].suppress_sound);
    EXPECT_EQ(recorded[0].desktop_entry, "com.mivora.desktop");
    EXPECT_EQ(recorded[0].expire, 5000);
}

TEST_F(NotificationsDbusTest, PlainTextGoesUnchangedToServersWithoutMarkupAndWithoutAction) {
    FakeNotificationDaemon daemon(bus_, /*markup=*/false);
    auto notifications = DBusNotifications::create(bus_.connect());
    ASSERT_TRUE(notifications);
    DesktopNotification plain;
    plain.title = "t";
    plain.body = "a < b & c";
    plain.silent = false;
    ASSERT_TRUE((*notifications)->show(plain));
    auto recorded = daemon.recorded();
    ASSERT_EQ(recorded.size(), 1u);
    // Without body-markup the body goes out unescaped.
    EXPECT_EQ(recorded[0].body, "a < b & c");
    // No on_activated was set: no action is offered and nothing waits for a click.
    EXPECT_TRUE(recorded[0].actions.empty());
    EXPECT_FALSE(recorded[0].suppress_sound);
    EXPECT_EQ((*notifications)->pending_activations(), 0u);
}

TEST_F(NotificationsDbusTest, ActionInvokedRunsThatToastsClickBackOnceAndClosingDropsIt) {
    FakeNotificationDaemon daemon(bus_, true);
    auto notifications = DBusNotifications::create(bus_.connect());
    ASSERT_TRUE(notifications);
    std::atomic<int> first{0}, second{0}, third{0};
    auto show = [&](std::atomic<int>& counter) {
        DesktopNotification n;
        n.title = "x";
        n.on_activated = [&counter] { ++counter; };
        auto id = (*notifications)->show(n);
        EXPECT_TRUE(id);
        return id.value_or(0);
    };
    const auto id1 = show(first);
    const auto id2 = show(second);
    const auto id3 = show(third);
    // Each toast with a click-back is held until it is clicked or closed.
    EXPECT_EQ((*notifications)->pending_activations(), 3u);

    daemon.invoke(id2);
    ASSERT_TRUE(wait_until([&] { return second.load() == 1; }));
    EXPECT_EQ(first.load(), 0);
    // The second invoke of id2 must not run the click-back again.
    daemon.invoke(id2);  // servers may repeat the signal: the click-back already ran
    daemon.close(id3);   // closed without a click
    daemon.invoke(id3);
    // An id this client never received is ignored.
    daemon.invoke(99);  // somebody else's notification
    daemon.invoke(id1, "default");
    // Signals from one sender arrive in order, so once first has run every earlier signal has been
    // handled and the counts below are final.
    ASSERT_TRUE(wait_until([&] { return first.load() == 1; }));
    EXPECT_EQ(second.load(), 1);
    EXPECT_EQ(third.load(), 0);
    // Clicked, closed and ignored toasts leave nothing pending.
    EXPECT_EQ((*notifications)->pending_activations(), 0u);
}

TEST_F(NotificationsDbusTest, WithoutANotificationServiceShowingFails) {
    // No FakeNotificationDaemon on this bus: create still succeeds and the failure only shows in
    // show().
    auto notifications = DBusNotifications::create(bus_.connect());
    ASSERT_TRUE(notifications);
    DesktopNotification n;
    n.title = "x";
    auto shown = (*notifications)->show(n);
    ASSERT_FALSE(shown);
    // The error names the service that did not answer.
    EXPECT_NE(shown.error().find("org.freedesktop.Notifications"), std::string::npos) << shown.error();
}

TEST_F(NotificationsDbusTest, IdentityEntryIsWrittenOnceAndAForeignFileIsLeftAlone) {
    mivora::testing::TempDir data;
    const auto entry = data.path() / "applications" / "com.mivora.desktop.desktop";
    // The executable path contains a space, so Exec comes back quoted.
    ASSERT_TRUE(register_desktop_identity(data.path(), "com.mivora.desktop", "Mivora", "/opt/My Apps/mivora"));
    auto text = read_optional_file(entry);
    ASSERT_TRUE(text && *text);
    auto parsed = KeyFileContents::parse(**text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->value("Desktop Entry", "Name"), "Mivora");
    EXPECT_EQ(parsed->value("Desktop Entry", "Exec"), "\"/opt/My Apps/mivora\"");
    // The owner key marks the file as one register_desktop_identity wrote, which is what lets the
    // next call rewrite it.
    EXPECT_EQ(parsed->value("Desktop Entry", "X-Mivora-Owner"), "com.mivora.desktop");

    // Ours and outdated: rewritten with the executable of now.
    ASSERT_TRUE(register_desktop_identity(data.path(), "com.mivora.desktop", "Mivora", "/usr/bin/mivora"));
    parsed = KeyFileContents::parse(**read_optional_file(entry));
    EXPECT_EQ(parsed->value("Desktop Entry", "Exec"), "\"/usr/bin/mivora\"");

    // Somebody's own file under that name stays as it is.
    const std::string foreign = "[Desktop Entry]\nType=Application\nName=Packaged Mivora\nExec=mivora\n";
    // Replaces the entry with a file that has no owner key.
    std::ofstream(entry) << foreign;
    ASSERT_TRUE(register_desktop_identity(data.path(), "com.mivora.desktop", "Mivora", "/usr/bin/mivora"));
    EXPECT_EQ(**read_optional_file(entry), foreign);
}

// The whole click-back: a session notification sent through the application's notifier, clicked in
// the daemon, brings the project's window back.
TEST_F(NotificationsDbusTest, ClickingASessionToastRevealsTheProjectsWindow) {
    FakeNotificationDaemon daemon(bus_, true);
    mivora::testing::TempDir data;
    mivora::testing::TempDir project;
    auto notifications = DBusNotifications::create(bus_.connect());
    ASSERT_TRUE(notifications);
    DBusNotifier::Identity identity;
    identity.data_home = [&]() -> Result<std::filesystem::path> { return data.path(); };
    identity.executable_path = []() -> Result<std::string> { return std::string("/usr/bin/mivora"); };
    // data_home and executable_path decide where the desktop entry is written and what its Exec
    // runs.
    auto notifier = std::make_shared<DBusNotifier>(*notifications, identity);
    auto registry = std::make_shared<WindowRegistry>();

    host::AppBuilder builder;
    builder.manage<Notifier>(notifier);
    builder.manage(registry);
    auto app = mivora::testing::make_test_app(std::move(builder), {"main", "project:demo"});
    ASSERT_TRUE(app);
    // run blocks, so it gets its own thread; exit and join end it at the close of the test.
    std::thread loop([&] { app->run(nullptr); });

    const std::string path = std::filesystem::canonical(project.path()).string();
    registry->set_window_project_context("project:demo", path, "demo");
    auto window = app->get_window("project:demo");
    ASSERT_TRUE(window);
    (void)window->minimize();
    ASSERT_FALSE(window->is_focused());

    ASSERT_TRUE(send_session_notification(*registry, "Agent finished", "All checks passed", "s-1", path, *app));
    auto recorded = daemon.recorded();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].summary, "Agent finished");
    EXPECT_EQ(recorded[0].desktop_entry, "com.mivora.desktop");
    // Sending the notification also wrote the desktop identity under data_home.
    EXPECT_TRUE(std::filesystem::exists(data.path() / "applications" / "com.mivora.desktop.desktop"));

    // The fake daemon hands out 1 as its first id, so this clicks the toast just sent.
    daemon.invoke(1);
    EXPECT_TRUE(wait_until([&] { return window->is_focused() && !window->is_minimized(); }));

    app->exit(0);
    loop.join();
}

}  // namespace
}  // namespace mivora::platform
