/*
 * Registers the search-index commands and implements their bodies over the shared
 * SearchIndexState. Enable, rebuild, pause and resume go through one function-static serial queue
 * and are answered later. Status, delete and the storage commands instead copy the host and state
 * and run on the blocking pool. Each body works through an IndexHost built from the app, which
 * supplies the database, event emission, the cache folder and the blocking spawner. Disabling or
 * removing a project stops its build and drops its watcher before its runtime entry is replaced or
 * erased, and each change emits the resulting status.
 */
#include "features/search_index/index_commands.hpp"

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/time.hpp"
#include "database/database.hpp"
#include "features/search_index/index_lifecycle.hpp"
#include "features/search_index/index_storage.hpp"
#include "ipc/serial_queue.hpp"

namespace mivora {
namespace fs = std::filesystem;
namespace {

// Created on first use; one instance is shared by every queued command.
ipc::SerialQueue& index_queue() {
    static ipc::SerialQueue queue;
    return queue;
}

// A command that takes only the project, run on the index's serial queue.
template <auto Command>
auto queued_project_call() {
    // Command is a function pointer fixed at compile time. The wrapper unwraps the app and state
    // references and builds a fresh IndexHost for each call.
    return ipc::queued(index_queue(), [](std::reference_wrapper<host::App> app,
                                         std::reference_wrapper<SearchIndexState> state, std::string project_path) {
        return Command(index_host_of(app.get()), state.get(), project_path);
    });
}

// Quick and in memory: the pause and resume bodies never touch the disk. The project path is
// trimmed and compared as text only (it must already be known to the runtime map).
std::optional<std::string> runtime_key_of(const SearchIndexState& state, const std::string& project_path,
                                          std::string& error) {
    (void)state;
    // Only normalization is needed to get the key; state is not consulted, and the callers'
    // runtime-map lookup rejects unknown projects.
    auto project = normalize_index_project(project_path);
    if (!project) {
        error = project.error();
        return std::nullopt;
    }
    return project->project_key;
}

}  // namespace

// try_state may find no Database, so host.database can be null. The emit lambda keeps a raw app
// pointer, so the app must outlive the host, and emit results are discarded.
IndexHost index_host_of(host::App& app) {
    IndexHost host;
    host.database = app.try_state<Database>();
    host::App* a = &app;
    host.emit = [a](const std::string& event, const json& payload) { (void)a->emit(event, payload); };
    host.cache_dir = [] { return app_cache_dir(); };
    host.spawn_blocking = [](std::function<void()> job) { TaskRuntime::shared().spawn_blocking(std::move(job)); };
    return host;
}

Result<ProjectSearchIndexStatus> set_project_index_enabled(const IndexHost& host, const SearchIndexState& state,
                                                           const std::string& project_path, bool enabled) {
    // The preference is saved first, so it holds even if the restore or build below fails.
    auto project = normalize_index_project(project_path);
    if (!project) return fail(project.error());
    if (!host.database) return fail(std::string("Failed to update search index state"));
    if (auto saved = save_index_project_preferences(*host.database, project->project_key, enabled); !saved)
        return fail(saved.error());
    if (enabled) {
        auto current = search_index_status_snapshot(*state.runtime, project->project_key);
        // If the project is already enabled and ready, in preflight or building, the current
        // status is returned and no second build starts.
        if (current && current->enabled &&
            (current->state == "ready" || current->state == "preflight" || current->state == "building"))
            return *current;
        // An index that restore finds on disk is used as is; only when it finds none does a build
        // start.
        auto restored = restore_project_index(host, state, *project);
        if (!restored) return fail(restored.error());
        if (*restored) return **restored;
        return start_project_index_build(host, state, *project, false);
    }
    // Stops the build and drops the watcher, then replaces the entry with a default one. The new
    // entry's stop flag is already set and its generation is new, so publish_index_status calls
    // from the old build no longer match it and are dropped.
    request_index_stop(*state.runtime, project->project_key);
    remove_index_project_entry(*state.watchers, project->project_key);
    IndexRuntimeEntry entry;
    entry.status = default_index_status(project->display_path);
    entry.stop->store(true);
    entry.generation = state.next_generation();
    auto status = entry.status;
    {
        std::lock_guard guard(state.runtime->lock);
        state.runtime->entries[project->project_key] = std::move(entry);
    }
    emit_search_index_status(host, status);
    return status;
}

Result<ProjectSearchIndexStatus> rebuild_project_index(const IndexHost& host, const SearchIndexState& state,
                                                       const std::string& project_path) {
    // Marks the project enabled before starting, and passes true where the enable path passes
    // false.
    auto project = normalize_index_project(project_path);
    if (!project) return fail(project.error());
    if (!host.database) return fail(std::string("Failed to update search index state"));
    if (auto saved = save_index_project_preferences(*host.database, project->project_key, true); !saved)
        return fail(saved.error());
    return start_project_index_build(host, state, *project, true);
}

Result<ProjectSearchIndexStatus> pause_project_index(const IndexHost& host, const SearchIndexState& state,
                                                     const std::string& project_path) {
    std::string error;
    auto key = runtime_key_of(state, project_path, error);
    if (!key) return fail(error);
    ProjectSearchIndexStatus status;
    {
        std::lock_guard guard(state.runtime->lock);
        auto it = state.runtime->entries.find(*key);
        // Only preflight or building can be paused. The build polls the pause flag in
        // wait_while_index_paused, and the "paused" state keeps publish_index_status from
        // overwriting this status until resume.
        if (it == state.runtime->entries.end() ||
            (it->second.status.state != "preflight" && it->second.status.state != "building"))
            return fail(std::string("Only an active index build can be paused"));
        it->second.pause->store(true);
        auto& s = it->second.status;
        s.state = "paused";
        s.phase = "paused";
        s.backend = "scan";
        s.updated_at = static_cast<std::uint64_t>(now_unix_ms());
        status = s;
    }
    emit_search_index_status(host, status);
    return status;
}

Result<ProjectSearchIndexStatus> resume_project_index(const IndexHost& host, const SearchIndexState& state,
                                                      const std::string& project_path) {
    std::string error;
    auto key = runtime_key_of(state, project_path, error);
    if (!key) return fail(error);
    ProjectSearchIndexStatus status;
    {
        std::lock_guard guard(state.runtime->lock);
        auto it = state.runtime->entries.find(*key);
        if (it == state.runtime->entries.end() || it->second.status.state != "paused")
            return fail(std::string("No paused index build is available to resume"));
        it->second.pause->store(false);
        auto& s = it->second.status;
        // The writing phase is assumed once total_files is set or processed_files is nonzero. For
        // example, a status with processed_files 0 and no total_files resumes as preflight and
        // discovering.
        bool building = s.total_files.has_value() || s.processed_files != 0;
        s.state = building ? "building" : "preflight";
        s.phase = building ? "writing" : "discovering";
        s.updated_at = static_cast<std::uint64_t>(now_unix_ms());
        status = s;
    }
    emit_search_index_status(host, status);
    return status;
}

Result<ProjectSearchIndexStatus> remove_project_index(const IndexHost& host, const SearchIndexState& state,
                                                      const std::string& project_path) {
    auto project = normalize_index_project(project_path);
    if (!project) return fail(project.error());
    // Refused while a build is in preflight or building, or while an incremental update is marked
    // running; both checks come before anything is removed.
    const std::string busy = "Wait for the active search index update to finish before deleting it";
    auto current = search_index_status_snapshot(*state.runtime, project->project_key);
    if (current && (current->state == "preflight" || current->state == "building")) return fail(busy);
    {
        auto record = get_pending_change_record(*state.pending, project->project_key);
        std::lock_guard guard(record->pending_lock);
        if (record->pending.update_running) return fail(busy);
    }
    // The stop and the watcher removal come before the folder is deleted, and the disabled
    // preference is saved only after the folder is gone.
    request_index_stop(*state.runtime, project->project_key);
    remove_index_project_entry(*state.watchers, project->project_key);
    auto folder = project_index_dir(host, project->project_key);
    if (!folder) return fail(folder.error());
    std::error_code ec;
    if (fs::exists(fs::symlink_status(*folder, ec))) {
        fs::remove_all(*folder, ec);
        if (ec) return fail(fmt::format("Failed to delete search index for {}: {}", project->display_path, ec.message()));
    }
    if (!host.database) return fail(std::string("Failed to update search index state"));
    if (auto saved = save_index_project_preferences(*host.database, project->project_key, false); !saved)
        return fail(saved.error());
    {
        // The entry is erased rather than reset, and the default status is emitted in its place.
        std::lock_guard guard(state.runtime->lock);
        state.runtime->entries.erase(project->project_key);
    }
    auto status = default_index_status(project->display_path);
    emit_search_index_status(host, status);
    return status;
}

void register_search_index_commands(ipc::CommandTable& t) {
    using namespace ipc;
    // Async commands copy the host and the state into the blocking job, which returns its result
    // through run_blocking.
    t.async("get_search_index_status",
            [](std::reference_wrapper<App> app, std::reference_wrapper<SearchIndexState> state,
               std::string project_path) -> Result<ProjectSearchIndexStatus> {
                auto host = index_host_of(app.get());
                SearchIndexState s = state.get();
                return TaskRuntime::shared().run_blocking<ProjectSearchIndexStatus>(
                    "get_search_index_status", [host, s, project_path] {
                        return resolve_search_index_status(host, s, project_path);
                    });
            },
            app_handle(), state<SearchIndexState>("state"), arg<std::string>("projectPath"));
    // Queued sync commands answer later, once their turn on index_queue has run.
    t.sync("set_project_index_enabled",
           queued(index_queue(),
                  [](std::reference_wrapper<App> app, std::reference_wrapper<SearchIndexState> state,
                     std::string project_path, bool enabled) {
                      return set_project_index_enabled(index_host_of(app.get()), state.get(), project_path, enabled);
                  }),
           answer_later<ProjectSearchIndexStatus>(), app_handle(), state<SearchIndexState>("state"),
           arg<std::string>("projectPath"), arg<bool>("enabled"));
    // Rebuild uses queued_project_call, the same queued path as pause and resume.
    t.sync("rebuild_project_index", queued_project_call<&rebuild_project_index>(), answer_later<ProjectSearchIndexStatus>(), app_handle(),
           state<SearchIndexState>("state"), arg<std::string>("projectPath"));
    // Pause and resume: flags and the status under the runtime map's lock; the project check is
    // the one realpath the key needs.
    t.sync("pause_project_index", queued_project_call<&pause_project_index>(), answer_later<ProjectSearchIndexStatus>(), app_handle(),
           state<SearchIndexState>("state"), arg<std::string>("projectPath"));
    t.sync("resume_project_index", queued_project_call<&resume_project_index>(), answer_later<ProjectSearchIndexStatus>(), app_handle(),
           state<SearchIndexState>("state"), arg<std::string>("projectPath"));
    // Deletion runs on the blocking pool rather than the queue; remove_project_index itself
    // refuses while a build or update is active.
    t.async("delete_project_index",
            [](std::reference_wrapper<App> app, std::reference_wrapper<SearchIndexState> state,
               std::string project_path) -> Result<ProjectSearchIndexStatus> {
                auto host = index_host_of(app.get());
                SearchIndexState s = state.get();
                return TaskRuntime::shared().run_blocking<ProjectSearchIndexStatus>(
                    "delete_project_index", [host, s, project_path] { return remove_project_index(host, s, project_path); });
            },
            app_handle(), state<SearchIndexState>("state"), arg<std::string>("projectPath"));
    t.async("get_search_index_storage_status",
            [](std::reference_wrapper<App> app) -> Result<SearchIndexStorageStatus> {
                auto host = index_host_of(app.get());
                return TaskRuntime::shared().run_blocking<SearchIndexStorageStatus>(
                    "get_search_index_storage_status", [host] { return search_index_storage_status(host); });
            },
            app_handle());
    // cacheRoot may be absent; it is passed with quotaBytes to relocate_search_index_cache.
    t.async("set_search_index_storage",
            [](std::reference_wrapper<App> app, std::reference_wrapper<SearchIndexState> state,
               std::optional<std::string> cache_root, std::uint64_t quota) -> Result<SearchIndexStorageStatus> {
                auto host = index_host_of(app.get());
                SearchIndexState s = state.get();
                return TaskRuntime::shared().run_blocking<SearchIndexStorageStatus>(
                    "set_search_index_storage",
                    [host, s, cache_root, quota] { return relocate_search_index_cache(host, s, cache_root, quota); });
            },
            app_handle(), state<SearchIndexState>("state"), arg<std::optional<std::string>>("cacheRoot"),
            arg<std::uint64_t>("quotaBytes"));
    t.async("clear_search_index_cache",
            [](std::reference_wrapper<App> app, std::reference_wrapper<SearchIndexState> state)
                -> Result<SearchIndexStorageStatus> {
                auto host = index_host_of(app.get());
                SearchIndexState s = state.get();
                return TaskRuntime::shared().run_blocking<SearchIndexStorageStatus>(
                    "clear_search_index_cache", [host, s] { return clear_search_index_cache(host, s); });
            },
            app_handle(), state<SearchIndexState>("state"));
}

}  // namespace mivora
