/*
 * Desktop front end built on GTK 3 and WebKitGTK. Each host window gets a Native record, owned in
 * natives_ under its label, that holds a top-level GtkWindow and its web view; NativeSignals
 * relays that window's GTK signals to App, with the record as user data. Teardown goes through
 * destroy_native, which disconnects those handlers before destroying the widget. A window closed
 * from outside is handed to the host instead, which comes back through window_changed. Wakes from
 * other threads become idle sources sharing a WakeState that outlives the front end. Dialogs,
 * clipboard reads and script runs each put their callback in a heap record that their completion
 * handler frees.
 */
#include "host/gtk_front_end.hpp"
#include "host/file_clipboard.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <type_traits>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace mivora::host {

// ---- native windows ------------------------------------------------------------------------------

struct GtkFrontEnd::Native {
    GtkFrontEnd* owner = nullptr;
    App* app = nullptr;
    std::string label;
    std::string origin;
    GtkWidget* window = nullptr;
    GtkWidget* view = nullptr;
    // Applied when the window is realized, because an input shape needs the GdkWindow to exist.
    bool click_through = false;
    // Set once teardown has started, so on_destroy does not report a destruction the host itself
    // asked for.
    bool destroying = false;
};

// Shared by the front end and every queued idle source, so a source that fires after the front end
// is gone still reads valid memory.
struct GtkFrontEnd::WakeState {
    GtkFrontEnd* owner = nullptr;
    // Keeps at most one idle source queued at a time; further wakes are merged into it.
    std::atomic<bool> pending{false};
    bool alive = true;    // main thread only
    bool missed = false;  // woken before the loop ran
};

namespace {

// An empty input region lets pointer events pass through to whatever lies beneath the window.
void make_click_through(GtkWidget* window) {
    cairo_region_t* nothing = cairo_region_create();
    gtk_widget_input_shape_combine_region(window, nothing);
    cairo_region_destroy(nothing);
}

// A video or screen-capture media request counts as Camera, an audio-only one as Microphone, and a
// request for neither as Other. Clipboard requests are ClipboardRead; every other kind is Other.
PermissionKind classify(WebKitPermissionRequest* request) {
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        const bool audio = webkit_user_media_permission_is_for_audio_device(media);
        const bool video = webkit_user_media_permission_is_for_video_device(media);
        const bool display = webkit_user_media_permission_is_for_display_device(media);
        if (video || display) return PermissionKind::Camera;
        return audio ? PermissionKind::Microphone : PermissionKind::Other;
    }
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return PermissionKind::ClipboardRead;
    return PermissionKind::Other;
}

// Gives the X server's current time for X11 windows, so present requests carry a real timestamp.
// Elsewhere, or before the window is realized, it falls back to GDK_CURRENT_TIME.
guint32 x11_timestamp(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) return gdk_x11_get_server_time(gdk_window);
#endif
    (void)window;
    return GDK_CURRENT_TIME;
}

// Hands the window to the window manager's move, at the pointer's current place, as if the primary
// button had been pressed on a title bar.
void begin_move_drag(GtkWidget* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    // An unrealized window, or a display with no pointer, starts no move.
    if (!gdk_window) return;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    gint x = 0, y = 0;
    // Root-window coordinates, which the move drag expects.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gdk_window_begin_move_drag_for_device(gdk_window, pointer, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

// One open folder dialog and the answer it owes.
struct FolderDialog {
    // Holds the reference made by gtk_file_chooser_native_new; on_folder_response releases it.
    GtkFileChooserNative* chooser = nullptr;
    FolderChoice done;
};

void on_folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Takes ownership of the record that new_chooser allocated, so it is freed when the handler
    // returns.
    std::unique_ptr<FolderDialog> pending(static_cast<FolderDialog*>(data));
    // Any response other than accept, including closing the dialog, counts as a cancel: an empty
    // optional, not a failure.
    Result<std::optional<std::string>> chosen = std::optional<std::string>();
    if (response == GTK_RESPONSE_ACCEPT) {
        GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
        char* path = file ? g_file_get_path(file) : nullptr;
        // A chosen item with no local path, or with a relative one, becomes a failure instead of a
        // path.
        if (path && path[0] == '/')
            chosen = std::optional<std::string>(path);
        else
            chosen = fail("the chosen folder is not on this computer's file system");
        g_free(path);
        if (file) g_object_unref(file);
    }
    // Detaches this handler before `pending` is freed, so a later response cannot reach the
    // deleted record.
    g_signal_handlers_disconnect_by_data(dialog, data);
    gtk_native_dialog_destroy(dialog);
    g_object_unref(pending->chooser);
    // `done` runs only after the dialog is torn down, so it may open another dialog at once.
    pending->done(std::move(chosen));
}

}  // namespace

