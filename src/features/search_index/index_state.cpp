/*
 * Implements the shared runtime of the search index: the watch worker's wake-up channel, project
 * identity, status snapshots and stop requests over the runtime map, preferences kept in the
 * settings table, and the pending-change bookkeeping behind the debounce. A watcher adds changes
 * with record_pending_changes. The worker asks should_start_index_update whether to start. A
 * finished update passes the sequence it started from to complete_pending_changes.
 */
#include "features/search_index/index_state.hpp"

#include <fmt/format.h>

#include "core/project_paths.hpp"
#include "core/time.hpp"
#include "core/utf8_text.hpp"
#include "database/database.hpp"
#include "database/settings_access.hpp"
#include "features/content_search/content_search.hpp"

namespace mivora {
namespace fs = std::filesystem;

void WakeChannel::send() {
    {
        std::lock_guard guard(lock);
        // Sends coalesce: while one wake-up is pending, further sends change nothing, and a closed
        // channel ignores them.
        if (closed || pending) return;
        pending = true;
    }
    // Notifies after releasing the lock, so the woken worker need not block on it.
    cv.notify_one();
}

void WakeChannel::close() {
    {
        std::lock_guard guard(lock);
        closed = true;
    }
    cv.notify_all();
}

bool WakeChannel::wait(std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock);
    // The predicate lets a send made before the wait still count, and keeps a spurious wake-up
    // from ending the wait early.
    cv.wait_for(guard, timeout, [&] { return pending || closed; });
    // Cleared on a wake-up and on a timeout alike, so the next wait blocks again; a timeout still
    // returns true, so the worker runs its periodic check.
    pending = false;
    return !closed;
}

IndexWatcherEntry::~IndexWatcherEntry() {
    // The flag is set before the channel closes, so a worker woken by the close already sees it.
    if (worker_stop) worker_stop->store(true);
    watcher.reset();
    if (channel) channel->close();
}

Result<IndexProject> normalize_index_project(std::string_view project_path) {
    std::string trimmed(trim_unicode_space(project_path));
    if (trimmed.empty()) return fail(std::string("Project path cannot be empty"));
    fs::path root = canonicalize_simplified(fs::path(trimmed));
    std::error_code ec;
    // The error_code overload turns a missing or unreadable path into the message instead of an
    // exception.
    if (!fs::is_directory(root, ec)) return fail(std::string("Project directory does not exist"));
    IndexProject project;
    project.root = root;
    project.display_path = root.string();
    // e.g. "C:\work\app" gives the key "C:/work/app", while display_path keeps the backslashes.
    project.project_key = project.display_path;
    for (auto& c : project.project_key)
        if (c == '\\') c = '/';
    return project;
}

ProjectSearchIndexStatus default_index_status(const std::string& display_path) {
    ProjectSearchIndexStatus status;
    status.project_path = display_path;
    return status;
}

ProjectSearchIndexStatus starting_index_status(const std::string& display_path) {
    ProjectSearchIndexStatus status;
    status.project_path = display_path;
    status.enabled = true;
    status.state = "preflight";
    status.backend = "scan";
    status.phase = "discovering";
    auto now = static_cast<std::uint64_t>(now_unix_ms());
    status.started_at = now;
    status.updated_at = now;
    return status;
}

std::optional<ProjectSearchIndexStatus> search_index_status_snapshot(RuntimeMap& runtime, const std::string& key) {
    std::lock_guard guard(runtime.lock);
    auto it = runtime.entries.find(key);
    if (it == runtime.entries.end()) return std::nullopt;
    // A copy made under the lock, read later without holding the map.
    return it->second.status;
}

void request_index_stop(RuntimeMap& runtime, const std::string& key) {
    std::lock_guard guard(runtime.lock);
    auto it = runtime.entries.find(key);
    if (it != runtime.entries.end()) it->second.stop->store(true);
}

void remove_index_project_entry(WatcherRegistry& watchers, const std::string& key) {
    IndexWatcherEntry dropped;
    {
        std::lock_guard guard(watchers.lock);
        auto it = watchers.entries.find(key);
        if (it == watchers.entries.end()) return;
        dropped = std::move(it->second);
        watchers.entries.erase(it);
    }
    // dropped here, outside the lock: the watcher's thread may be delivering an event
}

