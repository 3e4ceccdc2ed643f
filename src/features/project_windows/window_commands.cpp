#include "features/project_windows/window_commands.hpp"

#include "features/notifications/session_notifications.hpp"
#include "features/voice_overlay/voice_overlay.hpp"
#include "core/project_paths.hpp"
#include "features/project_windows/project_windows.hpp"

namespace mivora {

namespace {

// A shared handle on a registered state object for a job that outlives the call's stack.
template <class T>
std::shared_ptr<T> shared_state(host::App& app, T& object) {
    if (auto registered = app.try_state<T>(); registered && registered.get() == &object) return registered;
    // Not the registered one (a caller of its own): borrowed for the call, which waits for the job.
    return std::shared_ptr<T>(std::shared_ptr<void>(), &object);
}

}  // namespace

Result<WindowProjectContext> open_project_window(std::string path, std::string disposition,
                                                 std::shared_ptr<host::Window> caller, WindowRegistry& registry,
                                                 TerminalSessions& sessions, host::App& app) {
    return open_project_window_task(app, std::move(caller), shared_state(app, registry), shared_state(app, sessions),
                                    std::move(path), std::move(disposition));
}

Result<bool> focus_existing_project_window(std::string path, WindowRegistry& registry, host::App& app) {
    auto project = validate_project_directory(path);
    if (!project) return fail(project.error());
    auto window = live_window_for_project(registry, app, *project);
    if (!window) return false;
    reveal_window(*window);
    return true;
}

Result<std::vector<std::string>> get_existing_project_paths(std::vector<std::string> paths) {
    std::vector<std::string> existing;
    for (const auto& p : paths)
        if (auto checked = validate_project_directory(p)) existing.push_back(std::move(*checked));
    return existing;
}

Result<WindowProjectContext> get_window_project_context(std::shared_ptr<host::Window> caller, WindowRegistry& registry) {
    return registry.get_window_project_context(caller->label());
}

Result<std::vector<WindowProjectContext>> list_open_project_windows(WindowRegistry& registry, host::App& app) {
    std::vector<WindowProjectContext> open;
    for (auto& context : registry.list_project_contexts())
        if (app.get_window(context.window_label)) open.push_back(std::move(context));
    return open;
}

Unit release_window_project_context(std::shared_ptr<host::Window> caller, WindowRegistry& registry) {
    (void)registry.release_window_project_context(caller->label());
    return {};
}

Unit close_project_sessions(std::string project_path, TerminalSessions& sessions) {
    auto normalized = normalize_project_path(project_path);
    if (!normalized) return fail(normalized.error());
    return sessions.close_project_sessions(*normalized);
}

void register_window_commands(ipc::CommandTable& t) {
    using namespace ipc;
    t.async("open_project_window", open_project_window, arg<std::string>("path"), arg<std::string>("disposition"),
            calling_window(), state<WindowRegistry>("registry"), state<TerminalSessions>("ptyManager"), app_handle());
    // Paths are resolved and checked on the file system (realpath, stat), which can hang on a
    // network mount: these rows run as tasks; window operations are requests from any thread.
    t.async("focus_existing_project_window", focus_existing_project_window, arg<std::string>("path"),
            state<WindowRegistry>("registry"), app_handle());
    t.async("get_existing_project_paths", get_existing_project_paths, arg<std::vector<std::string>>("paths"));
    t.sync("get_window_project_context", get_window_project_context, calling_window(), state<WindowRegistry>("registry"));
    t.sync("list_open_project_windows", list_open_project_windows, state<WindowRegistry>("registry"), app_handle());
    t.sync("release_window_project_context", release_window_project_context, calling_window(),
           state<WindowRegistry>("registry"));
    t.async("close_project_sessions", close_project_sessions, arg<std::string>("projectPath"),
            state<TerminalSessions>("ptyManager"));
    t.async("focus_project_window", focus_project_window, arg<std::string>("projectPath"), arg<std::string>("sessionId"),
            state<WindowRegistry>("registry"), app_handle());
    // Window operations only, and an overlay shown and hidden in quick succession must stay in that
    // order: the monitor look-ups and geometry requests are in-memory calls of the host.
    t.sync("ensure_voice_overlay_window", ensure_voice_overlay_window, calling_window(),
           state<VoiceOverlayState>("overlayState"), app_handle());
    t.sync("hide_voice_overlay_window", hide_voice_overlay_window, calling_window(),
           state<VoiceOverlayState>("overlayState"), app_handle());
    // A D-Bus call (and the desktop entry written before every toast): queued, so notifications
    // are shown in the order they were asked for and never register the identity twice at once.
    t.sync("send_session_notification", queued(notification_queue(), send_session_notification),
           answer_later<void>(), state<WindowRegistry>("registry"), arg<std::string>("title"),
           arg<std::string>("body"), arg<std::string>("sessionId"), arg<std::string>("projectPath"), app_handle());
}

}  // namespace mivora