// Static signal handlers; each receives the window's Native as user data.
struct NativeSignals {
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* native = static_cast<GtkFrontEnd::Native*>(data);
        // The host decides: the window may stay, hide or be destroyed (which frees `native`).
        App* app = native->app;
        // The label is copied first, since the call below may free `native`.
        const std::string label = native->label;
        app->report_close_requested(label);
        // TRUE stops GTK's default handler, so the window is destroyed only if the host chooses
        // to.
        return TRUE;
    }

    static void on_active(GObject* object, GParamSpec*, gpointer data) {
        auto* native = static_cast<GtkFrontEnd::Native*>(data);
        // "notify::is-active" fires both when focus is gained and when it is lost; the current
        // value is read from the window.
        native->app->report_focus_changed(native->label, gtk_window_is_active(GTK_WINDOW(object)));
    }

    // The window system's word on the window's state: what is_maximized and is_minimized report.
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* native = static_cast<GtkFrontEnd::Native*>(data);
        const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        const bool minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        native->app->report_window_state(native->label, maximized, minimized);
        // FALSE lets other handlers see the event too.
        return FALSE;
    }

    static void on_realize(GtkWidget* widget, gpointer data) {
        auto* native = static_cast<GtkFrontEnd::Native*>(data);
        // Connected after the default realize handler, so the GdkWindow exists here.
        if (native->click_through) make_click_through(widget);
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* native = static_cast<GtkFrontEnd::Native*>(data);
        // Set by destroy_native, or by an earlier run of this handler; either way the host already
        // knows.
        if (native->destroying) return;
        // Destroyed from outside the host: the host forgets the window as well.
        native->destroying = true;
        // The widgets are cleared so that destroy_native will not destroy them again, and lookups
        // of this label return null.
        native->window = nullptr;
        native->view = nullptr;
        App* app = native->app;
        GtkFrontEnd* owner = native->owner;
        const std::string label = native->label;
        // Only locals are used from here on, since this step may free `native`. Without a host
        // window, window_changed with no window sweeps every Native whose widget is gone, this one
        // included.
        if (auto window = app->get_window(label))
            (void)window->destroy();
        else
            owner->window_changed(*app, nullptr, WindowOp::Destroy);
    }

    static gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
        auto* native = static_cast<GtkFrontEnd::Native*>(data);
        const gchar* uri = webkit_web_view_get_uri(view);
        // The decision uses the app's origin and the page's current address, which is empty when
        // the view has none.
        const auto decision = decide_permission(native->origin, uri ? uri : "", classify(request));
        if (decision == PermissionDecision::Allow)
            webkit_permission_request_allow(request);
        else
            webkit_permission_request_deny(request);
        // TRUE marks the request handled, so WebKit applies no default decision.
        return TRUE;
    }
};

// ---- the front end -------------------------------------------------------------------------------

namespace {

gboolean run_wake(gpointer data) {
    // `data` is the heap shared_ptr that wake() attached to the source.
    auto& state = **static_cast<std::shared_ptr<GtkFrontEnd::WakeState>*>(data);
    // Cleared before draining, so a wake() made during drain queues a fresh source.
    state.pending.store(false);
    // Skipped once the destructor has cleared `alive` and `owner`.
    if (state.alive && state.owner) state.owner->drain_for_wake();
    return G_SOURCE_REMOVE;
}

// The source's destroy notify, which drops the source's share of WakeState.
void free_wake(gpointer data) { delete static_cast<std::shared_ptr<GtkFrontEnd::WakeState>*>(data); }

}  // namespace

