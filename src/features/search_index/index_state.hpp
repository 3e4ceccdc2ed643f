#pragma once
// The search index's shared runtime: a project's identity (IndexProject), its status record, the
// four maps every command, build, update and watcher shares (SearchIndexState), the pending
// changes the watcher collects, and the per-project preference.
//
// Locks. Each map of SearchIndexState has its own lock, held only for a map operation. The only
// nested acquisitions are: the watcher registry lock, then the pending-change map lock; a
// project's index writer lock, then the runtime map lock or its pending-change lock. Nothing takes
// them in the other order. Stop and pause flags and the generation counter are atomics.
//
// IndexHost is what background work needs of the application: the database (settings), the event
// channel, the application cache folder, the blocking pool and a monotonic clock (injectable, so
// the debounce rules are tested without waiting).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json_codec.hpp"
#include "core/result.hpp"

namespace mivora {

class Database;

struct IndexProject {
    std::filesystem::path root;
    std::string display_path;
    // The display path with "\" replaced by "/". Letter case is kept: on Linux two folders that
    // differ only in case are two projects with two indexes.
    std::string project_key;
};

struct ProjectSearchIndexStatus {
    std::string project_path;
    bool enabled = false;
    std::string state = "disabled";
    std::string backend = "scan";
    std::string phase = "disabled";
    std::uint64_t processed_files = 0;
    std::optional<std::uint64_t> total_files;
    std::uint64_t indexed_files = 0;
    std::uint64_t skipped_files = 0;
    std::uint64_t processed_bytes = 0;
    std::optional<std::uint64_t> total_bytes;
    std::uint64_t index_size_bytes = 0;
    std::optional<std::uint64_t> started_at;
    std::optional<std::uint64_t> updated_at;
    std::optional<std::string> error;
};

using SteadyTime = std::chrono::steady_clock::time_point;

struct IndexHost {
    std::shared_ptr<Database> database;
    std::function<void(const std::string& event, const json& payload)> emit;
    std::function<Result<std::filesystem::path>()> cache_dir;  // the application cache folder
    std::function<void(std::function<void()>)> spawn_blocking;
    std::function<SteadyTime()> clock;

    SteadyTime now() const { return clock ? clock() : std::chrono::steady_clock::now(); }
};

struct IndexRuntimeEntry {
    ProjectSearchIndexStatus status;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> pause = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t generation = 0;
};

// The worker's wake-up channel: one pending wake-up at most; closing it ends the worker's wait.
struct WakeChannel {
    std::mutex lock;
    std::condition_variable cv;
    bool pending = false;
    bool closed = false;

    void send();
    void close();
    // Waits up to `timeout`; false when the channel is closed.
    bool wait(std::chrono::milliseconds timeout);
};

// The watcher object and its worker's stop flag. Destroying the entry sets the flag first, then
// drops the watcher (which ends the watching and closes the worker's wake-up channel).
struct IndexWatcherEntry {
    std::shared_ptr<void> watcher;
    std::shared_ptr<std::atomic<bool>> worker_stop;
    std::shared_ptr<struct WakeChannel> channel;
    IndexWatcherEntry() = default;
    IndexWatcherEntry(IndexWatcherEntry&&) = default;
    IndexWatcherEntry& operator=(IndexWatcherEntry&&) = default;
    ~IndexWatcherEntry();
};

struct PendingChanges {
    std::optional<std::uint64_t> full_rescan;
    std::optional<SteadyTime> first_change_at;
    std::optional<SteadyTime> last_change_at;
    std::optional<SteadyTime> last_update_at;
    std::map<std::filesystem::path, std::uint64_t> changed_paths;
    std::uint64_t change_sequence = 0;
    std::uint64_t active_searches = 0;
    bool update_running = false;
};

struct PendingChangeRecord {
    std::mutex pending_lock;
    PendingChanges pending;
    std::mutex writer_lock;  // held by whoever writes the project's index
};

struct RuntimeMap {
    std::mutex lock;
    std::unordered_map<std::string, IndexRuntimeEntry> entries;
};
struct WatcherRegistry {
    std::mutex lock;
    std::unordered_map<std::string, IndexWatcherEntry> entries;
};
struct PendingChangeMap {
    std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<PendingChangeRecord>> records;
};

// Copies share the four parts.
struct SearchIndexState {
    std::shared_ptr<RuntimeMap> runtime = std::make_shared<RuntimeMap>();
    std::shared_ptr<WatcherRegistry> watchers = std::make_shared<WatcherRegistry>();
    std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<PendingChangeMap> pending = std::make_shared<PendingChangeMap>();

    std::uint64_t next_generation() const { return generation->fetch_add(1) + 1; }
};

inline constexpr std::size_t kPendingPathLimit = 1'024;
inline constexpr const char* kIndexPreferencesKey = "searchIndex.projectPreferences";
inline constexpr const char* kSearchIndexStatusEvent = "search-index-status";

Result<IndexProject> normalize_index_project(std::string_view project_path);
ProjectSearchIndexStatus default_index_status(const std::string& display_path);
ProjectSearchIndexStatus starting_index_status(const std::string& display_path);
std::optional<ProjectSearchIndexStatus> search_index_status_snapshot(RuntimeMap& runtime, const std::string& key);
void request_index_stop(RuntimeMap& runtime, const std::string& key);
void remove_index_project_entry(WatcherRegistry& watchers, const std::string& key);
std::shared_ptr<PendingChangeRecord> get_pending_change_record(PendingChangeMap& map, const std::string& key);

Result<std::optional<std::map<std::string, bool>>> load_index_project_preferences(Database& database);
Unit save_index_project_preferences(Database& database, const std::string& key, bool enabled);
Result<bool> is_project_index_enabled(Database& database, const std::string& key);

void emit_search_index_status(const IndexHost& host, const ProjectSearchIndexStatus& status);

void record_pending_changes(PendingChanges& pending, const std::vector<std::filesystem::path>& paths, bool full_rescan,
                            SteadyTime now);
void complete_pending_changes(PendingChanges& pending, std::uint64_t sequence, SteadyTime now);

// The debounce: quiet 10 s (whole seconds, more than 9), longest 60 s, cool-down 30 s; never while
// an update runs or a search reads the index.
bool should_start_index_update(const PendingChanges& pending, SteadyTime now);

}  // namespace mivora

template <>
struct mivora::JsonRecord<mivora::ProjectSearchIndexStatus> {
    static constexpr std::string_view name = "ProjectSearchIndexStatus";
    using R = ProjectSearchIndexStatus;
    static constexpr auto fields = std::make_tuple(
        field("projectPath", &R::project_path), field("enabled", &R::enabled), field("state", &R::state),
        field("backend", &R::backend), field("phase", &R::phase), field("processedFiles", &R::processed_files),
        field("totalFiles", &R::total_files), field("indexedFiles", &R::indexed_files),
        field("skippedFiles", &R::skipped_files), field("processedBytes", &R::processed_bytes),
        field("totalBytes", &R::total_bytes), field("indexSizeBytes", &R::index_size_bytes),
        field("startedAt", &R::started_at), field("updatedAt", &R::updated_at), field("error", &R::error));
};
