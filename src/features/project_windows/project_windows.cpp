/*
 * Decides where a project path opens and carries it out. The disposition text chooses between
 * reusing the calling window and making a new one. The WindowRegistry maps labels to project
 * contexts and paths back to labels, while the host App finds, creates and destroys windows.
 * open_project_window_blocking holds the registry's opening lock for the whole decision, so its
 * look-ups and its registration of a new window act as one step. open_project_window_task runs it
 * on the blocking pool and waits on a promise for its Result. A registry entry whose window no
 * longer exists is released when it is met, both there and in live_window_for_project.
 */
#include "features/project_windows/project_windows.hpp"

#include <fmt/format.h>

#include <exception>
#include <future>

#include "core/project_paths.hpp"
#include "features/project_windows/project_window_label.hpp"
#include "core/task_runtime.hpp"

namespace mivora {

// Matches are exact and case-sensitive, so "Auto" or " auto" fails.
Result<ProjectOpenDisposition> parse_project_open_disposition(std::string_view text) {
    if (text == "current_window") return ProjectOpenDisposition::CurrentWindow;
    if (text == "new_window") return ProjectOpenDisposition::NewWindow;
    if (text == "auto") return ProjectOpenDisposition::Auto;
    return fail(fmt::format("Unsupported project open disposition: {}", text));
}

std::shared_ptr<host::Window> live_window_for_project(WindowRegistry& registry, host::App& app,
                                                       const std::string& project_path) {
    auto label = registry.window_for_project(project_path);
    if (!label) return nullptr;
    auto window = app.get_window(*label);
    // A registry entry that outlives its window is dropped so later look-ups of the path find
    // nothing; the null window is still returned to mean none.
    if (!window) (void)registry.release_window_project_context(*label);
    return window;
}

void reveal_window(host::Window& window) {
    (void)window.show();
    (void)window.unminimize();
    (void)window.focus();
}

void emit_window_context_updated(host::App& app, const std::string& label, const WindowProjectContext& context) {
    (void)app.emit_to(label, "window-context-updated", write_json_of(context));
}

namespace {

// Both the mode and the exact path must match, so a launcher, or a project context without a path,
// never counts.
bool shows_project(const WindowProjectContext& context, const std::string& path) {
    return context.mode == "project" && context.project_path && *context.project_path == path;
}

// A label for a new window of `path` when the path's own label is taken by a window that shows
// something else (a window keeps its label when it switches projects): "{label}-2", "{label}-3", …,
// the first that neither a window nor a registry entry uses.
std::string fresh_project_window_label(host::App& app, const WindowRegistry& registry, const std::string& base) {
    // Starts at 2 and has no upper bound. For example, with the base taken and "base-2" a live
    // window, "base-3" is returned if the registry has no project-mode context under it.
    for (unsigned n = 2;; ++n) {
        std::string candidate = fmt::format("{}-{}", base, n);
        if (app.get_window(candidate)) continue;
        // get_window_project_context gives the launcher context for an unknown label, so only a
        // project-mode entry blocks a candidate here.
        if (registry.get_window_project_context(candidate).mode == "project") continue;
        return candidate;
    }
}

}  // namespace

Result<WindowProjectContext> open_project_window_blocking(host::App& app, const std::shared_ptr<host::Window>& caller,
                                                          WindowRegistry& registry, TerminalSessions& sessions,
                                                          const std::string& path, const std::string& disposition) {
    // The validated string it returns, not the raw argument, is what every look-up and the stored
    // context use; validation happens before any lock is taken.
    auto validated = validate_project_directory(path);
    if (!validated) return fail(validated.error());
    const std::string project = std::move(*validated);
    const std::string name = project_name_from_path(project);

    // Held to the end, across every host call below, so two concurrent opens of one path cannot
    // both miss the other's window.
    std::lock_guard opening(registry.opening_mutex());
    const std::string& caller_label = caller->label();
    // A copy read once: registry changes later in this call do not change `current` or
    // `caller_shows_project`.
    const WindowProjectContext current = registry.get_window_project_context(caller_label);
    const bool caller_shows_project = current.mode == "project";
    // A launcher window that asked for a project shown by another window goes away.
    auto destroy_launcher_caller = [&](const std::string& shown_in) {
        // Only a caller in launcher mode is destroyed, and only when the project turned up in a
        // different window; a caller that is itself that window stays.
        if (!caller_shows_project && shown_in != caller_label) (void)caller->destroy();
    };

    auto parsed = parse_project_open_disposition(disposition);
    if (!parsed) return fail(parsed.error());
    bool reuse = false;
    switch (*parsed) {
        case ProjectOpenDisposition::CurrentWindow: reuse = true; break;
        case ProjectOpenDisposition::NewWindow: reuse = false; break;
        // Auto reuses the caller only when it is the window labelled "main" and still a launcher.
        // Any other caller, or a "main" already showing a project, gets a new window.
        case ProjectOpenDisposition::Auto: reuse = !caller_shows_project && caller_label == "main"; break;
    }

    // Already open somewhere?
    if (auto label = registry.window_for_project(project)) {
        // A live window that already shows the path wins over every disposition, current_window
        // included: it is only brought forward.
        if (auto window = app.get_window(*label)) {
            reveal_window(*window);
            destroy_launcher_caller(*label);
            return registry.get_window_project_context(*label);
        }
        (void)registry.release_window_project_context(*label);
    }

    if (reuse) {
        // Switching the caller to a different project closes the terminal sessions of the project
        // it showed before.
        if (current.project_path && *current.project_path != project)
            (void)sessions.close_project_sessions(*current.project_path);
        // This also drops the mapping of the caller's previous path, so that path no longer
        // resolves to this window.
        WindowProjectContext updated = registry.set_window_project_context(caller_label, project, name);
        (void)caller->set_title(project_window_title(updated));
        emit_window_context_updated(app, caller_label, updated);
        reveal_window(*caller);
        return updated;
    }

    // The label derives from the path, but a live window may hold it while showing something else;
    // only one that shows this very path is revealed instead.
    std::string label = project_window_label(project);
    if (auto existing = app.get_window(label)) {
        WindowProjectContext shown = registry.get_window_project_context(label);
        if (shows_project(shown, project)) {
            reveal_window(*existing);
            destroy_launcher_caller(label);
            return shown;
        }
        label = fresh_project_window_label(app, registry, label);
    }

    // Registered before the window is created; if creation fails the entry is released again, so
    // no label is left pointing at a missing window.
    WindowProjectContext created = registry.set_window_project_context(label, project, name);
    host::WindowConfig config;
    config.label = label;
    config.page = "index.html";
    config.title = project_window_title(created);
    // Opens at 1024×700, cannot shrink below 800×600, is centred and resizable, and has no system
    // decorations.
    config.width = 1024;
    config.height = 700;
    config.min_width = 800;
    config.min_height = 600;
    config.center = true;
    config.resizable = true;
    config.decorations = false;
    auto window = app.create_window(std::move(config));
    if (!window) {
        (void)registry.release_window_project_context(label);
        return fail_with("创建项目窗口失败: ", window.error());
    }
    emit_window_context_updated(app, label, created);
    // No label check is needed here: a live caller holds its own label, so the label chosen above
    // always differs from it.
    if (!caller_shows_project) (void)caller->destroy();
    reveal_window(**window);
    return created;
}

Result<WindowProjectContext> open_project_window_task(host::App& app, std::shared_ptr<host::Window> caller,
                                                      std::shared_ptr<WindowRegistry> registry,
                                                      std::shared_ptr<TerminalSessions> sessions, std::string path,
                                                      std::string disposition) {
    // The job sets this promise once on every path, either with the call's Result or with a
    // failure built from the exception it caught.
    auto promise = std::make_shared<std::promise<Result<WindowProjectContext>>>();
    auto future = promise->get_future();
    // app is captured by reference; this call does not return until future.get() does, and that
    // happens only after the job sets the value or the promise is destroyed.
    TaskRuntime::shared().spawn_blocking([promise, &app, caller = std::move(caller), registry = std::move(registry),
                                          sessions = std::move(sessions), path = std::move(path),
                                          disposition = std::move(disposition)] {
        try {
            promise->set_value(open_project_window_blocking(app, caller, *registry, *sessions, path, disposition));
        } catch (const std::exception& ex) {
            promise->set_value(fail_with("项目窗口任务失败: ", ex.what()));
        } catch (...) {
            promise->set_value(fail("项目窗口任务失败: unknown failure"));
        }
    });
    try {
        // get() throws std::future_error (broken_promise) when the promise is destroyed without a
        // value.
        return future.get();
    } catch (const std::exception& ex) {
        // The pool dropped the job without running it.
        return fail_with("项目窗口任务失败: ", ex.what());
    }
}

}  // namespace mivora
