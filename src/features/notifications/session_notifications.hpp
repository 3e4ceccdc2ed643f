#pragma once
// Bringing a project's window to the front for one session, and the session notifications whose
// click does the same.
#include <string>

#include "features/project_windows/window_registry.hpp"
#include "core/json_codec.hpp"
#include "host/app.hpp"
#include "ipc/serial_queue.hpp"

namespace mivora {

// Payload of "focus-session-request", sent to the project's window only.
struct FocusSessionRequest {
    std::string session_id;
    std::string project_path;  // normalized
};

template <>
struct JsonRecord<FocusSessionRequest> {
    static constexpr std::string_view name = "FocusSessionRequest";
    static constexpr auto fields = std::make_tuple(field("sessionId", &FocusSessionRequest::session_id),
                                                   field("projectPath", &FocusSessionRequest::project_path));
};

// True when the project's window was revealed and asked to show the session; false when no window
// shows the project (a registry entry whose window is gone is released).
Result<bool> focus_project_window(std::string project_path, std::string session_id, WindowRegistry& registry,
                                  host::App& app);

// Registers the notification identity and shows a session toast whose click runs
// focus_project_window; falls back to a plain notification when either step fails. Uses the
// registered Notifier.
Unit send_session_notification(WindowRegistry& registry, std::string title, std::string body, std::string session_id,
                               std::string project_path, host::App& app);

// The queue the command `send_session_notification` runs its body on: one notification at a time,
// in the order they were asked for, off the main thread.
ipc::SerialQueue& notification_queue();

// The toast's click: focus_project_window with the values captured when the toast was made; its
// result is dropped.
void handle_toast_activated(host::App& app, WindowRegistry& registry, const std::string& project_path,
                            const std::string& session_id);

}  // namespace mivora
