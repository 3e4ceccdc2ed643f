/*
 * Brings a project's window to the front for one session and sends notifications that do the same
 * when clicked. A click goes through handle_toast_activated, which calls focus_project_window with
 * the path and session id copied when the toast was made. focus_project_window normalizes the
 * path, looks up a live window in the registry, reveals it and sends it a focus request.
 */
#include "features/notifications/session_notifications.hpp"

#include "core/project_paths.hpp"
#include "features/project_windows/project_windows.hpp"
#include "platform/notifier.hpp"

namespace mivora {

Result<bool> focus_project_window(std::string project_path, std::string session_id, WindowRegistry& registry,
                                  host::App& app) {
    // The path is normalized so that it matches how windows are registered in the registry.
    auto normalized = normalize_project_path(project_path);
    if (!normalized) return fail(normalized.error());
    auto window = live_window_for_project(registry, app, *normalized);
    if (!window) return false;
    // The result of emit_to is ignored: true only means a live window was found and revealed, not
    // that the window received the request.
    reveal_window(*window);
    (void)app.emit_to(window->label(), "focus-session-request",
                      write_json_of(FocusSessionRequest{std::move(session_id), std::move(*normalized)}));
    return true;
}

void handle_toast_activated(host::App& app, WindowRegistry& registry, const std::string& project_path,
                            const std::string& session_id) {
    (void)focus_project_window(project_path, session_id, registry, app);
}

ipc::SerialQueue& notification_queue() {
    // A single queue is created on first use and shared by every caller in the process.
    static ipc::SerialQueue queue;
    return queue;
}

Unit send_session_notification(WindowRegistry& registry, std::string title, std::string body, std::string session_id,
                               std::string project_path, host::App& app) {
    auto notifier = app.try_state<Notifier>();
    if (!notifier) return fail("desktop notifications are unavailable");
    if (notifier->register_app_identity()) {
        // The click may come long after this call: the handler keeps the registered registry alive.
        auto shared_registry = app.try_state<WindowRegistry>();
        // When no registry is registered with the app, the toast uses the registry passed in, and
        // that registry must outlive any later click.
        WindowRegistry* target = shared_registry ? shared_registry.get() : &registry;
        host::App* app_handle = &app;
        // The path and session id are captured by value because the click can come after this call
        // returns. The app is captured by pointer, so it must outlive the toast.
        auto on_activated = [app_handle, shared_registry, target, project_path, session_id] {
            handle_toast_activated(*app_handle, *target, project_path, session_id);
        };
        if (notifier->show_session_toast(title, body, std::move(on_activated))) return {};
    }
    // This fallback covers both a failed identity registration and a toast that could not be
    // shown.
    return notifier->show_plain_notification(title, body);
}

}  // namespace mivora
