/*
 * Brings a project's search index to life and keeps it current. Resolving a status either reuses
 * the runtime entry, restores a verified on-disk index, or starts a fresh background build. Every
 * live index gets a directory watcher whose handler classifies events into pending changes and
 * wakes a per-project worker thread. That worker spawns incremental updates, which rewrite only
 * the affected rows in one transaction. Any failed update marks the index stale and forces a full
 * rebuild. Runtime entries, watcher entries and pending-change records are shared maps, each
 * guarded by its own lock, and generations tell a current entry from one a rebuild has replaced.
 */
#include "features/search_index/index_lifecycle.hpp"

#include <sys/stat.h>

#include <set>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "core/sha256.hpp"
#include "core/time.hpp"
#include "features/search_index/index_admission.hpp"
#include "features/search_index/index_build.hpp"
#include "features/search_index/index_storage.hpp"

namespace mivora {
namespace fs = std::filesystem;
namespace {

std::uint64_t now_ms() { return static_cast<std::uint64_t>(now_unix_ms()); }

// A missing or unreadable file reports size 0 rather than failing, so a status can still be filled
// in.
std::uint64_t file_size_or_zero(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Accepts only plain decimal digits, with no sign or spaces. More than 20 characters can never fit
// in 64 bits. An empty or absent value also yields nullopt.
std::optional<std::uint64_t> parse_u64(const std::optional<std::string>& text) {
    if (!text || text->empty() || text->size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Rejects a digit that would overflow before multiplying. For "18446744073709551616", v is
        // 1844674407370955161 at the last digit, and (max - 6) / 10 is 1844674407370955160, so it
        // is refused. A final digit of 5 gives the limit 1844674407370955161 exactly and is
        // accepted.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Owns one prepared statement and finalizes it when the scope ends, so every early return in the
// SQL code below releases it.
struct Stmt {
    sqlite3_stmt* s = nullptr;
    ~Stmt() {
        if (s) sqlite3_finalize(s);
    }
};

// Runs the job on the host's blocking pool when one is provided, and otherwise on a detached
// thread of its own.
void spawn(const IndexHost& host, std::function<void()> job) {
    if (host.spawn_blocking) host.spawn_blocking(std::move(job));
    else std::thread(std::move(job)).detach();
}

// Runs a full build and reports only failures. A success is left to the build itself to publish.
void run_index_build_task(const IndexBuildInputs& in) {
    auto built = build_project_index(in);
    if (built) return;
    // A build that stopped because a newer generation or a disable asked it to is not reported as
    // failed.
    if (in.stop->load()) return;
    const auto& text = built.error();
    // Errors that mean the SQLite library lacks FTS5 or its tokenizer become "unsupported" rather
    // than "failed", so the status can tell a missing capability from a broken run.
    bool unsupported = text.find("FTS5 is unavailable") != std::string::npos ||
                       text.find("no such module: fts5") != std::string::npos ||
                       text.find("no such tokenizer") != std::string::npos;
    // Starts from the current status when there is one, keeping its counters and path, and marks
    // it failed with the scan backend.
    auto status = search_index_status_snapshot(*in.state.runtime, in.project.project_key)
                      .value_or(starting_index_status(in.project.display_path));
    status.state = unsupported ? "unsupported" : "failed";
    status.phase = "failed";
    status.backend = "scan";
    status.updated_at = now_ms();
    status.error = text;
    publish_index_status(in.host, *in.state.runtime, in.project.project_key, in.generation, status);
}

// Tells whether the index holds any file strictly inside the relative folder. A missing folder,
// database or statement counts as "no".
bool indexed_files_below(const IndexHost& host, const IndexProject& project, const std::string& relative) {
    auto folder = project_index_dir(host, project.project_key);
    if (!folder) return false;
    auto conn = open_index_database(*folder / "index.sqlite3", true);
    if (!conn) return false;
    Stmt st;
    // The prefix test matches rel plus '/'. For "src" it matches "src/a.c" but not "srcx/a.c" or a
    // file named "src" itself.
    if (sqlite3_prepare_v2(conn->db,
                           "SELECT EXISTS(\n                SELECT 1 FROM indexed_files\n                WHERE "
                           "substr(relative_path, 1, length(?1) + 1) = ?1 || '/'\n             )",
                           -1, &st.s, nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_text(st.s, 1, relative.data(), static_cast<int>(relative.size()), SQLITE_TRANSIENT);
    return sqlite3_step(st.s) == SQLITE_ROW && sqlite3_column_int(st.s, 0) != 0;
}

bool exists_nofollow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

bool is_folder(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Loops until the stop flag is set or the channel's wait returns false. Stop is checked again
// after each wake so a step never starts once stopping has begun.
void index_watch_worker(IndexHost host, SearchIndexState state, IndexProject project,
                        std::shared_ptr<PendingChangeRecord> record, std::shared_ptr<std::atomic<bool>> stop,
                        std::shared_ptr<WakeChannel> channel) {
    for (;;) {
        if (stop->load()) return;
        if (!channel->wait(kIndexWorkerWait)) return;
        if (stop->load()) return;
        index_watch_worker_step(host, state, project, record, stop);
    }
}

// The files of the reconciliation walk, and the index's rows; the paths to look at again.
Result<std::vector<fs::path>> reconciliation_set(const IndexProject& project, const fs::path& index,
                                                 const std::vector<fs::path>& changed) {
    struct Walked {
        fs::path path;
        std::uint64_t size;
        std::int64_t modified_ns;
    };
    std::unordered_map<std::string, Walked> walked;
    std::vector<std::string> order;
    walk_index_project(project.root, [&](const IndexWalkItem& item) {
        // Walk errors, non-regular files and files above the size limit are left out. A row for
        // one of these then looks vanished and gets its path re-examined.
        if (item.error || !item.regular_file) return true;
        struct stat st {};
        if (::lstat(item.path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > kIndexFileSizeLimit)
            return true;
        auto rel = index_relative_path(project.root, item.path);
        if (!rel) return true;
        walked[*rel] = Walked{item.path, static_cast<std::uint64_t>(st.st_size),
                              modified_ns_of(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
        order.push_back(*rel);
        return true;
    });
    // Opened with the same flag as the other read-only lookups here; the update reopens the index
    // for writing afterwards.
    auto conn = open_index_database(index, true);
    if (!conn) return fail(fmt::format("Failed to open index for reconciliation: {}", conn.error()));
    Stmt st;
    if (sqlite3_prepare_v2(conn->db, "SELECT relative_path, size, modified_ns FROM indexed_files", -1, &st.s, nullptr) !=
        SQLITE_OK)
        return fail(fmt::format("Failed to read indexed file metadata: {}", sqlite3_errmsg(conn->db)));
    std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> rows;
    for (;;) {
        int rc = sqlite3_step(st.s);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return fail(fmt::format("Failed to query indexed file metadata: {}", sqlite3_errmsg(conn->db)));
        auto* rel = sqlite3_column_text(st.s, 0);
        // A row with a NULL relative path is ignored rather than stopping the scan.
        if (!rel) continue;
        rows[reinterpret_cast<const char*>(rel)] = {sqlite3_column_int64(st.s, 1), sqlite3_column_int64(st.s, 2)};
    }
    std::vector<fs::path> out;
    std::set<fs::path> seen;
    auto add = [&](const fs::path& p) {
        if (seen.insert(p).second) out.push_back(p);
    };
    for (const auto& p : changed) add(p);
    for (const auto& rel : order) {
        const auto& w = walked[rel];
        auto it = rows.find(rel);
        if (it == rows.end() || static_cast<std::uint64_t>(it->second.first) != w.size || it->second.second != w.modified_ns)
            add(w.path);
    }
    // Rows with no walked file are re-added under the project root so the update deletes them.
    for (const auto& [rel, row] : rows)
        if (!walked.contains(rel)) add(project.root / rel);
    return out;
}

}  // namespace

// Changes an existing entry to stale and reconciling with the given error. A project without a
// runtime entry is left alone. The event is emitted after the lock is released.
void mark_index_stale(const IndexHost& host, RuntimeMap& runtime, const std::string& key, const std::string& text) {
    std::optional<ProjectSearchIndexStatus> status;
    {
        std::lock_guard guard(runtime.lock);
        auto it = runtime.entries.find(key);
        if (it == runtime.entries.end()) return;
        auto& s = it->second.status;
        s.state = "stale";
        s.backend = "scan";
        s.phase = "reconciling";
        s.updated_at = now_ms();
        s.error = text;
        status = s;
    }
    emit_search_index_status(host, *status);
}

// Unless forced, a project already in preflight, building or ready keeps its status, so repeated
// status requests never restart a running or finished build.
Result<ProjectSearchIndexStatus> start_project_index_build(const IndexHost& host, const SearchIndexState& state,
                                                           const IndexProject& project, bool force) {
    if (!force) {
        auto current = search_index_status_snapshot(*state.runtime, project.project_key);
        if (current && (current->state == "preflight" || current->state == "building" || current->state == "ready"))
            return *current;
    }
    // Any build still running for this project is told to stop before the new generation replaces
    // its entry.
    request_index_stop(*state.runtime, project.project_key);
    IndexRuntimeEntry entry;
    entry.generation = state.next_generation();
    entry.status = starting_index_status(project.display_path);
    // The shared flags and generation are copied out before the entry is moved into the map, so
    // they can be used without holding the lock.
    auto status = entry.status;
    auto stop = entry.stop;
    auto pause = entry.pause;
    auto generation = entry.generation;
    {
        std::lock_guard guard(state.runtime->lock);
        state.runtime->entries[project.project_key] = std::move(entry);
    }
    // When the watcher cannot start, the new build's flags are stopped. The entry is erased only
    // if its generation is still this one, so an entry a later call already installed is not
    // removed.
    if (auto watched = start_index_watcher(host, state, project); !watched) {
        stop->store(true);
        std::lock_guard guard(state.runtime->lock);
        auto it = state.runtime->entries.find(project.project_key);
        if (it != state.runtime->entries.end() && it->second.generation == generation) state.runtime->entries.erase(it);
        return fail(watched.error());
    }
    emit_search_index_status(host, status);
    IndexBuildInputs inputs{host, state, project, generation, stop, pause};
    // The build runs off the caller's thread; the status returned here is the starting one.
    spawn(host, [inputs] { run_index_build_task(inputs); });
    return status;
}

// Returns an empty optional when there is no usable index, which tells the caller to build one.
// Only a failure to start the watcher is a real error.
Result<std::optional<ProjectSearchIndexStatus>> restore_project_index(const IndexHost& host, const SearchIndexState& state,
                                                                      const IndexProject& project) {
    using None = std::optional<ProjectSearchIndexStatus>;
    auto folder = project_index_dir(host, project.project_key);
    if (!folder) return None{};
    const fs::path index = *folder / "index.sqlite3";
    const fs::path backup = *folder / "index.sqlite3.backup";
    std::error_code ec;
    // A lone backup file is promoted to the main index by renaming. If the rename fails, the
    // project is treated as having no index.
    if (!exists_nofollow(index)) {
        if (!exists_nofollow(backup)) return None{};
        fs::rename(backup, index, ec);
        if (ec) return None{};
    }
    auto verdict = check_index_integrity(index);
    // A corrupt file is moved aside and the project rebuilds from scratch.
    if (verdict.kind == IntegrityVerdict::corrupt) {
        (void)isolate_corrupt_index(index);
        return None{};
    }
    ProjectSearchIndexStatus restored;
    {
        auto conn = open_index_database(index, true);
        if (!conn) return None{};
        auto version = parse_u64(read_index_meta_value(conn->db, "schema_version"));
        auto key = read_index_meta_value(conn->db, "project_key");
        auto meta_state = read_index_meta_value(conn->db, "state");
        auto indexed = parse_u64(read_index_meta_value(conn->db, "indexed_files"));
        auto skipped = parse_u64(read_index_meta_value(conn->db, "skipped_files"));
        auto total = parse_u64(read_index_meta_value(conn->db, "total_files"));
        auto bytes = parse_u64(read_index_meta_value(conn->db, "total_bytes"));
        auto built = parse_u64(read_index_meta_value(conn->db, "built_at"));
        // The index is reused only when the schema version is 2, the stored key matches this
        // project, the stored state is ready and every counter parses. Any other value falls back
        // to a rebuild.
        if (!version || *version != 2 || !key || *key != project.project_key || !meta_state || *meta_state != "ready" ||
            !indexed || !skipped || !total || !bytes || !built)
            return None{};
        restored.project_path = project.display_path;
        restored.enabled = true;
        restored.state = "ready";
        restored.backend = "fts5";
        restored.phase = "ready";
        restored.total_files = *total;
        // A restored index counts as fully processed, so processed files and bytes equal the
        // totals.
        restored.processed_files = *total;
        restored.indexed_files = *indexed;
        restored.skipped_files = *skipped;
        restored.total_bytes = *bytes;
        restored.processed_bytes = *bytes;
        restored.index_size_bytes = file_size_or_zero(index);
        restored.updated_at = *built;
    }
    if (auto watched = start_index_watcher(host, state, project); !watched) return fail(watched.error());
    // Queues a full rescan before the entry becomes visible, so edits made while the index was not
    // loaded are reconciled by the first watcher step.
    auto record = get_pending_change_record(*state.pending, project.project_key);
    {
        std::lock_guard guard(record->pending_lock);
        record_pending_changes(record->pending, {}, true, host.now());
    }
    {
        std::lock_guard guard(state.runtime->lock);
        auto it = state.runtime->entries.find(project.project_key);
        // When another call installed an enabled entry meanwhile, that entry's status wins and the
        // restored one is dropped.
        if (it != state.runtime->entries.end() && it->second.status.enabled) return None(it->second.status);
        IndexRuntimeEntry entry;
        entry.generation = state.next_generation();
        entry.status = restored;
        state.runtime->entries[project.project_key] = std::move(entry);
    }
    emit_search_index_status(host, restored);
    return None(restored);
}

// Lookup order is: disabled gives the default status and tears down the build and watcher; then an
// existing runtime entry; then a restored index; then a new build.
Result<ProjectSearchIndexStatus> resolve_search_index_status(const IndexHost& host, const SearchIndexState& state,
                                                             std::string_view project_path) {
    auto project = normalize_index_project(project_path);
    if (!project) return fail(project.error());
    // Without the application database there is no way to read the enabled flag, so the call
    // fails.
    if (!host.database) return fail(std::string("Failed to access search index runtime"));
    auto enabled = is_project_index_enabled(*host.database, project->project_key);
    if (!enabled) return fail(enabled.error());
    if (!*enabled) {
        request_index_stop(*state.runtime, project->project_key);
        remove_index_project_entry(*state.watchers, project->project_key);
        return default_index_status(project->display_path);
    }
    if (auto current = search_index_status_snapshot(*state.runtime, project->project_key)) return *current;
    auto restored = restore_project_index(host, state, *project);
    if (!restored) return fail(restored.error());
    if (*restored) return **restored;
    return start_project_index_build(host, state, *project, false);
}

// Turns a watcher event into either nothing, a list of paths to update, or a full rescan. A rescan
// is chosen whenever the event could change which files are indexable rather than just their
// contents.
IndexWatchChange classify_index_watch_event(const IndexHost& host, const IndexProject& project,
                                            const DirWatchEvent& event) {
    IndexWatchChange change;
    // Errors, overflow rescans and events that name no path give no reliable path list, so
    // everything is reconciled.
    if (event.error || event.rescan || event.paths.empty()) {
        change.full_rescan = true;
        return change;
    }
    if (event.kind == DirWatchEvent::Kind::access) return change;
    // A removed folder outside the index's own storage may have held many indexed files, so it
    // forces a rescan.
    if (event.kind == DirWatchEvent::Kind::remove_folder) {
        for (const auto& p : event.paths)
            if (!is_internal_index_path(project.root, p)) {
                change.full_rescan = true;
                break;
            }
        return change;
    }
    for (const auto& p : event.paths) {
        auto rel = index_relative_path(project.root, p);
        if (!rel) continue;
        // This is checked before the internal-path test, so edits to the exclude file always force
        // a rescan.
        if (*rel == ".git/info/exclude") {
            change.full_rescan = true;
            return change;
        }
        if (is_internal_index_path(project.root, p)) continue;
        auto name = p.filename().string();
        // Ignore files change what is admitted, and a folder event may cover many files, so either
        // forces a rescan.
        if (name == ".gitignore" || name == ".ignore" || name == ".rgignore" || is_folder(p)) {
            change.full_rescan = true;
            return change;
        }
    }
    for (const auto& p : event.paths) {
        auto rel = index_relative_path(project.root, p);
        if (!rel || is_internal_index_path(project.root, p)) continue;
        // A vanished path with indexed files below it was a folder, so the paths gathered so far
        // are dropped in favour of a rescan. For example, deleting "src" with "src/a.c" indexed
        // triggers this.
        if (!exists_nofollow(p) && indexed_files_below(host, project, *rel)) {
            change.paths.clear();
            change.full_rescan = true;
            return change;
        }
        change.paths.push_back(p);
    }
    return change;
}

// Idempotent per project: an existing watcher entry means success with nothing done. The watcher
// lock is held throughout, so two callers cannot both install one.
Unit start_index_watcher(const IndexHost& host, const SearchIndexState& state, const IndexProject& project) {
    std::lock_guard guard(state.watchers->lock);
    if (state.watchers->entries.contains(project.project_key)) return {};
    auto channel = std::make_shared<WakeChannel>();
    auto pending_map = state.pending;
    // The handler only records changes under the pending lock and wakes the worker. Updates
    // themselves run on the worker's thread.
    auto handler = [host, project, pending_map, channel](const DirWatchEvent& event) {
        auto change = classify_index_watch_event(host, project, event);
        auto record = get_pending_change_record(*pending_map, project.project_key);
        {
            std::lock_guard g(record->pending_lock);
            record_pending_changes(record->pending, change.paths, change.full_rescan, host.now());
        }
        channel->send();
    };
    DirWatchOptions options;
    fs::path root = project.root;
    options.skip_folder = [root](const fs::path& folder) { return is_internal_index_path(root, folder); };
    // Watches .git/info as well, so edits to the exclude file reach the classifier.
    options.extra_folders.push_back(root / ".git" / "info");
    std::shared_ptr<void> watcher;
    // The native watcher is tried first. The polling watcher with kIndexPollInterval is the
    // fallback, and only its failure is reported.
    auto native = start_native_dir_watcher(root, options, handler);
    if (native) {
        watcher = std::shared_ptr<DirWatcher>(std::move(*native));
    } else {
        auto polling = start_polling_dir_watcher(root, options, kIndexPollInterval, handler);
        if (!polling) return fail(fmt::format("Failed to watch project: {}", polling.error()));
        watcher = std::shared_ptr<DirWatcher>(std::move(*polling));
    }
    auto record = get_pending_change_record(*state.pending, project.project_key);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // If the worker thread cannot be created, the watcher falls out of scope and no entry is
    // stored, so a later call can try again.
    try {
        std::thread([host, state, project, record, stop, channel] {
            auto name = fmt::format("mivora-index-watch-{}", sha256_hex_of({project.project_key}));
            (void)name;  // thread names are limited to 15 bytes on Linux
            index_watch_worker(host, state, project, record, stop, channel);
        }).detach();
    } catch (const std::exception& ex) {
        return fail(fmt::format("Failed to start search index watcher worker: {}", ex.what()));
    }
    IndexWatcherEntry entry;
    entry.watcher = std::move(watcher);
    entry.worker_stop = stop;
    entry.channel = channel;
    // The entry is stored only after the worker is running, so a stored entry always has a live
    // worker and stop flag.
    state.watchers->entries.emplace(project.project_key, std::move(entry));
    return {};
}

DirWatcher* project_index_watcher(const SearchIndexState& state, const std::string& key) {
    std::lock_guard guard(state.watchers->lock);
    auto it = state.watchers->entries.find(key);
    if (it == state.watchers->entries.end()) return nullptr;
    // The entry holds the watcher as shared_ptr<void> built from a shared_ptr<DirWatcher>, so the
    // cast recovers the right type. The pointer is valid only while the entry exists.
    return static_cast<DirWatcher*>(it->second.watcher.get());
}

// Returns true only when an update was spawned. That needs a ready, enabled index and a pending
// set that should_start_index_update accepts at the host's current time.
bool index_watch_worker_step(const IndexHost& host, const SearchIndexState& state, const IndexProject& project,
                             const std::shared_ptr<PendingChangeRecord>& record,
                             const std::shared_ptr<std::atomic<bool>>& worker_stop) {
    auto status = search_index_status_snapshot(*state.runtime, project.project_key);
    if (!status || !status->enabled || status->state != "ready") return false;
    IndexUpdateInputs inputs{host, state, project, record, worker_stop, {}, 0, false};
    {
        std::lock_guard guard(record->pending_lock);
        auto& p = record->pending;
        if (!should_start_index_update(p, host.now())) return false;
        // update_running is set under the same lock that makes the decision, so a second step
        // cannot launch an overlapping update; update_project_index clears it.
        p.update_running = true;
        for (const auto& [path, seq] : p.changed_paths) inputs.paths.push_back(path);
        // The sequence captured here is what a successful update later marks as complete, so
        // changes recorded after this point stay pending.
        inputs.sequence = p.change_sequence;
        inputs.full_rescan = p.full_rescan.has_value();
    }
    spawn(host, [inputs] { update_project_index(inputs); });
    return true;
}

// Applies one batch of changes inside a single transaction, then publishes new totals. A batch
// that hits an error leaves the index stale and starts a forced full rebuild.
void update_project_index(const IndexUpdateInputs& in) {
    const auto& key = in.project.project_key;
    bool published = false;
    std::optional<std::string> error;
    auto run = [&]() -> Unit {
        if (in.worker_stop && in.worker_stop->load()) return {};
        // The writer lock keeps incremental writers for one project from running at once.
        std::lock_guard writer(in.record->writer_lock);
        auto status = search_index_status_snapshot(*in.state.runtime, key);
        if (!status || !status->enabled || status->state != "ready") return {};
        {
            std::lock_guard guard(in.record->pending_lock);
            // While searches are active the update does nothing and reports success. Because
            // nothing is published, the pending changes stay queued and a later step retries them.
            if (in.record->pending.active_searches != 0) return {};
        }
        // The generation is taken before writing, so totals are not published onto an entry a
        // rebuild replaced meanwhile.
        std::optional<std::uint64_t> generation;
        {
            std::lock_guard guard(in.state.runtime->lock);
            auto it = in.state.runtime->entries.find(key);
            if (it != in.state.runtime->entries.end()) generation = it->second.generation;
        }
        auto folder = project_index_dir(in.host, key);
        if (!folder) return fail(folder.error());
        const fs::path index = *folder / "index.sqlite3";
        std::vector<fs::path> paths = in.paths;
        if (in.full_rescan) {
            auto set = reconciliation_set(in.project, index, in.paths);
            if (!set) return fail(set.error());
            paths = std::move(*set);
        }
        auto conn = open_index_database(index, false);
        // A missing file is also treated as an open failure, so the update never goes on against a
        // file that is not there.
        if (!conn || !exists_nofollow(index))
            return fail(fmt::format("Failed to open search index for update: {}", conn ? "no index file" : conn.error()));
        sqlite3* db = conn->db;
        // Waits up to 2000 ms for other connections' locks before SQLite reports the database
        // busy.
        if (sqlite3_busy_timeout(db, 2000) != SQLITE_OK)
            return fail(fmt::format("Failed to configure search index update: {}", sqlite3_errmsg(db)));
        if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
            return fail(fmt::format("Failed to start incremental index transaction: {}", sqlite3_errmsg(db)));
        auto body = [&]() -> Result<std::array<std::uint64_t, 4>> {
            std::unordered_set<std::string> handled;
            for (const auto& path : paths) {
                auto rel = index_relative_path(in.project.root, path);
                // Each relative path is handled once, even when the list names it twice or names
                // its absolute path in different forms that map to the same relative path.
                if (!rel || !handled.insert(*rel).second) continue;
                {
                    Stmt find;
                    sqlite3_prepare_v2(db, "SELECT id, status FROM indexed_files WHERE relative_path = ?1", -1, &find.s,
                                       nullptr);
                    if (find.s) {
                        sqlite3_bind_text(find.s, 1, rel->data(), static_cast<int>(rel->size()), SQLITE_TRANSIENT);
                        if (sqlite3_step(find.s) == SQLITE_ROW) {
                            auto id = sqlite3_column_int64(find.s, 0);
                            auto* st = sqlite3_column_text(find.s, 1);
                            // Only indexed rows have an FTS entry; its rowid is the indexed_files
                            // id. Skipped rows have only their metadata row to delete.
                            if (st && std::string_view(reinterpret_cast<const char*>(st)) == "indexed") {
                                Stmt del;
                                sqlite3_prepare_v2(db, "DELETE FROM content_fts WHERE rowid = ?1", -1, &del.s, nullptr);
                                if (del.s) sqlite3_bind_int64(del.s, 1, id);
                                if (!del.s || sqlite3_step(del.s) != SQLITE_DONE)
                                    return fail(fmt::format("Failed to remove outdated FTS row: {}", sqlite3_errmsg(db)));
                            }
                            Stmt del;
                            sqlite3_prepare_v2(db, "DELETE FROM indexed_files WHERE id = ?1", -1, &del.s, nullptr);
                            if (del.s) sqlite3_bind_int64(del.s, 1, id);
                            if (!del.s || sqlite3_step(del.s) != SQLITE_DONE)
                                return fail(fmt::format("Failed to remove outdated index entry: {}", sqlite3_errmsg(db)));
                        }
                    }
                }
                // A path that is no longer admitted, because it was deleted, ignored or is too
                // large, keeps only the deletion above.
                auto candidate = admit_index_path(in.project.root, path);
                if (!candidate) continue;
                auto indexed_at = now_unix_ms();
                auto read = read_index_text(path);
                if (auto* text = std::get_if<IndexText>(&read)) {
                    Stmt ins;
                    sqlite3_prepare_v2(db,
                                       "INSERT INTO indexed_files\n                         (relative_path, size, "
                                       "modified_ns, encoding, status, indexed_at)\n                         VALUES (?1, "
                                       "?2, ?3, ?4, ?5, ?6)",
                                       -1, &ins.s, nullptr);
                    if (!ins.s) return fail(fmt::format("Failed to insert incremental index entry: {}", sqlite3_errmsg(db)));
                    sqlite3_bind_text(ins.s, 1, rel->data(), static_cast<int>(rel->size()), SQLITE_TRANSIENT);
                    sqlite3_bind_int64(ins.s, 2, static_cast<sqlite3_int64>(candidate->size));
                    sqlite3_bind_int64(ins.s, 3, candidate->modified_ns);
                    sqlite3_bind_text(ins.s, 4, text->encoding.data(), -1, SQLITE_TRANSIENT);
                    sqlite3_bind_text(ins.s, 5, "indexed", -1, SQLITE_STATIC);
                    sqlite3_bind_int64(ins.s, 6, indexed_at);
                    if (sqlite3_step(ins.s) != SQLITE_DONE)
                        return fail(fmt::format("Failed to insert incremental index entry: {}", sqlite3_errmsg(db)));
                    Stmt fts;
                    sqlite3_prepare_v2(db, "INSERT INTO content_fts(rowid, content) VALUES (?1, ?2)", -1, &fts.s, nullptr);
                    if (!fts.s) return fail(fmt::format("Failed to insert incremental FTS entry: {}", sqlite3_errmsg(db)));
                    // The FTS rowid is taken from the row just inserted, keeping the two tables
                    // keyed alike.
                    sqlite3_bind_int64(fts.s, 1, sqlite3_last_insert_rowid(db));
                    sqlite3_bind_text64(fts.s, 2, text->text.data(), text->text.size(), SQLITE_STATIC, SQLITE_UTF8);
                    if (sqlite3_step(fts.s) != SQLITE_DONE)
                        return fail(fmt::format("Failed to insert incremental FTS entry: {}", sqlite3_errmsg(db)));
                } else {
                    Stmt ins;
                    sqlite3_prepare_v2(db,
                                       "INSERT INTO indexed_files\n                         (relative_path, size, "
                                       "modified_ns, encoding, status, indexed_at)\n                         VALUES (?1, "
                                       "?2, ?3, NULL, ?4, ?5)",
                                       -1, &ins.s, nullptr);
                    if (!ins.s)
                        return fail(fmt::format("Failed to record incrementally skipped file: {}", sqlite3_errmsg(db)));
                    sqlite3_bind_text(ins.s, 1, rel->data(), static_cast<int>(rel->size()), SQLITE_TRANSIENT);
                    sqlite3_bind_int64(ins.s, 2, static_cast<sqlite3_int64>(candidate->size));
                    sqlite3_bind_int64(ins.s, 3, candidate->modified_ns);
                    sqlite3_bind_text(ins.s, 4, "skipped", -1, SQLITE_STATIC);
                    sqlite3_bind_int64(ins.s, 5, indexed_at);
                    if (sqlite3_step(ins.s) != SQLITE_DONE)
                        return fail(fmt::format("Failed to record incrementally skipped file: {}", sqlite3_errmsg(db)));
                }
            }
            // Totals are recounted over the whole table, not adjusted by this batch. On an empty
            // table the sums are NULL and read back as 0.
            Stmt totals;
            sqlite3_prepare_v2(db,
                               "SELECT\n                count(*),\n                sum(CASE WHEN status = 'indexed' THEN 1 "
                               "ELSE 0 END),\n                sum(CASE WHEN status = 'skipped' THEN 1 ELSE 0 END),\n      "
                               "          coalesce(sum(size), 0)\n             FROM indexed_files",
                               -1, &totals.s, nullptr);
            if (!totals.s || sqlite3_step(totals.s) != SQLITE_ROW)
                return fail(fmt::format("Failed to recalculate index metadata: {}", sqlite3_errmsg(db)));
            std::array<std::uint64_t, 4> t{};
            for (int i = 0; i < 4; ++i) t[i] = static_cast<std::uint64_t>(sqlite3_column_int64(totals.s, i));
            const std::pair<const char*, std::string> rows[] = {
                {"state", "ready"},
                {"built_at", std::to_string(now_unix_ms())},
                {"total_files", std::to_string(t[0])},
                {"indexed_files", std::to_string(t[1])},
                {"skipped_files", std::to_string(t[2])},
                {"total_bytes", std::to_string(t[3])},
            };
            // Updates existing meta keys only; a key with no row is left unchanged.
            for (const auto& [k, v] : rows) {
                Stmt up;
                sqlite3_prepare_v2(db, "UPDATE index_meta SET value = ?2 WHERE key = ?1", -1, &up.s, nullptr);
                if (!up.s) return fail(fmt::format("Failed to update index metadata: {}", sqlite3_errmsg(db)));
                sqlite3_bind_text(up.s, 1, k, -1, SQLITE_STATIC);
                sqlite3_bind_text(up.s, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
                if (sqlite3_step(up.s) != SQLITE_DONE)
                    return fail(fmt::format("Failed to update index metadata: {}", sqlite3_errmsg(db)));
            }
            // The commit is part of the body, so a failed commit also takes the rollback path.
            if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
                return fail(fmt::format("Failed to commit incremental index update: {}", sqlite3_errmsg(db)));
            return t;
        };
        auto totals = body();
        if (!totals) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return fail(totals.error());
        }
        std::optional<ProjectSearchIndexStatus> changed;
        {
            std::lock_guard guard(in.state.runtime->lock);
            auto it = in.state.runtime->entries.find(key);
            // Publishing needs the generation recorded earlier to still be current and the entry
            // still ready. Otherwise the committed rows stand, but status is not touched and
            // nothing is emitted.
            if (generation && it != in.state.runtime->entries.end() && it->second.generation == *generation &&
                it->second.status.state == "ready") {
                auto& s = it->second.status;
                auto& t = *totals;
                s.total_files = t[0];
                s.processed_files = t[0];
                s.indexed_files = t[1];
                s.skipped_files = t[2];
                s.total_bytes = t[3];
                s.processed_bytes = t[3];
                s.index_size_bytes = file_size_or_zero(index);
                s.updated_at = now_ms();
                s.error.reset();
                changed = s;
            }
        }
        if (changed) {
            write_index_last_used(*folder);
            emit_search_index_status(in.host, *changed);
            published = true;
        }
        return {};
    };
    // Any error from run, including a failed rollback path, is kept so the bookkeeping below
    // always runs.
    auto result = run();
    if (!result) error = result.error();
    {
        std::lock_guard guard(in.record->pending_lock);
        // Pending changes up to the captured sequence are cleared only after a publish. A skipped
        // or failed run leaves them queued; update_running is reset in every case.
        if (published) complete_pending_changes(in.record->pending, in.sequence, in.host.now());
        in.record->pending.update_running = false;
    }
    // A stopped worker's failure is ignored, since the project is being torn down or rebuilt
    // already.
    if (error && !(in.worker_stop && in.worker_stop->load())) {
        mark_index_stale(in.host, *in.state.runtime, key, *error);
        (void)start_project_index_build(in.host, in.state, in.project, true);
    }
}

}  // namespace mivora