Result<std::unique_ptr<GtkFrontEnd>> make_gtk_front_end(GtkFrontEndOptions options) {
    static std::mutex init_mutex;
    // GTK is initialised at most once, under this mutex. Later calls that find a default display
    // skip straight to construction.
    std::lock_guard lock(init_mutex);
    if (!gdk_display_get_default()) {
        // Built whole rather than grown: GCC 12 mistakes growing it here for an overflow.
        std::vector<std::string> words = options.display
                                             ? std::vector<std::string>{"mivora", "--display", *options.display}
                                             : std::vector<std::string>{"mivora"};
        // A named display limits GDK to the x11 backend and is passed on as "--display NAME".
        if (options.display) gdk_set_allowed_backends("x11");
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        int argc = static_cast<int>(words.size());
        char** argv_pointer = argv.data();
        if (!gtk_init_check(&argc, &argv_pointer) || !gdk_display_get_default()) {
            std::string name = options.display.value_or("");
            // The first non-empty name wins. With no option, WAYLAND_DISPLAY empty and
            // DISPLAY=":0", the message is "cannot open the display :0".
            for (const char* variable : {"WAYLAND_DISPLAY", "DISPLAY"})
                if (const char* value = std::getenv(variable); name.empty() && value && *value) name = value;
            return fail(fmt::format("cannot open the display {}", name.empty() ? "(none)" : name));
        }
    }
    return std::unique_ptr<GtkFrontEnd>(new GtkFrontEnd(std::move(options)));
}

GtkFrontEnd::GtkFrontEnd(GtkFrontEndOptions options) : options_(std::move(options)) {
    // Made before anything else, so wake() can be called as soon as the constructor returns.
    wake_ = std::make_shared<WakeState>();
    wake_->owner = this;

    WebKitWebsiteDataManager* data = nullptr;
    // Both directories must be set for persistent web data; if either is missing, the storage is
    // ephemeral.
    if (options_.web_data_dir && options_.web_cache_dir)
        data = webkit_website_data_manager_new("base-data-directory", options_.web_data_dir->c_str(),
                                               "base-cache-directory", options_.web_cache_dir->c_str(), nullptr);
    else
        data = webkit_website_data_manager_new_ephemeral();
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    // The context holds its own reference to the manager, so the local one is released.
    g_object_unref(data);

    // The icon is used only when the buffer has exactly size × size × 4 bytes. For a size of 32
    // that is 4096 bytes, with 128 bytes per row.
    if (options_.icon_size > 0 &&
        options_.icon_rgba.size() == static_cast<std::size_t>(options_.icon_size) * options_.icon_size * 4) {
        GBytes* bytes = g_bytes_new(options_.icon_rgba.data(), options_.icon_rgba.size());
        GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, options_.icon_size,
                                                    options_.icon_size, options_.icon_size * 4);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
        g_bytes_unref(bytes);
    }
}

GtkFrontEnd::~GtkFrontEnd() {
    // Cleared first, so idle sources that fire after destruction skip the drain.
    wake_->alive = false;
    wake_->owner = nullptr;
    std::vector<std::string> labels;
    // Labels are copied first because destroy_native erases entries from natives_.
    for (auto& [label, native] : natives_) labels.push_back(label);
    for (auto& label : labels) destroy_native(label);
    if (web_context_) g_object_unref(web_context_);
}

void GtkFrontEnd::drain_for_wake() {
    // A wake that arrives before run() installs drain_ is recorded, and run() replays it once at
    // its start.
    if (drain_)
        drain_();
    else
        wake_->missed = true;
}

