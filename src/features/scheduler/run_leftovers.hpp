#pragma once
// Run processes must not outlive the application. A run's child gets SIGKILL when its run thread
// goes away, but what the child started in its session would live on after a crash; so every
// running child leaves a small marker ("<log folder>/running/<run id>") naming its session and
// start, removed when the run ends, and start-up ends every process of a marked session that is
// still there (same boot, started no earlier than the marked child), then removes the marker.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace mivora::scheduler {

void mark_running_session(const std::filesystem::path& log_dir, const std::string& run_id, pid_t session);
void unmark_running_session(const std::filesystem::path& log_dir, const std::string& run_id);

// Returns how many processes were sent SIGKILL.
int end_leftover_run_processes(const std::filesystem::path& log_dir);

}  // namespace mivora::scheduler
