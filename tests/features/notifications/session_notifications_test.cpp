/*
 * Tests session notifications and window focus through the app's commands. The fixture opens two
 * windows, installs a TestNotifier as the app's Notifier and ties window project:a to a demo
 * project. Tests call send_session_notification or focus_project_window, then check the recorded
 * notifications and the focus-session-request events each window gets. Activating a record by id
 * acts as a click on it.
 */
#include "features/notifications/session_notifications.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <utility>

#include "host/recording_notifier.hpp"
#include "support/gate.hpp"
#include "features/project_windows/window_test_support.hpp"

namespace mivora {
namespace {

using testing::WindowApp;

// The recording notifier with switchable failures.
class TestNotifier : public host::RecordingNotifier {
public:
    using RecordingNotifier::RecordingNotifier;
    // before_identity runs first so a test can hold the call here; a set error then fails it.
    Unit register_app_identity() override {
        if (before_identity) before_identity();
        if (identity_error) return fail(*identity_error);
        return {};
    }
    Unit show_session_toast(const std::string& title, const std::string& body,
                            std::function<void()> on_activated) override {
        if (toast_error) return fail(*toast_error);
        return RecordingNotifier::show_session_toast(title, body, std::move(on_activated));
    }
    Unit show_plain_notification(const std::string& title, const std::string& body) override {
        if (plain_error) return fail(*plain_error);
        return RecordingNotifier::show_plain_notification(title, body);
    }
    // An empty optional lets that call succeed; a failing call returns before the base class, so
    // nothing is recorded for it.
    std::optional<std::string> identity_error, toast_error, plain_error;
    std::function<void()> before_identity;  // a slow notification service
};

// The notifier is put into app state before any command runs; only project:a gets a project
// context.
struct NotifyFixture {
    NotifyFixture() {
        w = std::make_unique<WindowApp>(std::vector<std::string>{"main", "project:a"});
        notifier = std::make_shared<TestNotifier>(*w->app);
        w->app->state().manage<Notifier>(notifier);
        project = w->project("demo");
        w->registry->set_window_project_context("project:a", project, "demo");
    }
    // Sends the four arguments the command reads: title, body, sessionId and projectPath.
    testing::RecordedAnswer notify(const std::string& session, const std::string& path) {
        return w->call("send_session_notification",
                       {{"title", "Claude finished"}, {"body", "All tests pass"}, {"sessionId", session}, {"projectPath", path}});
    }
    std::unique_ptr<WindowApp> w;
    std::shared_ptr<TestNotifier> notifier;
    std::string project;
};

// A path with surrounding spaces and a trailing slash still finds the hidden window, which is
// shown and focused. The event carries the normalized path and goes to project:a only, never to
// main.
TEST(SessionFocus, RevealsTheProjectsWindowAndNamesTheSession) {
    NotifyFixture f;
    auto a_tap = f.w->tap("project:a", {"focus-session-request"});
    auto main_tap = f.w->tap("main", {"focus-session-request"});
    auto a = f.w->app->get_window("project:a");
    (void)a->hide();

    EXPECT_EQ(f.w->call("focus_project_window", {{"projectPath", "  " + f.project + "/ "}, {"sessionId", "s-1"}}).body, "true");
    EXPECT_TRUE(a->is_visible());
    EXPECT_TRUE(a->is_focused());
    EXPECT_EQ(a_tap->payloads("focus-session-request"),
              std::vector<json>{json({{"sessionId", "s-1"}, {"projectPath", f.project}})});
    EXPECT_TRUE(main_tap->payloads("focus-session-request").empty());

    // An unknown project answers false and a blank path answers with an error text; neither sends
    // an event, so the count stays 1.
    EXPECT_EQ(f.w->call("focus_project_window", {{"projectPath", f.w->project("other")}, {"sessionId", "s-2"}}).body, "false");
    EXPECT_EQ(f.w->call("focus_project_window", {{"projectPath", " "}, {"sessionId", "s-2"}}).body,
              json("项目路径不能为空").dump());
    EXPECT_EQ(a_tap->payloads("focus-session-request").size(), 1u);
}

TEST(SessionNotification, AClickBringsBackTheSession) {
    NotifyFixture f;
    auto tap = f.w->tap("project:a", {"focus-session-request"});
    std::vector<json> announced;
    std::mutex announced_mutex;
    f.w->app->listen(host::kRecordedNotificationEvent, [&](const json& payload, const std::string&) {
        std::lock_guard lock(announced_mutex);
        announced.push_back(payload);
    });

    // The second path's trailing slash still maps to the same project. Each notification is also
    // announced as an app event carrying its id, kind, title and body.
    EXPECT_EQ(f.notify("s-1", f.project).body, "null");
    EXPECT_EQ(f.notify("s-2", f.project + "/").body, "null");
    auto records = f.notifier->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].kind, "toast");
    EXPECT_EQ(records[0].title, "Claude finished");
    EXPECT_EQ(records[0].body, "All tests pass");
    {
        std::lock_guard lock(announced_mutex);
        ASSERT_EQ(announced.size(), 2u);
        EXPECT_EQ(announced[0],
                  json({{"id", records[0].id}, {"kind", "toast"}, {"title", "Claude finished"}, {"body", "All tests pass"}}));
    }

