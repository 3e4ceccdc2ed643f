// The desktop front end under a private X server (Xvfb): real GTK windows with WebKitGTK web views
// that load the pages of a real host app's bridge, the window options, close clicks and focus
// reaching the host, and the web-view permission policy.
#include "support/scoped_env.hpp"
#include "host/gtk_front_end.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "platform/desktop_test_support.hpp"
#include "platform/process.hpp"
#include "platform/program_lookup.hpp"
#include "support/invocation.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/ws_client.hpp"

namespace mivora::host {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

// ---- permission policy ---------------------------------------------------------------------------

TEST(WebViewPermissions, OnlyTheAppsOwnOriginGetsTheMicrophoneAndTheClipboard) {
    const std::string app = "http://127.0.0.1:41234";
    struct Case {
        const char* url;
        PermissionKind kind;
        PermissionDecision decision;
    };
    const Case cases[] = {
        {"http://127.0.0.1:41234/index.html#w=abc", PermissionKind::Microphone, PermissionDecision::Allow},
        {"http://127.0.0.1:41234/index.html?voice=1", PermissionKind::ClipboardRead, PermissionDecision::Allow},
        {"HTTP://127.0.0.1:41234/", PermissionKind::Microphone, PermissionDecision::Allow},
        {"http://127.0.0.1:41234/", PermissionKind::Camera, PermissionDecision::Deny},
        {"http://127.0.0.1:41234/", PermissionKind::Other, PermissionDecision::Deny},
        {"http://127.0.0.1:41235/", PermissionKind::Microphone, PermissionDecision::Deny},
        {"http://localhost:41234/", PermissionKind::Microphone, PermissionDecision::Deny},
        {"https://127.0.0.1:41234/", PermissionKind::ClipboardRead, PermissionDecision::Deny},
        {"http://127.0.0.1/", PermissionKind::Microphone, PermissionDecision::Deny},
        {"http://127.0.0.1:41234@evil.example/", PermissionKind::Microphone, PermissionDecision::Deny},
        {"http://evil.example/?http://127.0.0.1:41234/", PermissionKind::ClipboardRead, PermissionDecision::Deny},
        {"https://example.com/", PermissionKind::Microphone, PermissionDecision::Deny},
        {"about:blank", PermissionKind::Microphone, PermissionDecision::Deny},
        {"not a url", PermissionKind::ClipboardRead, PermissionDecision::Deny},
        {"", PermissionKind::Microphone, PermissionDecision::Deny},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_permission(app, c.url, c.kind), c.decision) << c.url;
    // Without a readable app origin nothing is allowed.
    EXPECT_EQ(decide_permission("", "http://127.0.0.1:41234/", PermissionKind::Microphone), PermissionDecision::Deny);
}

TEST(WebViewPermissions, OriginsAreSchemeHostAndEffectivePort) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"http://127.0.0.1:41000/index.html#w=1", "http://127.0.0.1:41000"},
        {"http://Example.COM:80/a", "http://example.com"},
        {"https://example.com:443", "https://example.com"},
        {"https://example.com:8443/x", "https://example.com:8443"},
        {"http://user:pw@host:1/", "http://host:1"},
        {"http://[::1]:5/", "http://[::1]:5"},
        {"file:///etc/passwd", std::nullopt},
        {"data:text/html,hi", std::nullopt},
        {"/relative", std::nullopt},
    };
    for (const auto& [url, origin] : cases) EXPECT_EQ(url_origin(url), origin) << url;
}

// ---- native windows under Xvfb -------------------------------------------------------------------

using testing::ScopedEnv;

class GtkFrontEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        MIVORA_REQUIRE_X_SERVER();
        display_ = testing::shared_x_server().display;
        // The web processes that WebKit starts find the display here; no accessibility bus.
        env_.emplace_back(std::make_unique<ScopedEnv>("DISPLAY", display_));
        env_.emplace_back(std::make_unique<ScopedEnv>("NO_AT_BRIDGE", "1"));
        env_.emplace_back(std::make_unique<ScopedEnv>("WEBKIT_DISABLE_DMABUF_RENDERER", "1"));
    }

    // An app drawn by the GTK front end; the test body runs on a helper thread while this thread
    // runs the host's loop.
    void run_app(AppBuilder builder, std::vector<std::string> labels,
                 const std::function<void(App&, GtkFrontEnd&)>& before_run,
                 const std::function<void(App&, GtkFrontEnd&)>& body) {
        GtkFrontEndOptions options;
        options.display = display_;
        auto front_end = make_gtk_front_end(options);
        ASSERT_TRUE(front_end) << front_end.error();
        GtkFrontEnd* gtk = front_end->get();
        builder.front_end(std::move(*front_end));
        auto app = testing::make_test_app(std::move(builder), std::move(labels));
        ASSERT_TRUE(app);
        if (before_run) before_run(*app, *gtk);
        std::thread helper([&] {
            body(*app, *gtk);
            app->exit(0);
        });
        const int code = app->run(nullptr);
        helper.join();
        EXPECT_EQ(code, 0);
    }

    // Runs `fn` on the loop's thread and gives its result.
    template <class F>
    static auto on_main(App& app, F fn) -> decltype(fn()) {
        using T = decltype(fn());
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        app.run_on_main([promise, fn] { promise->set_value(fn()); });
        EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
        return future.get();
    }

    std::string display_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// The page text of a web view, read with a script.
std::string page_text(App& app, GtkFrontEnd& gtk, const std::string& label) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    app.run_on_main([&gtk, label, promise] {
        auto* view = WEBKIT_WEB_VIEW(gtk.web_view(label));
        webkit_web_view_evaluate_javascript(
            view, "document.title + '|' + document.body.innerText", -1, nullptr, nullptr, nullptr,
            +[](GObject* object, GAsyncResult* result, gpointer data) {
                auto* p = static_cast<std::shared_ptr<std::promise<std::string>>*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
                std::string text = "<script failed>";
                if (value) {
                    gchar* s = jsc_value_to_string(value);
                    text = s;
                    g_free(s);
                    g_object_unref(value);
                }
                g_clear_error(&error);
                (*p)->set_value(text);
                delete p;
            },
            new std::shared_ptr<std::promise<std::string>>(promise));
    });
    if (future.wait_for(20s) != std::future_status::ready) return "<no answer>";
    return future.get();
}

TEST_F(GtkFrontEndTest, EachLabelIsAWindowWhoseWebViewShowsTheBridgePageAndACloseClickOnlyReports) {
    std::mutex mutex;
    std::vector<std::pair<WindowEventKind, std::string>> events;
    AppBuilder builder;
    builder.on_window_event([&](App&, const WindowEvent& event) {
        std::lock_guard lock(mutex);
        events.emplace_back(event.kind, event.window->label());
        // The host's owner decides: "main" stays open, any other window may close.
        if (event.kind == WindowEventKind::CloseRequested && event.window->label() == "main") *event.prevent_close = true;
    });
    auto saw = [&](WindowEventKind kind, const std::string& label) {
        std::lock_guard lock(mutex);
        return std::find(events.begin(), events.end(), std::make_pair(kind, label)) != events.end();
    };

    run_app(std::move(builder), {"main", "second"}, nullptr, [&](App& app, GtkFrontEnd& gtk) {
        const std::string url = app.get_window("main")->url();
        // Loaded from the bridge, credential fragment and all.
        ASSERT_TRUE(wait_until(
            [&] {
                return on_main(app, [&] {
                    auto* view = WEBKIT_WEB_VIEW(gtk.web_view("main"));
                    const gchar* uri = webkit_web_view_get_uri(view);
                    return !webkit_web_view_is_loading(view) && uri && url == uri;
                });
            },
            30s));
        const unsigned status = on_main(app, [&] {
            WebKitWebResource* resource = webkit_web_view_get_main_resource(WEBKIT_WEB_VIEW(gtk.web_view("main")));
            WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
            return response ? webkit_uri_response_get_status_code(response) : 0u;
        });
        // The web view got what the bridge serves for that page.
        const std::string port = std::to_string(app.bridge_port());
        const auto served = testing::http_get(app.bridge_port(), "/index.html", "127.0.0.1:" + port);
        EXPECT_EQ(status, served.status);
        const std::string text = page_text(app, gtk, "main");
        if (std::string(served.headers["Content-Type"]).starts_with("text/html"))
            EXPECT_NE(text, "<script failed>");
        else
            EXPECT_EQ(text, "|" + served.body);  // a plain-text answer, drawn by the web view
        EXPECT_EQ(on_main(app, [&] { return gtk.permission_origin("main"); }), app.origin());

        EXPECT_TRUE(on_main(app, [&] {
            return gtk_widget_get_visible(GTK_WIDGET(gtk.native_window("main"))) &&
                   std::string(gtk_window_get_title(GTK_WINDOW(gtk.native_window("main")))) == "Mivora";
        }));

        // A picture of the desktop, to look at.
        if (auto import = platform::find_program("import")) {
            std::this_thread::sleep_for(500ms);  // the first frame after loading
            const std::filesystem::path out = std::filesystem::path(MIVORA_SOURCE_DIR) / "test-results";
            std::filesystem::create_directories(out);
            platform::SpawnOptions shot;
            shot.program = import->string();
            shot.args = {"-display", display_, "-window", "root", (out / "desktop-window.png").string()};
            auto taken = platform::run_captured(shot, {});
            EXPECT_TRUE(taken && taken->status.success());
        }

        // The close button of "main": reported, and the host kept the window.
        on_main(app, [&] {
            gtk_window_close(GTK_WINDOW(gtk.native_window("main")));
            return 0;
        });
        ASSERT_TRUE(wait_until([&] { return saw(WindowEventKind::CloseRequested, "main"); }));
        EXPECT_TRUE(on_main(app, [&] { return gtk.native_window("main") != nullptr; }));
        EXPECT_TRUE(app.get_window("main"));

        // The close button of "second", which nobody holds: the host destroys it, and so its
        // native window goes.
        on_main(app, [&] {
            gtk_window_close(GTK_WINDOW(gtk.native_window("second")));
            return 0;
        });
        ASSERT_TRUE(wait_until([&] { return saw(WindowEventKind::Destroyed, "second"); }));
        EXPECT_TRUE(on_main(app, [&] { return gtk.native_window("second") == nullptr; }));
        EXPECT_FALSE(app.get_window("second"));
    });
}

