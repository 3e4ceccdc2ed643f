/*
 * Declares the interface's window commands as plain functions that take their arguments, the
 * calling window and state objects, plus the one call that registers them in a command table.
 */
#pragma once
// The window commands of the interface.
#include <memory>
#include <string>
#include <vector>

#include "terminal/terminal_sessions.hpp"
#include "features/project_windows/window_registry.hpp"
#include "ipc/command_table.hpp"

namespace mivora {

// Waits for the opening job on the blocking pool and returns the context of the window that ends
// up showing the path.
Result<WindowProjectContext> open_project_window(std::string path, std::string disposition,
                                                 std::shared_ptr<host::Window> caller, WindowRegistry& registry,
                                                 TerminalSessions& sessions, host::App& app);
// Returns false when no live window shows the validated path; an invalid path is an error instead.
Result<bool> focus_existing_project_window(std::string path, WindowRegistry& registry, host::App& app);
// Keeps the validated form of each usable path, in input order; invalid paths are dropped without
// an error.
Result<std::vector<std::string>> get_existing_project_paths(std::vector<std::string> paths);
Result<WindowProjectContext> get_window_project_context(std::shared_ptr<host::Window> caller, WindowRegistry& registry);
Result<std::vector<WindowProjectContext>> list_open_project_windows(WindowRegistry& registry, host::App& app);
// Always succeeds, whether or not the caller had a context.
Unit release_window_project_context(std::shared_ptr<host::Window> caller, WindowRegistry& registry);
Unit close_project_sessions(std::string project_path, TerminalSessions& sessions);

// open_project_window … send_session_notification (with the focus, voice overlay and notification
// commands between them), in dispatch order.
void register_window_commands(ipc::CommandTable& table);

}  // namespace mivora
