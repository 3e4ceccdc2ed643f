#pragma once
// Opening projects in windows, and the small window operations the window code shares.
#include <memory>
#include <string>
#include <string_view>

#include "terminal/terminal_sessions.hpp"
#include "features/project_windows/window_registry.hpp"
#include "core/result.hpp"
#include "host/app.hpp"

namespace mivora {

enum class ProjectOpenDisposition { CurrentWindow, NewWindow, Auto };

// "current_window", "new_window" or "auto"; anything else is
// "Unsupported project open disposition: {text}".
Result<ProjectOpenDisposition> parse_project_open_disposition(std::string_view text);

// Show, unminimize, focus; a failing step is ignored and the next still runs.
void reveal_window(host::Window& window);

// The window that shows the (normalized) project path; an entry whose window is gone is released
// and counts as none.
std::shared_ptr<host::Window> live_window_for_project(WindowRegistry& registry, host::App& app,
                                                       const std::string& project_path);

// "window-context-updated" with the context, to that label only; a failure is ignored.
void emit_window_context_updated(host::App& app, const std::string& label, const WindowProjectContext& context);

// Opens `path` for the calling window: in the caller itself, in a new window, or by bringing the
// window that already shows it to the front. Openings run one at a time (the registry's opening
// lock), so two opens of one path never leave two windows on it. Blocks; call it off the main
// thread.
Result<WindowProjectContext> open_project_window_blocking(host::App& app, const std::shared_ptr<host::Window>& caller,
                                                          WindowRegistry& registry, TerminalSessions& sessions,
                                                          const std::string& path, const std::string& disposition);

// open_project_window_blocking on the blocking pool, waited for. A job that ends abnormally gives
// "项目窗口任务失败: {cause}".
Result<WindowProjectContext> open_project_window_task(host::App& app, std::shared_ptr<host::Window> caller,
                                                      std::shared_ptr<WindowRegistry> registry,
                                                      std::shared_ptr<TerminalSessions> sessions, std::string path,
                                                      std::string disposition);

}  // namespace mivora