TEST_F(GtkFrontEndTest, WindowOptionsAndOperationsReachTheNativeWindow) {
    std::mutex mutex;
    std::vector<std::pair<WindowEventKind, std::string>> events;
    AppBuilder builder;
    builder.on_window_event([&](App&, const WindowEvent& event) {
        std::lock_guard lock(mutex);
        events.emplace_back(event.kind, event.window->label());
    });
    auto saw = [&](WindowEventKind kind, const std::string& label) {
        std::lock_guard lock(mutex);
        return std::find(events.begin(), events.end(), std::make_pair(kind, label)) != events.end();
    };

    auto before = [&](App& app, GtkFrontEnd&) {
        WindowConfig overlay;
        overlay.label = "voice-overlay";
        overlay.page = "index.html?voiceOverlay=1";
        overlay.width = 520;
        overlay.height = 88;
        overlay.resizable = false;
        overlay.decorations = false;
        overlay.transparent = true;
        overlay.always_on_top = true;
        overlay.focusable = false;
        overlay.ignore_cursor_events = true;
        overlay.visible = false;
        ASSERT_TRUE(app.create_window(overlay));
        WindowConfig small;
        small.label = "small";
        small.title = "Small";
        small.width = 300;
        small.height = 200;
        small.min_width = 500;
        small.min_height = 400;
        small.focused = false;
        ASSERT_TRUE(app.create_window(small));
    };

    run_app(std::move(builder), {"main"}, before, [&](App& app, GtkFrontEnd& gtk) {
        auto native = [&](const char* label) { return GTK_WINDOW(gtk.native_window(label)); };
        EXPECT_TRUE(on_main(app, [&] {
            GtkWindow* w = native("voice-overlay");
            return !gtk_window_get_decorated(w) && !gtk_window_get_accept_focus(w) && !gtk_window_get_resizable(w) &&
                   !gtk_widget_get_visible(GTK_WIDGET(w)) &&
                   gtk_widget_get_visual(GTK_WIDGET(w)) == gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(w)));
        }));
        EXPECT_TRUE(on_main(app, [&] { return gtk_window_get_decorated(native("main")) && gtk_window_get_accept_focus(native("main")); }));

        // Shown and hidden through the host.
        ASSERT_TRUE(app.get_window("voice-overlay")->show());
        EXPECT_TRUE(wait_until([&] { return on_main(app, [&] { return gtk_widget_get_visible(GTK_WIDGET(native("voice-overlay"))) == TRUE; }); }));
        ASSERT_TRUE(app.get_window("voice-overlay")->hide());
        EXPECT_TRUE(wait_until([&] { return on_main(app, [&] { return gtk_widget_get_visible(GTK_WIDGET(native("voice-overlay"))) == FALSE; }); }));

        // The minimum size holds even when the window asks for less.
        EXPECT_TRUE(wait_until([&] {
            return on_main(app, [&] {
                gint w = 0, h = 0;
                gtk_window_get_size(native("small"), &w, &h);
                return w >= 500 && h >= 400;
            });
        }));

        ASSERT_TRUE(app.get_window("small")->set_title("Renamed"));
        EXPECT_TRUE(wait_until([&] { return on_main(app, [&] { return std::string(gtk_window_get_title(native("small"))) == "Renamed"; }); }));

        // Focus moves between windows through the window system, and the host hears of it.
        ASSERT_TRUE(app.get_window("small")->focus());
        EXPECT_TRUE(wait_until([&] { return saw(WindowEventKind::Focused, "small"); }));
        EXPECT_TRUE(wait_until([&] { return app.get_window("small")->is_focused() && !app.get_window("main")->is_focused(); }));
        ASSERT_TRUE(app.get_window("main")->focus());
        EXPECT_TRUE(wait_until([&] { return saw(WindowEventKind::Unfocused, "small") && app.get_window("main")->is_focused(); }));

        // Destroyed by the host: the native window goes with it.
        ASSERT_TRUE(app.get_window("voice-overlay")->destroy());
        EXPECT_TRUE(wait_until([&] { return on_main(app, [&] { return gtk.native_window("voice-overlay") == nullptr; }); }));
    });
}