Unit GtkFrontEnd::create_window(App& app, const std::shared_ptr<Window>& window) {
    // At most one Native per label; a second create for the same label fails and leaves the first
    // untouched.
    if (natives_.contains(window->label())) return fail(fmt::format("window {} already has a native window", window->label()));
    const WindowConfig& config = window->config();

    auto native = std::make_unique<Native>();
    native->owner = this;
    native->app = &app;
    native->label = window->label();
    native->origin = app.origin();
    native->click_through = config.ignore_cursor_events;

    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    native->window = w;
    gtk_window_set_title(GTK_WINDOW(w), window->title().c_str());
    gtk_window_set_default_size(GTK_WINDOW(w), static_cast<gint>(config.width), static_cast<gint>(config.height));
    gtk_window_set_resizable(GTK_WINDOW(w), config.resizable);
    // A fixed size request keeps a window that cannot be resized at its configured size.
    if (!config.resizable)
        gtk_widget_set_size_request(w, static_cast<gint>(config.width), static_cast<gint>(config.height));
    if (config.min_width || config.min_height) {
        GdkGeometry geometry{};
        // Only a limit that is set matters; the other one becomes 0.
        geometry.min_width = static_cast<gint>(config.min_width.value_or(0));
        geometry.min_height = static_cast<gint>(config.min_height.value_or(0));
        gtk_window_set_geometry_hints(GTK_WINDOW(w), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(GTK_WINDOW(w), config.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(w), config.always_on_top);
    // An unfocusable window refuses focus entirely. A focusable one that should not start focused
    // only skips taking focus when it is mapped.
    if (!config.focusable) {
        gtk_window_set_accept_focus(GTK_WINDOW(w), FALSE);
        gtk_window_set_focus_on_map(GTK_WINDOW(w), FALSE);
    } else if (!config.focused) {
        gtk_window_set_focus_on_map(GTK_WINDOW(w), FALSE);
    }
    // Placement is the window manager's; on Wayland it may ignore the wish to be centred.
    if (config.center) gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
    if (config.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(w);
        // Transparency needs an RGBA visual; without one the window stays opaque.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w, visual);
        gtk_widget_set_app_paintable(w, TRUE);
    }

    GtkWidget* view = webkit_web_view_new_with_context(WEBKIT_WEB_CONTEXT(web_context_));
    native->view = view;
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    if (config.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
    }
    gtk_container_add(GTK_CONTAINER(w), view);
    gtk_widget_show(view);

    // A raw pointer handed to the signal handlers. It stays valid after the unique_ptr moves into
    // natives_, until destroy_native frees it.
    Native* n = native.get();
    g_signal_connect(w, "delete-event", G_CALLBACK(NativeSignals::on_delete), n);
    g_signal_connect(w, "notify::is-active", G_CALLBACK(NativeSignals::on_active), n);
    g_signal_connect(w, "window-state-event", G_CALLBACK(NativeSignals::on_window_state), n);
    g_signal_connect_after(w, "realize", G_CALLBACK(NativeSignals::on_realize), n);
    g_signal_connect(w, "destroy", G_CALLBACK(NativeSignals::on_destroy), n);
    // A handler id of 0 means the connection failed; the window is still made, only without the
    // permission handler.
    if (g_signal_connect(view, "permission-request", G_CALLBACK(NativeSignals::on_permission), n) == 0)
        std::fprintf(stderr, "Failed to install desktop permissions for %s: %s\n", n->label.c_str(),
                     "the web view refused the permission handler");

    // Stored before the page loads and the window shows, so signals raised from then on find it in
    // natives_.
    natives_.emplace(window->label(), std::move(native));
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), window->url().c_str());

    if (config.maximized) gtk_window_maximize(GTK_WINDOW(w));
    // A hidden window is neither shown nor presented. A visible one is presented, with a
    // timestamp, only when it should be focused and can be.
    if (window->is_visible()) {
        if (config.focused && config.focusable)
            gtk_window_present_with_time(GTK_WINDOW(w), x11_timestamp(w));
        else
            gtk_widget_show(w);
    }
    return {};
}

