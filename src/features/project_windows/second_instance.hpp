#pragma once
// A later copy of the program started while this one runs: its project (or none) is opened here.
#include <string>
#include <vector>

#include "host/app.hpp"

namespace mivora {

// `args` with the program name first, `working_folder` the later copy's. Opens the project named
// by the arguments (relative to that folder) through "auto" from the window "main" (else the first
// workspace window), or just brings that window to the front. Problems go to the error stream; this
// copy runs on regardless.
void handle_second_instance(host::App& app, const std::vector<std::string>& args, const std::string& working_folder);

// handle_second_instance as a task on the task runtime.
void spawn_second_instance_task(host::App& app, std::vector<std::string> args, std::string working_folder);

}  // namespace mivora
