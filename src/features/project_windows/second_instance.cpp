/*
 * Acts on a message from a later launch. handle_second_instance parses the later copy's arguments
 * and picks a target window. It then either reveals that window or opens the project through
 * open_project_window_task with "auto". SecondInstanceHandling counts the messages in flight under
 * its mutex, and each message holds a shared Ticket whose destructor calls leave. On the default
 * path that ticket goes into the spawned task, so the count drops only when the task ends. close
 * sets closed_ first, so enter refuses new messages, and then waits on idle_ until the count
 * reaches zero.
 */
#include "features/project_windows/second_instance.hpp"

#include <cstdio>

#include "core/launch_arguments.hpp"
#include "core/project_paths.hpp"
#include "features/project_windows/project_windows.hpp"
#include "core/task_runtime.hpp"
#include "host/desktop_front_end.hpp"

namespace mivora {

void handle_second_instance(host::App& app, const std::vector<std::string>& args, const std::string& working_folder) {
    // Our own options (such as --headless) are not project arguments, for a later copy as for the
    // first.
    const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    // The program name was dropped from rest above, without stepping past the end when args is
    // empty.
    auto project = parse_project_argument(parse_launch_options(rest).project_args, working_folder);
    if (!project) {
        std::fprintf(stderr, "Invalid second-instance project argument: %s\n", project.error().c_str());
        return;
    }

    // "main" is preferred; otherwise the first workspace-labelled window in the order
    // app.windows() lists them.
    std::shared_ptr<host::Window> target = app.get_window("main");
    if (!target) {
        for (auto& w : app.windows())
            if (is_workspace_window_label(w->label())) {
                target = w;
                break;
            }
    }
    if (!target) {
        std::fprintf(stderr, "No workspace window available for second-instance activation\n");
        return;
    }

    // Parsing succeeded but named no project: the target is only brought to the front.
    if (!*project) {
        reveal_window(*target);
        return;
    }
    auto registry = app.try_state<WindowRegistry>();
    auto sessions = app.try_state<TerminalSessions>();
    if (!registry || !sessions) {
        std::fprintf(stderr, "Failed to open second-instance project: the window registry is not ready\n");
        return;
    }
    // The target is passed as the caller, so "auto" reuses it only when it is the launcher-mode
    // "main" window.
    auto opened = open_project_window_task(app, target, registry, sessions, **project, "auto");
    if (!opened) std::fprintf(stderr, "Failed to open second-instance project: %s\n", opened.error().c_str());
}

void spawn_second_instance_task(host::App& app, std::vector<std::string> args, std::string working_folder,
                                std::shared_ptr<void> held) {
    TaskRuntime::shared().spawn([&app, held = std::move(held), args = std::move(args),
                                 working_folder = std::move(working_folder)] {
        handle_second_instance(app, args, working_folder);
    });
}

SecondInstanceHandling::SecondInstanceHandling(Work work) : work_(std::move(work)) {}

bool SecondInstanceHandling::enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++running_;
    return true;
}

void SecondInstanceHandling::leave() {
    std::lock_guard lock(mutex_);
    // The decrement and the notify happen under the lock that close's wait predicate reads, so
    // close cannot miss the last leave.
    if (--running_ == 0) idle_.notify_all();
}

void SecondInstanceHandling::handle(host::App& app, SecondInstanceMessage message) {
    if (!enter()) {
        std::fprintf(stderr, "Ignoring a second launch: the application is shutting down\n");
        return;
    }
    // Held from here until the handling has finished, on whichever thread that is.
    struct Ticket {
        explicit Ticket(SecondInstanceHandling* owner) : owner(owner) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { owner->leave(); }
        SecondInstanceHandling* owner;
    };
    // When work_ is set, the ticket is released as soon as handle returns, so close waits only for
    // work_'s synchronous part.
    auto ticket = std::make_shared<Ticket>(this);
    if (work_) {
        work_(app, std::move(message));
        return;
    }
    if (!message.activation_token.empty()) host::accept_foreground_activation(app, message.activation_token);
    spawn_second_instance_task(app, std::move(message.args), std::move(message.working_folder), std::move(ticket));
}

bool SecondInstanceHandling::close(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    closed_ = true;
    // closed_ stays true even after a timeout, so later messages are still dropped.
    return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

}  // namespace mivora