void GtkFrontEnd::destroy_native(const std::string& label) {
    auto it = natives_.find(label);
    if (it == natives_.end()) return;
    // The record is moved out and erased before any widget is destroyed, so lookups during the
    // destroy miss it. It is freed when this function returns.
    std::unique_ptr<Native> native = std::move(it->second);
    natives_.erase(it);
    native->destroying = true;
    // A window already destroyed from outside has a null widget; only its record remains to be
    // freed.
    if (native->window) {
        // Disconnecting every handler tied to this Native keeps on_destroy and the others from
        // running against the freed record.
        g_signal_handlers_disconnect_by_data(native->window, native.get());
        if (native->view) g_signal_handlers_disconnect_by_data(native->view, native.get());
        gtk_widget_destroy(native->window);
    }
}

void GtkFrontEnd::window_changed(App&, const std::shared_ptr<Window>& window, WindowOp op) {
    // Reached from on_destroy when the host has no Window for the label.
    if (!window) {
        // A native window that went away by itself: drop what is left of it.
        std::vector<std::string> gone;
        for (auto& [label, native] : natives_)
            if (!native->window) gone.push_back(label);
        for (auto& label : gone) destroy_native(label);
        return;
    }
    auto it = natives_.find(window->label());
    if (it == natives_.end()) return;
    Native& native = *it->second;
    // A Native whose widget is already gone can only be dropped; any other operation on it is
    // ignored.
    if (op == WindowOp::Destroy || !native.window) {
        destroy_native(window->label());
        return;
    }
    GtkWindow* w = GTK_WINDOW(native.window);
    switch (op) {
        case WindowOp::Show:
            gtk_widget_show(native.window);
            break;
        case WindowOp::Hide:
            gtk_widget_hide(native.window);
            break;
        case WindowOp::Focus:
            // The activation token is used once, by the next Focus, and then cleared.
            if (activation_token_) {
                gtk_window_set_startup_id(w, activation_token_->c_str());
                activation_token_.reset();
            }
            gtk_window_present_with_time(w, x11_timestamp(native.window));
            break;
        case WindowOp::Minimize:
            gtk_window_iconify(w);
            break;
        case WindowOp::Unminimize:
            gtk_window_deiconify(w);
            break;
        case WindowOp::Maximize:
            gtk_window_maximize(w);
            break;
        case WindowOp::Unmaximize:
            gtk_window_unmaximize(w);
            break;
        case WindowOp::StartDragging:
            begin_move_drag(native.window);
            break;
        case WindowOp::SetTitle:
            gtk_window_set_title(w, window->title().c_str());
            break;
        case WindowOp::Destroy:
            break;
    }
}

void GtkFrontEnd::run(std::function<void()> drain) {
    drain_ = std::move(drain);
    // Replays a wake that came before the loop existed.
    if (wake_->missed) {
        wake_->missed = false;
        drain_();
    }
    // A quit() made before run() skips the loop altogether.
    if (!quit_requested_) {
        running_ = true;
        gtk_main();
        running_ = false;
    }
    // The quit request is consumed, and with drain_ cleared any wake that comes after the loop
    // ends is recorded as missed again.
    quit_requested_ = false;
    drain_ = nullptr;
}

