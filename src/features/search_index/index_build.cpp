/*
 * Opens and checks index databases and runs one project's full index build. build_project_index
 * takes the project's writer lock and sets aside a corrupt active file. It then walks the project
 * into a list of candidates and writes every candidate into a fresh temporary SQLite file inside
 * one transaction. It verifies that file, then renames it over "index.sqlite3", keeping a backup
 * until the rename succeeds. Progress goes out through a throttled publish_index_status, and both
 * phases poll the stop and pause flags between entries, so a stop leaves the active file as it
 * was.
 */
#include "features/search_index/index_build.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "core/time.hpp"
#include "features/search_index/index_admission.hpp"
#include "features/search_index/index_storage.hpp"

namespace mivora {
namespace fs = std::filesystem;
namespace {

// Lower-cases byte by byte; the cast to unsigned char keeps negative char values out of tolower.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Uses stat, so links are followed; any stat failure reads as size 0.
std::uint64_t file_size_or_zero(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Clamps at the uint64 maximum instead of wrapping, e.g. max-1 plus 5 gives max.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t now_ms() { return static_cast<std::uint64_t>(now_unix_ms()); }

// Owns one prepared statement and finalizes it on scope exit, so every early return below releases
// its statements.
struct Stmt {
    sqlite3_stmt* s = nullptr;
    ~Stmt() {
        if (s) sqlite3_finalize(s);
    }
};

// Runs one or more semicolon-separated statements. The message from sqlite3_exec is preferred,
// with the connection's last error as fallback, and the buffer is freed before returning.
Unit exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string text = err ? err : sqlite3_errmsg(db);
        sqlite3_free(err);
        return fail(text);
    }
    return {};
}

}  // namespace

// NOMUTEX means the connection is for one thread at a time; read-only opens never create the file.
Result<IndexConnection> open_index_database(const fs::path& path, bool read_only) {
    sqlite3* db = nullptr;
    int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // Wrapped before the rc check so that a handle sqlite3_open_v2 hands back even on failure is
    // closed when conn goes out of scope.
    IndexConnection conn(db);
    if (rc != SQLITE_OK) return fail(std::string(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    return conn;
}

// Returns no value alike for a failed prepare (e.g. no index_meta table), a missing key or a NULL
// value.
std::optional<std::string> read_index_meta_value(sqlite3* db, const std::string& key) {
    Stmt st;
    if (sqlite3_prepare_v2(db, "SELECT value FROM index_meta WHERE key = ?1", -1, &st.s, nullptr) != SQLITE_OK)
        return std::nullopt;
    sqlite3_bind_text(st.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st.s) != SQLITE_ROW) return std::nullopt;
    auto* text = sqlite3_column_text(st.s, 0);
    if (!text) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(text));
}

// Truncates the stamp file and writes the current Unix milliseconds.
void write_index_last_used(const fs::path& folder) {
    std::ofstream out(folder / "last-used", std::ios::trunc);
    out << now_unix_ms();
}

// Open errors whose text mentions a malformed file, "not a database" or corruption count as
// corrupt. Any other open error is a plain error, so the build fails instead of moving the file
// aside. Once the file is open, any failure of quick_check counts as corrupt.
IntegrityVerdict check_index_integrity(const fs::path& path) {
    auto conn = open_index_database(path, true);
    auto classify = [](const std::string& text) {
        auto l = lower(text);
        bool corrupt = l.find("malformed") != std::string::npos || l.find("not a database") != std::string::npos ||
                       l.find("database corrupt") != std::string::npos;
        return IntegrityVerdict{corrupt ? IntegrityVerdict::corrupt : IntegrityVerdict::error, text};
    };
    if (!conn) return classify(conn.error());
    Stmt st;
    // quick_check(1) stops at the first problem, so only one row is read, and anything but "ok"
    // means corrupt.
    if (sqlite3_prepare_v2(conn->db, "PRAGMA quick_check(1)", -1, &st.s, nullptr) != SQLITE_OK)
        return {IntegrityVerdict::corrupt, fmt::format("quick_check failed: {}", sqlite3_errmsg(conn->db))};
    int rc = sqlite3_step(st.s);
    if (rc != SQLITE_ROW) return {IntegrityVerdict::corrupt, fmt::format("quick_check failed: {}", sqlite3_errmsg(conn->db))};
    auto* text = sqlite3_column_text(st.s, 0);
    std::string value = text ? reinterpret_cast<const char*>(text) : "";
    if (value == "ok") return {IntegrityVerdict::healthy, {}};
    return {IntegrityVerdict::corrupt, fmt::format("quick_check returned {}", value)};
}

