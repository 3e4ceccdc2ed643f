/*
 * Routes host window events for workspace windows and carries out the interface's close decision.
 * A close request on a workspace window is held and sent to that window as
 * "mivora:workspace-close-requested", and the interface then calls complete_workspace_close to
 * hide or destroy it. Destroying a window drops its terminal output subscription, remembers and
 * releases its project, and frees the voice overlay it owned. When no workspace window remains, it
 * unregisters the voice shortcut and calls shutdown_application.
 */
#include "features/background/workspace_close.hpp"

#include <cstdio>

#include "features/background/shutdown_services.hpp"
#include "features/background/tray.hpp"
#include "features/voice_overlay/voice_overlay.hpp"
#include "core/project_paths.hpp"
#include "terminal/terminal_sessions.hpp"
#include "features/project_windows/window_registry.hpp"
#include "database/database.hpp"
#include "database/settings_access.hpp"

namespace mivora {

namespace {

// Best effort: with no Database in the app state nothing is stored, and a failed write is only
// printed to stderr, so teardown goes on either way.
void remember_last_project(host::App& app, const std::string& path) {
    auto database = app.try_state<Database>();
    if (!database) return;
    // The lambda limits the database lock to the write, so the lock is released before the error
    // is printed.
    Unit written = [&] {
        auto conn = database->lock();
        return write_setting(conn.get(), "general.lastProjectPath", path);
    }();
    if (!written) std::fprintf(stderr, "Failed to remember last closed project: %s\n", written.error().c_str());
}

void on_close_requested(host::App& app, const host::WindowEvent& event) {
    // Other windows close normally, because prevent_close is left untouched.
    if (!is_workspace_window_label(event.window->label())) return;
    // When prevent_close is null the close is not held, but the event is still sent.
    if (event.prevent_close) *event.prevent_close = true;
    (void)app.emit_to(event.window->label(), "mivora:workspace-close-requested", json(false));
}

void on_destroyed(host::App& app, const host::WindowEvent& event) {
    const std::string label = event.window->label();
    auto sessions = app.try_state<TerminalSessions>();
    if (sessions) sessions->unsubscribe_window_output(label);

    if (auto registry = app.try_state<WindowRegistry>()) {
        // The context is read before it is released; only a "project" mode window with a path
        // updates the last project setting.
        const WindowProjectContext context = registry->get_window_project_context(label);
        if (context.mode == "project" && context.project_path) remember_last_project(app, *context.project_path);
        auto removed = registry->release_window_project_context(label);
        // A project's sessions are closed only when a context was actually removed and it had a
        // path.
        if (removed && removed->project_path && sessions) (void)sessions->close_project_sessions(*removed->project_path);
    }

    if (auto overlay_state = app.try_state<VoiceOverlayState>(); overlay_state && overlay_state->release_owner(label)) {
        if (auto overlay = app.get_window("voice-overlay")) (void)overlay->hide();
    }

    // This runs after the cleanup above. The app quits only when the destroyed window was a
    // workspace window and app.windows() lists no other one.
    if (!is_workspace_window_label(label)) return;
    for (auto& w : app.windows())
        if (is_workspace_window_label(w->label())) return;
    if (auto shortcut = app.try_state<VoiceShortcutControl>()) shortcut->unregister_and_announce(app);
    shutdown_application(app);
}

}  // namespace

void handle_window_event(host::App& app, const host::WindowEvent& event) {
    switch (event.kind) {
        case host::WindowEventKind::CloseRequested: on_close_requested(app, event); break;
        case host::WindowEventKind::Destroyed: on_destroyed(app, event); break;
        default: break;
    }
}

// Hiding needs the kBackgroundTrayId icon, whose show item brings hidden windows back. Destroying
// leads to the Destroyed handling above.
Unit complete_workspace_close(std::shared_ptr<host::Window> window, bool background, host::App& app) {
    if (!is_workspace_window_label(window->label())) return fail("Not a workspace window");
    if (background) {
        auto host = app.try_state<TrayHost>();
        if (!host || !host->tray_icon(kBackgroundTrayId)) return fail("System tray is unavailable");
        return window->hide();
    }
    return window->destroy();
}

// Both services are optional in the app state, and both are closed before app.exit(0).
void shutdown_application(host::App& app) {
    if (auto sessions = app.try_state<TerminalSessions>()) sessions->close_all_sessions();
    if (auto remote = app.try_state<RemoteConnections>()) remote->shutdown_all();
    app.exit(0);
}

}  // namespace mivora