TEST_F(GtkFrontEndTest, TheLoopRunsWorkFromAnyThreadInOrderOnItsOwnThread) {
    run_app({}, {"main"}, nullptr, [&](App& app, GtkFrontEnd&) {
        std::mutex mutex;
        std::vector<int> order;
        std::vector<std::thread::id> threads;
        std::vector<std::thread> posters;
        for (int t = 0; t < 4; ++t)
            posters.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i)
                    app.run_on_main([&, t, i] {
                        std::lock_guard lock(mutex);
                        order.push_back(t * 1000 + i);
                        threads.push_back(std::this_thread::get_id());
                    });
            });
        for (auto& p : posters) p.join();
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard lock(mutex);
            return order.size() == 200;
        }));
        std::lock_guard lock(mutex);
        for (auto id : threads) EXPECT_TRUE(id == threads.front());
        EXPECT_NE(threads.front(), std::this_thread::get_id());
        // Each poster's tasks keep their order.
        for (int t = 0; t < 4; ++t) {
            int last = -1;
            for (int v : order)
                if (v / 1000 == t) {
                    EXPECT_GT(v, last);
                    last = v;
                }
        }
    });
}

// The window system's state reports, as GTK delivers them, are what the host tells a page.
void report_state(GtkWidget* window, GdkWindowState state) {
    GdkEvent* event = gdk_event_new(GDK_WINDOW_STATE);
    event->window_state.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->window_state.new_window_state = state;
    event->window_state.changed_mask = static_cast<GdkWindowState>(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED);
    gboolean handled = FALSE;
    g_signal_emit_by_name(window, "window-state-event", event, &handled);
    gdk_event_free(event);
}