    (void)f.w->app->get_window("project:a")->minimize();
    ASSERT_TRUE(f.notifier->activate(records[1].id));
    ASSERT_TRUE(f.notifier->activate(records[0].id));
    EXPECT_FALSE(f.w->app->get_window("project:a")->is_minimized());
    EXPECT_EQ(tap->payloads("focus-session-request"),
              (std::vector<json>{json({{"sessionId", "s-2"}, {"projectPath", f.project}}),
                                 json({{"sessionId", "s-1"}, {"projectPath", f.project}})}));

    // Clicked after the window went behind the registry's back: nothing opens, the entry goes.
    f.w->registry->set_window_project_context("project:gone", f.w->project("gone"), "gone");
    EXPECT_EQ(f.notify("s-3", f.w->project("gone")).body, "null");
    // The unchanged window count shows nothing was opened, and the context of the vanished window
    // falls back to "launcher".
    const auto before = f.w->app->windows().size();
    ASSERT_TRUE(f.notifier->activate(f.notifier->records().back().id));
    EXPECT_EQ(f.w->app->windows().size(), before);
    EXPECT_EQ(f.w->registry->get_window_project_context("project:gone").mode, "launcher");
}

// A failed identity or a failed toast falls back to a plain notification. If the plain one also
// fails, its error becomes the answer and nothing is recorded. When the toast works, plain_error
// is never reached. activate succeeds only on toast records.
TEST(SessionNotification, FallsBackToAPlainNotification) {
    struct Case {
        std::string name;
        std::optional<std::string> identity_error, toast_error, plain_error;
        std::string answer;
        std::string kind;  // of the one recorded notification, or "" for none
    };
    const std::vector<Case> cases = {
        {"identity refused", "no desktop entry", {}, {}, "null", "plain"},
        {"toast refused", {}, "service gone", {}, "null", "plain"},
        {"both refused", "no desktop entry", {}, "no notification service", json("no notification service").dump(), ""},
        {"toast shown", {}, {}, "unused", "null", "toast"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotifyFixture f;
        f.notifier->identity_error = c.identity_error;
        f.notifier->toast_error = c.toast_error;
        f.notifier->plain_error = c.plain_error;
        EXPECT_EQ(f.notify("s-1", f.project).body, c.answer);
        auto records = f.notifier->records();
        if (c.kind.empty()) {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].kind, c.kind);
            EXPECT_EQ(f.notifier->activate(records[0].id), c.kind == "toast");
        }
    }
}

// A notification service that answers slowly holds neither the main loop nor the order: calls made
// meanwhile are answered, and the notifications are shown in the order they were asked for.
TEST(SessionNotification, ASlowServiceLeavesTheMainLoopFreeAndTheOrderKept) {
    NotifyFixture f;
    testing::Gate gate;
    // The hook waits at the gate, so the first notification is held inside the service call until
    // the gate opens.
    f.notifier->before_identity = [&] { gate.pass(); };
    auto deliver = [&](const std::string& command, json payload, testing::AnswerProbe& probe) {
        f.w->app->deliver_invocation(
            testing::make_invocation(f.w->app.get(), command, std::move(payload), probe, f.w->app->get_window("main")));
    };
    testing::AnswerProbe first, second, context;
    // deliver_invocation only queues each call, so the test can look at the answers before the
    // gate opens.
    for (auto [probe, title] : {std::pair{&first, "first"}, std::pair{&second, "second"}})
        deliver("send_session_notification",
                {{"title", title}, {"body", "done"}, {"sessionId", "s-1"}, {"projectPath", f.project}}, *probe);
    deliver("get_window_project_context", json::object(), context);
    // The context call must be answered within 5 s while both notifications are still unanswered,
    // which shows the main loop is not blocked.
    EXPECT_EQ(context.wait(std::chrono::seconds(5)).count, 1) << "the main loop waits on the notification service";
    EXPECT_EQ(first.current().count + second.current().count, 0);
    gate.open();
    EXPECT_EQ(first.wait().body, "null");
    EXPECT_EQ(second.wait().body, "null");
    auto records = f.notifier->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].title, "first");
    EXPECT_EQ(records[1].title, "second");
}

// projectPath has the wrong type and title is missing, yet the error names title, so arguments are
// checked in the command's declared order with title first.
TEST(SessionNotification, ArgumentsAreReadInTheTablesOrder) {
    NotifyFixture f;
    auto answer = f.w->call("send_session_notification", {{"projectPath", 1}});
    EXPECT_EQ(answer.body,
              json("invalid args `title` for command `send_session_notification`: command send_session_notification "
                   "missing required key title")
                  .dump());
}

}  // namespace
}  // namespace mivora
