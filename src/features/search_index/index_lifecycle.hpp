#pragma once
// A project's index while the application runs: a build is started (or an existing file
// restored) at first use; a watcher then records changes in the project's pending changes, and a
// worker thread per project starts an incremental update once the project has been quiet for a
// while (10 s quiet, 60 s at most, 30 s after the last update). An update that fails marks the
// index stale and starts a fresh build.
//
// start_project_index_build and restore_project_index run on the caller's thread and touch the
// disk (restore reads the file; the watcher set-up walks the project): call them off the main
// thread. Builds and updates run on the blocking pool; each watched project has one worker thread.
#include <filesystem>
#include <optional>

#include "features/search_index/index_state.hpp"
#include "platform/dir_watcher.hpp"

namespace mivora {

inline constexpr auto kIndexWorkerWait = std::chrono::milliseconds(250);
inline constexpr auto kIndexPollInterval = std::chrono::milliseconds(2000);

Result<ProjectSearchIndexStatus> start_project_index_build(const IndexHost& host, const SearchIndexState& state,
                                                           const IndexProject& project, bool force);
Result<std::optional<ProjectSearchIndexStatus>> restore_project_index(const IndexHost& host, const SearchIndexState& state,
                                                                      const IndexProject& project);
Result<ProjectSearchIndexStatus> resolve_search_index_status(const IndexHost& host, const SearchIndexState& state,
                                                             std::string_view project_path);
Unit start_index_watcher(const IndexHost& host, const SearchIndexState& state, const IndexProject& project);

// What one watcher event asks for: the paths to update, or a full reconciliation.
struct IndexWatchChange {
    std::vector<std::filesystem::path> paths;
    bool full_rescan = false;
};
IndexWatchChange classify_index_watch_event(const IndexHost& host, const IndexProject& project,
                                            const DirWatchEvent& event);

struct IndexUpdateInputs {
    IndexHost host;
    SearchIndexState state;
    IndexProject project;
    std::shared_ptr<PendingChangeRecord> record;
    std::shared_ptr<std::atomic<bool>> worker_stop;
    std::vector<std::filesystem::path> paths;
    std::uint64_t sequence = 0;
    bool full_rescan = false;
};
void update_project_index(const IndexUpdateInputs& inputs);

// One pass of the watch worker after a wake-up or a wait: starts an update when the rules allow.
// True when one was started.
bool index_watch_worker_step(const IndexHost& host, const SearchIndexState& state, const IndexProject& project,
                             const std::shared_ptr<PendingChangeRecord>& record,
                             const std::shared_ptr<std::atomic<bool>>& worker_stop);

void mark_index_stale(const IndexHost& host, RuntimeMap& runtime, const std::string& key, const std::string& text);

// The watcher object of a project, for tests (overflow hook); null when not watched.
DirWatcher* project_index_watcher(const SearchIndexState& state, const std::string& key);

}  // namespace mivora