// The millisecond stamp in the new name keeps earlier isolated files from being overwritten, and
// the rename stays within the same folder.
Result<std::optional<fs::path>> isolate_corrupt_index(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<fs::path>{};
    fs::path moved = path.parent_path() / fmt::format("index.corrupt-{}.sqlite3", now_unix_ms());
    fs::rename(path, moved, ec);
    if (ec) return fail(fmt::format("Failed to isolate corrupt search index: {}", ec.message()));
    return std::optional<fs::path>(moved);
}

// Stores and emits only if the entry still exists, carries this generation and is not paused. A
// build replaced by a newer generation, or one the user paused, therefore cannot overwrite what
// the entry shows. The emit runs after the lock is released.
void publish_index_status(const IndexHost& host, RuntimeMap& runtime, const std::string& key, std::uint64_t generation,
                          const ProjectSearchIndexStatus& status) {
    {
        std::lock_guard guard(runtime.lock);
        auto it = runtime.entries.find(key);
        if (it == runtime.entries.end() || it->second.generation != generation || it->second.status.state == "paused")
            return;
        it->second.status = status;
    }
    emit_search_index_status(host, status);
}

// Polls every 25 ms while paused. Returns true to carry on, and false once stop is set, whether it
// was set during the wait or before it.
bool wait_while_index_paused(const std::atomic<bool>& pause, const std::atomic<bool>& stop) {
    while (pause.load() && !stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return !stop.load();
}

Unit build_project_index(const IndexBuildInputs& in) {
    const auto& project = in.project;
    const auto& stop = *in.stop;
    const auto& pause = *in.pause;
    auto record = get_pending_change_record(*in.state.pending, project.project_key);
    // Held for the whole build so that no other writer for this project runs at the same time. The
    // stop check follows it because a stop may arrive while waiting for the lock.
    std::lock_guard writer(record->writer_lock);
    if (stop.load()) return {};
    std::uint64_t starting_sequence = 0;
    {
        // The change sequence read here, before discovery, is what complete_pending_changes
        // receives after the swap.
        std::lock_guard guard(record->pending_lock);
        starting_sequence = record->pending.change_sequence;
    }
    auto folder = project_index_dir(in.host, project.project_key);
    if (!folder) return fail(folder.error());
    auto created = create_project_index_dir(in.host, *folder);
    if (!created) return created;
    const fs::path index = *folder / "index.sqlite3";
    std::error_code ec;
    // A corrupt active file is moved aside and the build carries on; an unclassified error aborts
    // before anything is written.
    if (fs::exists(fs::symlink_status(index, ec))) {
        auto verdict = check_index_integrity(index);
        if (verdict.kind == IntegrityVerdict::error) return fail(verdict.text);
        if (verdict.kind == IntegrityVerdict::corrupt) {
            auto isolated = isolate_corrupt_index(index);
            if (!isolated) return fail(fmt::format("{}; {}", verdict.text, isolated.error()));
        }
    }
    // Sweeps leftover temporary files of every generation; errors are ignored. The length check
    // needs room for both the 12-character prefix and the 8-character suffix.
    for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.starts_with("index.build-") && name.ends_with(".sqlite3") && name.size() >= 20) {
            std::error_code rec;
            fs::remove(it->path(), rec);
        }
    }
    const fs::path temp = *folder / fmt::format("index.build-{}.sqlite3", in.generation);
    // This build's own temp name is checked again and, unlike in the sweep above, a failure to
    // remove it aborts the build.
    if (fs::exists(fs::symlink_status(temp, ec))) {
        fs::remove(temp, ec);
        if (ec) return fail(fmt::format("Failed to remove stale temporary index: {}", ec.message()));
    }
    // Starts from the entry's current status, or a starting status when there is none, so fields
    // set nowhere below keep their values.
    auto working = search_index_status_snapshot(*in.state.runtime, project.project_key)
                       .value_or(starting_index_status(project.display_path));
    auto clock = std::chrono::steady_clock::now();
    // Publishes at most once per 150 ms unless forced. Example: of unforced calls 100 ms and 160
    // ms after the last publish, only the second goes out, and it resets the clock.
    auto publish_throttled = [&](bool force) {
        auto now = std::chrono::steady_clock::now();
        if (force || now - clock >= std::chrono::milliseconds(150)) {
            publish_index_status(in.host, *in.state.runtime, project.project_key, in.generation, working);
            clock = now;
        }
    };

    // Discovery.
    std::vector<IndexCandidate> candidates;
    std::uint64_t discovery_skips = 0, candidate_bytes = 0;
    bool stopped = false;
    // During discovery, processed_files and processed_bytes count the candidates found so far.
    walk_index_project(project.root, [&](const IndexWalkItem& item) {
        if (!wait_while_index_paused(pause, stop) || stop.load()) {
            stopped = true;
            return false;
        }
        // Unreadable entries and folders count as skips; links and other non-regular entries are
        // passed over without being counted.
        if (item.error) {
            ++discovery_skips;
            return true;
        }
        if (!item.regular_file) return true;
        struct stat st {};
        // lstat reports the entry itself. Files over 5,242,880 bytes, and entries whose lstat
        // fails, count as skips.
        if (::lstat(item.path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > kIndexFileSizeLimit) {
            ++discovery_skips;
            return true;
        }
        // A path that cannot be expressed relative to the root counts as a skip.
        auto rel = index_relative_path(project.root, item.path);
        if (!rel) {
            ++discovery_skips;
            return true;
        }
        candidates.push_back(IndexCandidate{item.path, *rel, static_cast<std::uint64_t>(st.st_size),
                                            modified_ns_of(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)});
        candidate_bytes = sat_add(candidate_bytes, static_cast<std::uint64_t>(st.st_size));
        working.processed_files = candidates.size();
        working.processed_bytes = candidate_bytes;
        working.skipped_files = discovery_skips;
        working.updated_at = now_ms();
        publish_throttled(false);
        return true;
    });
    // A stop during discovery, or a pause that ends in a stop, returns success without creating
    // any file.
    if (stopped || !wait_while_index_paused(pause, stop) || stop.load()) return {};

    // Counters restart for the writing phase, and the totals come from discovery.
    working.state = "building";
    working.phase = "writing";
    working.processed_files = 0;
    working.indexed_files = 0;
    working.processed_bytes = 0;
    working.total_files = candidates.size();
    working.total_bytes = candidate_bytes;
    working.updated_at = now_ms();
    publish_throttled(true);

    std::uint64_t indexed = 0, write_skips = 0, processed = 0, processed_bytes = 0;
    std::optional<std::string> failure;
    {
        // The connection lives in this block, so the temp file is closed before it is removed or
        // renamed below.
        auto conn = open_index_database(temp, false);
        if (!conn) {
            failure = fmt::format("Failed to create temporary search index: {}", conn.error());
        } else {
            sqlite3* db = conn->db;
            bool in_transaction = false;
            // Any early return while in_transaction is true is rolled back by the code after the
            // call.
            auto step_all = [&]() -> Unit {
                // The batch creates tables without IF NOT EXISTS, which works because the temp
                // file was removed above. It also creates the contentless trigram FTS5 table, so a
                // SQLite build without FTS5 fails here.
                if (auto r = exec(db, kIndexSchemaBatch); !r)
                    return fail(fmt::format("FTS5 is unavailable or could not initialize: {}", r.error()));
                // One timestamp serves every row and the built_at metadata.
                auto indexed_at = now_unix_ms();
                if (auto r = exec(db, "BEGIN DEFERRED"); !r)
                    return fail(fmt::format("Failed to start index transaction: {}", r.error()));
                in_transaction = true;
                Stmt file_stmt, fts_stmt;
                if (sqlite3_prepare_v2(db,
                                       "INSERT INTO indexed_files (relative_path, size, modified_ns, encoding, status, "
                                       "indexed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                       -1, &file_stmt.s, nullptr) != SQLITE_OK)
                    return fail(fmt::format("Failed to prepare indexed file write: {}", sqlite3_errmsg(db)));
                if (sqlite3_prepare_v2(db, "INSERT INTO content_fts(rowid, content) VALUES (?1, ?2)", -1, &fts_stmt.s,
                                       nullptr) != SQLITE_OK)
                    return fail(fmt::format("Failed to prepare FTS5 write: {}", sqlite3_errmsg(db)));
                // Every candidate gets an indexed_files row, and only candidates read as IndexText
                // also get an FTS row.
                for (size_t i = 0; i < candidates.size(); ++i) {
                    const auto& c = candidates[i];
                    // A stop returns success from inside the open transaction, which the caller
                    // then rolls back.
                    if (!wait_while_index_paused(pause, stop) || stop.load()) return {};
                    // Bytes count every candidate, read or skipped, using the size recorded during
                    // discovery.
                    processed_bytes = sat_add(processed_bytes, c.size);
                    auto read = read_index_text(c.path);
                    auto* text = std::get_if<IndexText>(&read);
                    sqlite3_reset(file_stmt.s);
                    sqlite3_bind_text(file_stmt.s, 1, c.relative_path.data(), static_cast<int>(c.relative_path.size()),
                                      SQLITE_TRANSIENT);
                    sqlite3_bind_int64(file_stmt.s, 2, static_cast<sqlite3_int64>(c.size));
                    sqlite3_bind_int64(file_stmt.s, 3, c.modified_ns);
                    // A skipped file is stored with a NULL encoding and the status "skipped".
                    if (text)
                        sqlite3_bind_text(file_stmt.s, 4, text->encoding.data(), static_cast<int>(text->encoding.size()),
                                          SQLITE_TRANSIENT);
                    else
                        sqlite3_bind_null(file_stmt.s, 4);
                    sqlite3_bind_text(file_stmt.s, 5, text ? "indexed" : "skipped", -1, SQLITE_STATIC);
                    sqlite3_bind_int64(file_stmt.s, 6, indexed_at);
                    if (sqlite3_step(file_stmt.s) != SQLITE_DONE)
                        return fail(text ? fmt::format("Failed to index {}: {}", c.relative_path, sqlite3_errmsg(db))
                                         : fmt::format("Failed to record skipped {}: {}", c.relative_path,
                                                       sqlite3_errmsg(db)));
                    if (text) {
                        sqlite3_reset(fts_stmt.s);
                        // Uses the rowid of the indexed_files row just inserted, which links the
                        // contentless FTS row to its file.
                        sqlite3_bind_int64(fts_stmt.s, 1, sqlite3_last_insert_rowid(db));
                        // SQLITE_STATIC works because the text outlives the step; clear_bindings
                        // afterwards drops the pointer before the read result goes out of scope.
                        sqlite3_bind_text64(fts_stmt.s, 2, text->text.data(), text->text.size(), SQLITE_STATIC,
                                            SQLITE_UTF8);
                        if (sqlite3_step(fts_stmt.s) != SQLITE_DONE)
                            return fail(fmt::format("Failed to write FTS data for {}: {}", c.relative_path,
                                                    sqlite3_errmsg(db)));
                        sqlite3_clear_bindings(fts_stmt.s);
                        ++indexed;
                    } else {
                        ++write_skips;
                    }
                    ++processed;
                    working.processed_files = processed;
                    working.indexed_files = indexed;
                    working.skipped_files = sat_add(discovery_skips, write_skips);
                    working.processed_bytes = processed_bytes;
                    working.updated_at = now_ms();
                    // Forced on the last candidate so the final counts always go out.
                    publish_throttled(i + 1 == candidates.size());
                }
                // A stop that arrives after the last file still abandons the build.
                if (stop.load()) return {};
                Stmt meta;
                if (sqlite3_prepare_v2(db, "INSERT INTO index_meta(key, value) VALUES (?1, ?2)", -1, &meta.s, nullptr) !=
                    SQLITE_OK)
                    return fail(fmt::format("Failed to write index metadata: {}", sqlite3_errmsg(db)));
                // total_bytes covers all candidates, while skipped_files counts only the skips
                // made while writing, not those from discovery.
                const std::pair<std::string, std::string> rows[] = {
                    {"schema_version", "2"},
                    {"project_path", project.display_path},
                    {"project_key", project.project_key},
                    {"state", "ready"},
                    {"built_at", std::to_string(indexed_at)},
                    {"total_files", std::to_string(candidates.size())},
                    {"indexed_files", std::to_string(indexed)},
                    {"skipped_files", std::to_string(write_skips)},
                    {"total_bytes", std::to_string(processed_bytes)},
                };
                for (const auto& [k, v] : rows) {
                    sqlite3_reset(meta.s);
                    sqlite3_bind_text(meta.s, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
                    sqlite3_bind_text(meta.s, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
                    if (sqlite3_step(meta.s) != SQLITE_DONE)
                        return fail(fmt::format("Failed to write index metadata: {}", sqlite3_errmsg(db)));
                }
                // Merges the FTS5 segments into one before the commit.
                if (auto r = exec(db, "INSERT INTO content_fts(content_fts) VALUES ('optimize')"); !r)
                    return fail(fmt::format("Failed to optimize FTS5 index: {}", r.error()));
                if (auto r = exec(db, "COMMIT"); !r) return fail(fmt::format("Failed to commit search index: {}", r.error()));
                in_transaction = false;
                // Verified after the commit on the same connection: integrity_check must answer
                // "ok" and the FTS row count must equal indexed. Any failure deletes the temp file
                // and fails the build.
                Stmt check;
                if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check.s, nullptr) != SQLITE_OK ||
                    sqlite3_step(check.s) != SQLITE_ROW)
                    return fail(fmt::format("Failed to verify search index: {}", sqlite3_errmsg(db)));
                auto* answer = sqlite3_column_text(check.s, 0);
                std::string verdict = answer ? reinterpret_cast<const char*>(answer) : "";
                if (verdict != "ok") return fail(fmt::format("Search index integrity check failed: {}", verdict));
                Stmt count;
                if (sqlite3_prepare_v2(db, "SELECT count(*) FROM content_fts", -1, &count.s, nullptr) != SQLITE_OK ||
                    sqlite3_step(count.s) != SQLITE_ROW)
                    return fail(fmt::format("Failed to verify FTS5 rows: {}", sqlite3_errmsg(db)));
                auto found = static_cast<std::uint64_t>(sqlite3_column_int64(count.s, 0));
                if (found != indexed)
                    return fail(fmt::format("Search index row count mismatch: expected {}, found {}", indexed, found));
                return {};
            };
            // A failure rolls back any open transaction. Success with the transaction still open
            // means the loop returned on a stop.
            auto result = step_all();
            if (!result) {
                if (in_transaction) (void)exec(db, "ROLLBACK");
                failure = result.error();
            } else if (in_transaction) {
                (void)exec(db, "ROLLBACK");  // stopped while writing
            }
        }
    }
    // A stop outranks a failure: the temp file is deleted and success is returned, and the caller
    // recognizes the stop by its flag.
    if (stop.load() || failure) {
        fs::remove(temp, ec);
        if (failure && !stop.load()) return fail(*failure);
        return {};
    }

    // Swap.
    working.phase = "finalizing";
    working.updated_at = now_ms();
    publish_throttled(true);
    // Swap order: drop an old backup, move the active file to the backup, move the new file in,
    // then drop the backup. If moving the new file in fails, the backup is moved back so the
    // project keeps its previous index.
    const fs::path backup = *folder / "index.sqlite3.backup";
    if (fs::exists(fs::symlink_status(backup, ec))) {
        fs::remove(backup, ec);
        if (ec) return fail(fmt::format("Failed to remove stale index backup: {}", ec.message()));
    }
    if (fs::exists(fs::symlink_status(index, ec))) {
        fs::rename(index, backup, ec);
        if (ec) return fail(fmt::format("Failed to preserve the previous search index: {}", ec.message()));
    }
    fs::rename(temp, index, ec);
    if (ec) {
        std::error_code bec;
        if (fs::exists(fs::symlink_status(backup, bec))) fs::rename(backup, index, bec);
        return fail(fmt::format("Failed to activate the new search index: {}", ec.message()));
    }
    fs::remove(backup, ec);
    {
        // Passes the starting sequence to complete_pending_changes while holding the same lock
        // that guarded the read.
        std::lock_guard guard(record->pending_lock);
        complete_pending_changes(record->pending, starting_sequence, in.host.now());
    }
    working.state = "ready";
    working.phase = "ready";
    working.backend = "fts5";
    // Reads the size by following links, giving 0 if stat fails.
    working.index_size_bytes = file_size_or_zero(index);
    write_index_last_used(*folder);
    // The new index is in place whatever the eviction does: its failure is logged, not shown.
    if (auto evicted = evict_old_indexes(in.host, in.state, *folder); !evicted)
        std::cerr << "search index: " << evicted.error() << '\n';
    working.updated_at = now_ms();
    working.error.reset();
    publish_throttled(true);
    return {};
}

}  // namespace mivora