void GtkFrontEnd::wake() {
    // Returns early while a source is still queued; `pending` is reset in run_wake.
    if (wake_->pending.exchange(true)) return;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    // The source gets its own heap copy of the shared_ptr, which free_wake deletes, so WakeState
    // lives until the last source is gone.
    g_source_set_callback(source, run_wake, new std::shared_ptr<WakeState>(wake_), free_wake);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

void GtkFrontEnd::quit() {
    // Outside the loop, the request is remembered for the next run().
    if (running_)
        gtk_main_quit();
    else
        quit_requested_ = true;
}

namespace {

// One clipboard read: the gnome-copied-files target first, then text/uri-list.
struct ClipboardRead {
    std::function<void(mivora::Result<std::vector<std::string>>)> done;
    // False while the gnome-copied-files target is asked for, true while its text/uri-list
    // fallback is.
    bool uri_list = false;
};

void on_clipboard_contents(GtkClipboard* clipboard, GtkSelectionData* data, gpointer user) {
    auto* read = static_cast<ClipboardRead*>(user);
    const guchar* raw = data ? gtk_selection_data_get_data(data) : nullptr;
    gint length = data ? gtk_selection_data_get_length(data) : -1;
    // Any non-empty answer is parsed; the parse mode depends on which target supplied it.
    if (raw && length > 0) {
        std::string text(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(length));
        // `done` is moved out and the record deleted before the call, so the record is already
        // gone when the callback runs.
        auto done = std::move(read->done);
        bool gnome = !read->uri_list;
        delete read;
        done(mivora::host::parse_clipboard_file_uris(text, gnome));
        return;
    }
    if (!read->uri_list) {
        // The same record is reused for the second request; it is freed only on the final answer.
        read->uri_list = true;
        gtk_clipboard_request_contents(clipboard, gdk_atom_intern_static_string("text/uri-list"), on_clipboard_contents, read);
        return;
    }
    auto done = std::move(read->done);
    delete read;
    // Neither target had data, which means no files: an empty list, not a failure.
    done(std::vector<std::string>{});
}

}  // namespace

void GtkFrontEnd::read_clipboard_files(std::function<void(Result<std::vector<std::string>>)> done) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) {
        // Without a clipboard the read fails at once, before `done` returns.
        done(fail("无法读取系统剪贴板: no clipboard on this display"));
        return;
    }
    // Owned by the pending request until on_clipboard_contents frees it.
    auto* read = new ClipboardRead{std::move(done), false};
    gtk_clipboard_request_contents(clipboard, gdk_atom_intern_static_string("x-special/gnome-copied-files"),
                                   on_clipboard_contents, read);
}

namespace {

GtkFileChooserNative* new_chooser(void* parent_window, const std::optional<std::string>& title,
                                  GtkFileChooserAction action, FolderChoice done) {
    GtkWindow* transient = parent_window ? GTK_WINDOW(parent_window) : nullptr;
    // Freed by on_folder_response, which also calls `done` exactly once when the dialog answers.
    auto* pending = new FolderDialog;
    pending->done = std::move(done);
    pending->chooser = gtk_file_chooser_native_new(title ? title->c_str() : nullptr, transient, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->chooser), TRUE);
    // Local only, so the chooser offers only files that have a path on this machine.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(pending->chooser), TRUE);
    g_signal_connect(pending->chooser, "response", G_CALLBACK(on_folder_response), pending);
    return pending->chooser;
}

}  // namespace