TEST_F(GtkFrontEndTest, MaximisedAndMinimisedAreWhatTheWindowSystemReports) {
    run_app({}, {"main"}, nullptr, [&](App& app, GtkFrontEnd& gtk) {
        auto window = app.get_window("main");
        ASSERT_TRUE(wait_until([&] { return on_main(app, [&] { return gtk_widget_get_mapped(GTK_WIDGET(gtk.native_window("main"))) == TRUE; }); }));
        // Asked for, but not yet granted: no window manager runs here to grant it.
        ASSERT_TRUE(window->maximize());
        ASSERT_TRUE(window->start_dragging());
        on_main(app, [] { return 0; });
        EXPECT_FALSE(window->is_maximized());

        on_main(app, [&] {
            report_state(GTK_WIDGET(gtk.native_window("main")), GDK_WINDOW_STATE_MAXIMIZED);
            return 0;
        });
        EXPECT_TRUE(window->is_maximized());
        EXPECT_FALSE(window->is_minimized());
        on_main(app, [&] {
            report_state(GTK_WIDGET(gtk.native_window("main")), GDK_WINDOW_STATE_ICONIFIED);
            return 0;
        });
        EXPECT_FALSE(window->is_maximized());
        EXPECT_TRUE(window->is_minimized());
        on_main(app, [&] {
            report_state(GTK_WIDGET(gtk.native_window("main")), static_cast<GdkWindowState>(0));
            return 0;
        });
        EXPECT_FALSE(window->is_minimized());
        EXPECT_FALSE(window->is_maximized());
    });
}

// Finds the open folder chooser, modal to the window `parent`.
GtkWidget* open_folder_chooser(GtkWindow* parent) {
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l; l = l->next) {
        auto* w = GTK_WIDGET(l->data);
        if (GTK_IS_FILE_CHOOSER(w) && gtk_widget_get_visible(w) && gtk_window_get_transient_for(GTK_WINDOW(w)) == parent &&
            gtk_window_get_modal(GTK_WINDOW(w)) &&
            gtk_file_chooser_get_action(GTK_FILE_CHOOSER(w)) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER)
            found = w;
    }
    g_list_free(toplevels);
    return found;
}

TEST_F(GtkFrontEndTest, TheFolderDialogAnswersTheChosenFolderOrNull) {
    testing::TempDir folder;
    // The chooser reaches for the session bus; without one, GLib would start a bus tied to the
    // test's X server, whose end at exit would end this process with SIGTERM.
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder.path() / "no-bus").string());
    run_app({}, {"main"}, nullptr, [&](App& app, GtkFrontEnd& gtk) {
        auto ask = [&](testing::AnswerProbe& probe) {
            Invocation inv;
            inv.command = "plugin:dialog|open";
            inv.payload = {{"directory", true}, {"title", "Open a project folder"}};
            inv.window = app.get_window("main");
            inv.app = &app;
            inv.responder = probe.responder(inv.command);
            app.deliver_invocation(std::move(inv));
        };
        // On the loop's thread only.
        auto open_chooser = [&] { return open_folder_chooser(GTK_WINDOW(gtk.native_window("main"))); };
        auto chooser = [&] { return on_main(app, open_chooser); };

        testing::AnswerProbe chosen;
        ask(chosen);
        ASSERT_TRUE(wait_until([&] { return chooser() != nullptr; }));
        EXPECT_EQ(on_main(app, [&] { return std::string(gtk_window_get_title(GTK_WINDOW(open_chooser()))); }), "Open a project folder");
        EXPECT_EQ(chosen.current().count, 0);
        on_main(app, [&] {
            GtkWidget* dialog = open_chooser();
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.path().c_str());
            return 0;
        });
        ASSERT_TRUE(wait_until([&] {
            return on_main(app, [&] {
                gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(open_chooser()));
                const bool there = current && folder.path() == current;
                g_free(current);
                return there;
            });
        }));
        on_main(app, [&] {
            gtk_dialog_response(GTK_DIALOG(open_chooser()), GTK_RESPONSE_ACCEPT);
            return 0;
        });
        auto answer = chosen.wait(20s);
        EXPECT_TRUE(answer.ok) << answer.body;
        EXPECT_EQ(answer.body, json(folder.path().string()).dump());

        testing::AnswerProbe cancelled;
        ask(cancelled);
        ASSERT_TRUE(wait_until([&] { return chooser() != nullptr; }));
        on_main(app, [&] {
            gtk_dialog_response(GTK_DIALOG(open_chooser()), GTK_RESPONSE_CANCEL);
            return 0;
        });
        auto none = cancelled.wait(20s);
        EXPECT_TRUE(none.ok);
        EXPECT_EQ(none.body, "null");
        EXPECT_FALSE(chooser());
    });
}

}  // namespace
}  // namespace mivora::host