std::shared_ptr<PendingChangeRecord> get_pending_change_record(PendingChangeMap& map, const std::string& key) {
    std::lock_guard guard(map.lock);
    auto& slot = map.records[key];
    // Created on first request; the shared pointer keeps the record alive for whoever holds it,
    // even after the map changes.
    if (!slot) slot = std::make_shared<PendingChangeRecord>();
    return slot;
}

namespace {

Result<std::optional<std::map<std::string, bool>>> load_preferences_locked(sqlite3* conn) {
    return read_setting_as<std::map<std::string, bool>>(conn, kIndexPreferencesKey);
}

}  // namespace

Result<std::optional<std::map<std::string, bool>>> load_index_project_preferences(Database& database) {
    auto conn = database.lock();
    return load_preferences_locked(conn.get());
}

Unit save_index_project_preferences(Database& database, const std::string& key, bool enabled) {
    auto conn = database.lock();
    // Read, change and write happen under one hold of the database lock, so two saves for
    // different projects cannot drop each other's entry.
    auto loaded = load_preferences_locked(conn.get());
    if (!loaded) return fail(loaded.error());
    auto map = loaded->value_or(std::map<std::string, bool>{});
    map[key] = enabled;
    return write_setting_as(conn.get(), kIndexPreferencesKey, map);
}

Result<bool> is_project_index_enabled(Database& database, const std::string& key) {
    auto loaded = load_index_project_preferences(database);
    if (!loaded) return fail(loaded.error());
    // No stored preferences, or no entry for the key, means disabled.
    if (!*loaded) return false;
    auto it = (*loaded)->find(key);
    return it != (*loaded)->end() && it->second;
}

void emit_search_index_status(const IndexHost& host, const ProjectSearchIndexStatus& status) {
    if (host.emit) host.emit(kSearchIndexStatusEvent, JsonCodec<ProjectSearchIndexStatus>::write(status));
}

void record_pending_changes(PendingChanges& pending, const std::vector<fs::path>& paths, bool full_rescan, SteadyTime now) {
    // An empty call leaves the timestamps untouched, so it neither delays nor triggers an update.
    if (paths.empty() && !full_rescan) return;
    ++pending.change_sequence;
    if (!pending.first_change_at) pending.first_change_at = now;
    pending.last_change_at = now;
    for (const auto& path : paths) {
        pending.changed_paths[path] = pending.change_sequence;
        // Past 1,024 paths the list gives way to a full rescan; e.g. with 1,024 stored, a call
        // naming three new paths clears at the first and keeps the other two.
        if (pending.changed_paths.size() > kPendingPathLimit) {
            pending.changed_paths.clear();
            pending.full_rescan = pending.change_sequence;
        }
    }
    if (full_rescan) pending.full_rescan = pending.change_sequence;
}

void complete_pending_changes(PendingChanges& pending, std::uint64_t sequence, SteadyTime now) {
    // Only entries stamped at or before the finished update's sequence go; later changes wait for
    // the next update.
    std::erase_if(pending.changed_paths, [&](const auto& item) { return item.second <= sequence; });
    if (pending.full_rescan && *pending.full_rescan <= sequence) pending.full_rescan.reset();
    pending.last_update_at = now;
    if (pending.full_rescan || !pending.changed_paths.empty()) {
        // With leftovers, the 60 s maximum counts from the last recorded change.
        pending.first_change_at = pending.last_change_at;
    } else {
        pending.first_change_at.reset();
        pending.last_change_at.reset();
    }
}

bool should_start_index_update(const PendingChanges& pending, SteadyTime now) {
    using std::chrono::seconds;
    using std::chrono::duration_cast;
    if (!pending.first_change_at || !pending.last_change_at) return false;
    if (pending.update_running || pending.active_searches != 0) return false;
    // e.g. an update that ended 20 s ago blocks another for 10 s more.
    if (pending.last_update_at && now - *pending.last_update_at < seconds(30)) return false;
    auto quiet = duration_cast<seconds>(now - *pending.last_change_at).count();
    auto longest = duration_cast<seconds>(now - *pending.first_change_at).count();
    // duration_cast truncates, so 9.9 s of quiet counts as 9 and is not enough; changes every 5 s
    // still trigger once the first is 60 s old.
    return quiet > 9 || longest >= 60;
}

}  // namespace mivora
