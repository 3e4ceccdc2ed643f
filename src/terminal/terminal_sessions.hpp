#pragma once
// What the window code needs from the terminal manager: the sessions of one project, of the whole
// application, and a window's output subscriptions. The terminal manager implements it and is
// registered as shared state under this type.
#include <string>

#include "core/result.hpp"

namespace mivora {

class TerminalSessions {
public:
    virtual ~TerminalSessions() = default;
    // Closes every terminal session of the project (a normalized path).
    virtual Unit close_project_sessions(const std::string& project_path) = 0;
    // Closes every terminal session of the application, one after the other.
    virtual void close_all_sessions() = 0;
    // Drops every terminal-output subscription of the window.
    virtual void unsubscribe_window_output(const std::string& window_label) = 0;
};

// Stands in while no terminal manager is registered: there are no sessions to close.
class NoTerminalSessions final : public TerminalSessions {
public:
    Unit close_project_sessions(const std::string&) override { return {}; }
    void close_all_sessions() override {}
    void unsubscribe_window_output(const std::string&) override {}
};

}  // namespace mivora