void GtkFrontEnd::choose_folder(App&, const std::shared_ptr<Window>& parent, const std::optional<std::string>& title,
                                FolderChoice done) {
    auto* chooser = new_chooser(parent ? native_window(parent->label()) : nullptr, title,
                                GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::move(done));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkFrontEnd::choose_file(App&, const std::shared_ptr<Window>& parent, const FileDialogRequest& request,
                              FolderChoice done) {
    auto* chooser = new_chooser(parent ? native_window(parent->label()) : nullptr, request.title,
                                request.save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, std::move(done));
    auto* files = GTK_FILE_CHOOSER(chooser);
    for (const auto& filter : request.filters) {
        GtkFileFilter* entry = gtk_file_filter_new();
        gtk_file_filter_set_name(entry, filter.name.c_str());
        for (const auto& extension : filter.extensions) {
            // GTK's patterns match case; both spellings of the usual extensions are offered.
            gtk_file_filter_add_pattern(entry, ("*." + extension).c_str());
            std::string upper = extension;
            // For "png" the patterns are "*.png" and "*.PNG". For "123" the upper-case form is the
            // same, so only one pattern is added.
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (upper != extension) gtk_file_filter_add_pattern(entry, ("*." + upper).c_str());
        }
        gtk_file_chooser_add_filter(files, entry);
    }
    if (request.save) {
        gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
        if (request.default_path) {
            const std::filesystem::path proposed(*request.default_path);
            // For "/tmp/out/report.csv" the dialog opens in "/tmp/out" and proposes "report.csv".
            // For "report.csv" only the name is set.
            if (proposed.has_parent_path() && proposed.is_absolute())
                gtk_file_chooser_set_current_folder(files, proposed.parent_path().c_str());
            gtk_file_chooser_set_current_name(files, proposed.filename().c_str());
        }
    }
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Kept until the next Focus in window_changed uses it.
void GtkFrontEnd::set_activation_token(std::string token) { activation_token_ = std::move(token); }

void* GtkFrontEnd::native_window(const std::string& label) const {
    auto it = natives_.find(label);
    // Null for an unknown label, or once the widget was destroyed from outside.
    return it == natives_.end() ? nullptr : it->second->window;
}

namespace {

struct ScriptEvaluation {
    std::function<void(std::optional<std::string>)> done;
};

void on_script_evaluated(GObject* object, GAsyncResult* result, gpointer data) {
    // Takes ownership of the record that evaluate_script allocated.
    std::unique_ptr<ScriptEvaluation> evaluation(static_cast<ScriptEvaluation*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
    std::optional<std::string> rendered;
    if (value) {
        // A script that threw, or a value that cannot be turned into JSON, leaves `rendered`
        // empty.
        if (char* text = jsc_value_to_json(value, 0)) {
            rendered = text;
            g_free(text);
        }
        g_object_unref(value);
    }
    if (error) g_error_free(error);
    // `done` is called exactly once, whatever the outcome.
    evaluation->done(std::move(rendered));
}

}  // namespace

std::optional<std::uint64_t> GtkFrontEnd::native_window_handle(const std::shared_ptr<Window>& window) {
#ifdef GDK_WINDOWING_X11
    auto it = natives_.find(window->label());
    // There is no id for an unknown label, for a widget already gone, for an unrealized window, or
    // under a backend other than X11.
    if (it == natives_.end() || !it->second->window) return std::nullopt;
    GdkWindow* gdk_window = gtk_widget_get_window(it->second->window);
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) return static_cast<std::uint64_t>(GDK_WINDOW_XID(gdk_window));
#else
    (void)window;
#endif
    return std::nullopt;
}

Result<std::string> GtkFrontEnd::page_address(const std::shared_ptr<Window>& window) {
    auto it = natives_.find(window->label());
    if (it == natives_.end() || !it->second->view) return fail("window not found: " + window->label());
    const gchar* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(it->second->view));
    // A view that has not loaded an address yet gives an empty string.
    return std::string(uri ? uri : "");
}

Unit GtkFrontEnd::evaluate_script(const std::shared_ptr<Window>& window, std::string script,
                                  std::function<void(std::optional<std::string>)> done) {
    auto it = natives_.find(window->label());
    // An unknown window fails at once and `done` is never called. Otherwise the answer arrives
    // later, through on_script_evaluated.
    if (it == natives_.end() || !it->second->view) return fail("window not found: " + window->label());
    auto* evaluation = new ScriptEvaluation{std::move(done)};
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(it->second->view), script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                        on_script_evaluated, evaluation);
    return {};
}

void* GtkFrontEnd::web_view(const std::string& label) const {
    auto it = natives_.find(label);
    return it == natives_.end() ? nullptr : it->second->view;
}

std::string GtkFrontEnd::permission_origin(const std::string& label) const {
    auto it = natives_.find(label);
    // An unknown label gives an empty origin.
    return it == natives_.end() ? std::string() : it->second->origin;
}

}  // namespace mivora::host

// The module's entry point (desktop_front_end.hpp), found by name once the module is loaded.
extern "C" __attribute__((visibility("default"))) void mivora_desktop_front_end_v1(
    mivora::host::GtkFrontEndOptions* options, mivora::Result<std::unique_ptr<mivora::host::FrontEnd>>* out) {
    // `options` is moved from the caller's object, and the GtkFrontEnd result is turned into a
    // FrontEnd result.
    auto made = mivora::host::make_gtk_front_end(std::move(*options));
    if (made)
        *out = std::unique_ptr<mivora::host::FrontEnd>(std::move(*made));
    else
        *out = mivora::fail(made.error());
}
// Checks that the entry point's signature matches DesktopFrontEndEntry, the type under which it is
// found by name.
static_assert(std::is_same_v<decltype(&mivora_desktop_front_end_v1), mivora::host::DesktopFrontEndEntry>);
