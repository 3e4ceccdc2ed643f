#pragma once
// A later copy of the program started while this one runs: its project (or none) is opened here.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/app.hpp"
#include "platform/single_instance.hpp"

namespace mivora {

// `args` with the program name first, `working_folder` the later copy's. Opens the project named
// by the arguments (relative to that folder) through "auto" from the window "main" (else the first
// workspace window), or just brings that window to the front. Problems go to the error stream; this
// copy runs on regardless.
void handle_second_instance(host::App& app, const std::vector<std::string>& args, const std::string& working_folder);

// handle_second_instance as a task on the task runtime; `held` is let go when the task has ended.
void spawn_second_instance_task(host::App& app, std::vector<std::string> args, std::string working_folder,
                                std::shared_ptr<void> held = {});

// The later copies' messages while the application runs. The single-instance guard delivers them
// on a thread of its own, and their handling runs on the task runtime: both reach the application,
// so before it is torn down `close` stops taking messages and waits for those still being handled.
class SecondInstanceHandling {
public:
    // What a message does: by default its activation token is handed to the desktop front end and
    // handle_second_instance runs as a task on the task runtime.
    using Work = std::function<void(host::App&, SecondInstanceMessage)>;
    explicit SecondInstanceHandling(Work work = {});

    // The single-instance guard's callback. Once closed, a message is dropped with one line on the
    // error stream.
    void handle(host::App& app, SecondInstanceMessage message);

    // Takes no more messages and waits up to `limit` for the ones being handled; false when some
    // still run after it (the application must then not be torn down).
    bool close(std::chrono::milliseconds limit);

private:
    bool enter();
    void leave();

    Work work_;
    std::mutex mutex_;
    std::condition_variable idle_;
    bool closed_ = false;
    std::size_t running_ = 0;
};

}  // namespace mivora
