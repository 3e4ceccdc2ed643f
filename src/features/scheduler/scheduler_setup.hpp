#pragma once
// The scheduled-task service as the application starts it: events to every window, notifications
// through the desktop notifier when the user's settings allow them, the stored proxy in each run's
// environment, Codex found like the other agents.
#include <filesystem>
#include <memory>

#include "database/database.hpp"
#include "features/scheduler/scheduler_service.hpp"
#include "host/app.hpp"

namespace mivora::scheduler {

// Run after the interrupted runs were marked and the log folder exists.
Result<std::shared_ptr<SchedulerService>> start_scheduler_for_app(host::App& app, std::shared_ptr<Database> database,
                                                                  std::filesystem::path log_dir);

}  // namespace mivora::scheduler
