#pragma once
#include <sqlite3.h>

#include "app/startup.hpp"

namespace mivora {

// The set-up hook: runs once on the main thread after the host built the window "main".
Unit setup_application(host::App& app, const SetupInputs& inputs);

// Marks scheduled runs left queued or running by an earlier process as interrupted.
Unit mark_interrupted_scheduled_runs(sqlite3* connection);

}  // namespace mivora
