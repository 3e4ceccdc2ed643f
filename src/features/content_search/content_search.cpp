/*
 * Chooses between the project's full-text index and a plain scan, runs the validated search
 * through the scan engine, and keeps the registry of running and cancelled search ids.
 * select_search_backend applies cheap checks on the query and then index_query. index_query either
 * returns candidate paths from the SQLite FTS index, plus the changed paths not yet applied, or
 * returns a scan choice with a reason. run_content_search counts itself as an active search on the
 * project's pending record for its whole run, then validates root, scope and query. It drops
 * candidates under excluded folders and passes the rest to run_scan_engine. The registry functions
 * share ContentSearchState under two locks, always taken active first.
 */
#include "features/content_search/content_search.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <variant>

#include "core/project_paths.hpp"
#include "core/utf8_text.hpp"
#include "features/file_tree/project_paths.hpp"
#include "features/search_index/index_admission.hpp"
#include "features/search_index/index_build.hpp"
#include "features/search_index/index_lifecycle.hpp"
#include "features/search_index/index_storage.hpp"

namespace mivora {
namespace fs = std::filesystem;
namespace {

// Lenient decoding used only to count characters: an unknown lead byte, or a sequence cut off at
// the end, counts as one character, and continuation bytes are not checked.
std::u32string to_u32(std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Lead-byte patterns 110xxxxx, 1110xxxx and 11110xxx give lengths 2, 3 and 4; any other
        // byte gives 1.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (i + len > s.size()) len = 1;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

bool is_blank(std::string_view s) { return trim_unicode_space(s).empty(); }

}  // namespace

namespace {

// The backend stays at its default "scan" with no candidates; only the reason and the reported
// index state are set.
BackendChoice scan_because(std::string reason, std::string state) {
    BackendChoice c;
    c.fallback_reason = std::move(reason);
    c.index_state = std::move(state);
    return c;
}

// The changed paths the background update has not applied yet, or the reason the index cannot
// answer now.
std::variant<std::vector<fs::path>, std::string> pending_path_snapshot(PendingChangeRecord& record) {
    // The snapshot is taken under the record's lock. A pending full rescan means the changed list
    // is incomplete, so the index cannot answer. The sequence numbers are not used.
    std::lock_guard guard(record.pending_lock);
    if (record.pending.full_rescan) return std::string("index_reconciling");
    std::vector<fs::path> out;
    for (const auto& [path, seq] : record.pending.changed_paths) out.push_back(path);
    return out;
}

void report_index_failure(const IndexBackendContext& ctx, const IndexProject& project, const std::string& message) {
    // The index is marked stale and a rebuild is requested; whether the build started is ignored.
    mark_index_stale(ctx.host, *ctx.state.runtime, project.project_key, message);
    (void)start_project_index_build(ctx.host, ctx.state, project, true);
}

// Wraps the query in double quotes and doubles any quote inside it, so FTS reads it as one phrase
// rather than as operators: a"b becomes "a""b".
std::string fts_phrase(std::string_view q) {
    std::string out = "\"";
    for (char c : q) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

bool plain_relative(const fs::path& rel) {
    // Rejects empty, absolute and root-named paths, as well as any empty, "." or ".." component;
    // an empty component comes from a trailing separator. Only plain descending paths are joined
    // to the root.
    if (rel.empty() || rel.is_absolute() || rel.has_root_name()) return false;
    for (const auto& part : rel)
        if (part.empty() || part == "." || part == "..") return false;
    return true;
}

BackendChoice index_query(const IndexBackendContext& ctx, const IndexProject& project, std::string_view q) {
    const auto& key = project.project_key;
    // With no status entry yet, the index is restored from disk. If that fails or finds nothing, a
    // build starts. Either way the readiness check below still runs, and it normally falls back
    // this time.
    if (!search_index_status_snapshot(*ctx.state.runtime, key)) {
        auto restored = restore_project_index(ctx.host, ctx.state, project);
        if (!restored || !*restored) (void)start_project_index_build(ctx.host, ctx.state, project, false);
    }
    std::optional<std::uint64_t> generation;
    {
        std::lock_guard guard(ctx.state.runtime->lock);
        auto it = ctx.state.runtime->entries.find(key);
        // The generation is captured only in the ready state, and the same one is compared after
        // the query to notice a rebuild or state change in between.
        if (it != ctx.state.runtime->entries.end() && it->second.status.state == "ready") generation = it->second.generation;
    }
    if (!generation) {
        auto now = search_index_status_snapshot(*ctx.state.runtime, key);
        return scan_because("index_not_ready", now ? now->state : "unavailable");
    }
    auto folder = project_index_dir(ctx.host, key);
    if (!folder) return scan_because(folder.error(), "unavailable");
    auto record = get_pending_change_record(*ctx.state.pending, key);
    // One snapshot is taken before the database read and one after; both lists are merged into the
    // candidates, so a change recorded while the query ran is still searched.
    auto p1 = pending_path_snapshot(*record);
    if (auto* reason = std::get_if<std::string>(&p1)) return scan_because(*reason, "reconciling");
    std::vector<std::string> rows;
    {
        auto conn = open_index_database(*folder / "index.sqlite3", true);
        if (!conn) {
            report_index_failure(ctx, project, "Search index could not be opened: " + conn.error());
            return scan_because("index_open_failed_rebuilding", "unavailable");
        }
        // With a 50 ms busy timeout, a writer holding the database makes the query fail quickly
        // with BUSY instead of waiting.
        if (sqlite3_busy_timeout(conn->db, 50) != SQLITE_OK) return scan_because(sqlite3_errmsg(conn->db), "ready");
        sqlite3_stmt* st = nullptr;
        // Files whose text matches the phrase, and every file the index keeps without its text
        // (undecodable as UTF-8, such as legacy encodings): only the scan engine can tell for those.
        const char* sql =
            "SELECT indexed_files.relative_path\n"
            "         FROM content_fts\n"
            "         JOIN indexed_files ON indexed_files.id = content_fts.rowid\n"
            "         WHERE content_fts MATCH ?1 LIMIT ?2";
        // A busy or locked database only falls back to the scan; any other error marks the index
        // stale and rebuilds it.
        auto failed = [&](int rc) -> std::optional<BackendChoice> {
            if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return scan_because("index_busy", "ready");
            std::string message = sqlite3_errmsg(conn->db);
            report_index_failure(ctx, project, "Search index query failed: " + message);
            return scan_because("index_query_failed_rebuilding", "unavailable");
        };
        int rc = sqlite3_prepare_v2(conn->db, sql, -1, &st, nullptr);
        // Masking with 0xFF turns an extended result code into its primary code, so for example
        // SQLITE_BUSY_SNAPSHOT compares equal to SQLITE_BUSY.
        if (rc != SQLITE_OK) return *failed(sqlite3_extended_errcode(conn->db) & 0xFF);
        auto phrase = fts_phrase(q);
        sqlite3_bind_text(st, 1, phrase.data(), static_cast<int>(phrase.size()), SQLITE_TRANSIENT);
        // One row more than the cap of 50000, so a result over the cap can be detected below.
        sqlite3_bind_int64(st, 2, 50'001);
        for (;;) {
            rc = sqlite3_step(st);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) {
                sqlite3_finalize(st);
                return *failed(rc & 0xFF);
            }
            if (auto* text = sqlite3_column_text(st, 0)) rows.emplace_back(reinterpret_cast<const char*>(text));
        }
        sqlite3_finalize(st);
        // Skipped files are read only while the phrase rows are within the cap. The combined list
        // can still pass 50000 and fall back below.
        if (rows.size() <= 50'000) {
            rc = sqlite3_prepare_v2(conn->db, "SELECT relative_path FROM indexed_files WHERE status = 'skipped' LIMIT ?1",
                                    -1, &st, nullptr);
            if (rc != SQLITE_OK) return *failed(rc & 0xFF);
            sqlite3_bind_int64(st, 1, 50'001);
            for (;;) {
                rc = sqlite3_step(st);
                if (rc == SQLITE_DONE) break;
                if (rc != SQLITE_ROW) {
                    sqlite3_finalize(st);
                    return *failed(rc & 0xFF);
                }
                if (auto* text = sqlite3_column_text(st, 0)) rows.emplace_back(reinterpret_cast<const char*>(text));
            }
            sqlite3_finalize(st);
        }
    }
    if (rows.size() > 50'000) return scan_because("too_many_index_candidates", "ready");
    {
        std::lock_guard guard(ctx.state.runtime->lock);
        auto it = ctx.state.runtime->entries.find(key);
        if (it == ctx.state.runtime->entries.end() || it->second.generation != *generation ||
            it->second.status.state != "ready")
            return scan_because("index_changed_during_query", "stale");
    }
    auto p2 = pending_path_snapshot(*record);
    if (auto* reason = std::get_if<std::string>(&p2)) return scan_because(*reason, "reconciling");
    std::set<fs::path> seen;
    std::vector<fs::path> candidates;
    // Paths from the index are joined to the root and deduplicated by the full path.
    for (const auto& rel : rows) {
        fs::path r(rel);
        if (!plain_relative(r)) continue;
        fs::path full = project.root / r;
        if (seen.insert(full).second) candidates.push_back(full);
    }
    // Pending paths are added as given, only when admit_index_path accepts them and they are not
    // already present.
    for (auto* list : {&std::get<0>(p1), &std::get<0>(p2)})
        for (const auto& path : *list)
            if (admit_index_path(project.root, path) && seen.insert(path).second) candidates.push_back(path);
    // The last-used time is written only when the index answered.
    write_index_last_used(*folder);
    BackendChoice choice;
    choice.backend = "index";
    choice.index_state = "ready";
    choice.candidates = std::move(candidates);
    choice.generation = generation;
    return choice;
}

// A candidate the scan would never reach: one of its folders matches an exclude glob (the walk
// does not enter such folders).
bool under_excluded_folder(const GlobFilter& exclude, const fs::path& root, const fs::path& path) {
    // Tests each ancestor folder of the candidate, slash-joined relative to the root, but never
    // the file name itself: "a/b/c.txt" tests "a" and then "a/b". A path outside the root is never
    // excluded.
    if (exclude.empty) return false;
    auto rel = relative_inside_text(root, path);
    if (!rel) return false;
    std::string prefix;
    fs::path r(*rel);
    for (auto it = r.begin(); it != r.end(); ++it) {
        auto next = std::next(it);
        if (next == r.end()) break;
        if (!prefix.empty()) prefix += '/';
        prefix += it->string();
        if (glob_filter_matches(exclude, prefix)) return true;
    }
    return false;
}

}  // namespace

BackendChoice select_search_backend(const ContentSearchRequest& request, std::string_view q,
                                    const IndexBackendContext* index) {
    if (request.use_regex) return scan_because("regex_query", "not_applicable");
    if (q.find('\n') != std::string_view::npos || q.find('\r') != std::string_view::npos)
        return scan_because("multiline_query", "not_applicable");
    // Counts characters, not bytes: "中文" is 6 bytes but 2 characters, so it falls back to the
    // scan.
    if (to_u32(q).size() < 3 || q.find('\0') != std::string_view::npos)
        return scan_because("query_too_short", "not_applicable");
    auto project = normalize_index_project(request.project_path);
    if (!project) return scan_because(project.error(), "unavailable");
    if (!index || !index->host.database) return scan_because("index_disabled", "disabled");
    auto enabled = is_project_index_enabled(*index->host.database, project->project_key);
    // A failed lookup of the enabled flag counts as disabled.
    if (!enabled || !*enabled) return scan_because("index_disabled", "disabled");
    return index_query(*index, *project, q);
}

Result<ContentSearchSummary> run_content_search(const ContentSearchRequest& request,
                                                const std::shared_ptr<CancelledIds>& cancelled_ids,
                                                const BatchEmitter& emit, unsigned threads,
                                                const IndexBackendContext* index) {
    // Counted as running for the project's index: no incremental update writes meanwhile.
    std::shared_ptr<PendingChangeRecord> counted;
    // The count is taken only when there is an index context and the project path normalizes.
    // Uncount undoes it on every return path and never goes below zero.
    if (index) {
        if (auto project = normalize_index_project(request.project_path)) {
            counted = get_pending_change_record(*index->state.pending, project->project_key);
            std::lock_guard guard(counted->pending_lock);
            ++counted->pending.active_searches;
        }
    }
    struct Uncount {
        std::shared_ptr<PendingChangeRecord> record;
        ~Uncount() {
            if (!record) return;
            std::lock_guard guard(record->pending_lock);
            if (record->pending.active_searches > 0) --record->pending.active_searches;
        }
    } uncount{counted};
    std::string q(trim_unicode_space(request.query));
    // The backend is chosen before the checks below. A request those checks reject may therefore
    // already have restored the index or started a build.
    BackendChoice choice = select_search_backend(request, q, index);
    // The timer starts after the backend choice, so `duration_ms` does not include the index
    // query.
    auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    };
    fs::path root = canonicalize_simplified(fs::path(request.project_path));
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return fail(std::string("Project directory does not exist"));
    fs::path scope = root;
    // A missing or blank scope searches from the project root.
    if (request.scope_path && !is_blank(*request.scope_path)) scope = canonicalize_simplified(fs::path(*request.scope_path));
    if (!fs::is_directory(scope, ec) || !is_inside_project(root, scope))
        return fail(std::string("Search scope must be a directory inside the project"));
    if (q.empty()) return fail(std::string("Search query cannot be empty"));
    auto compiled = compile_search(request, q);
    if (!compiled) return fail(compiled.error());

    ContentSearchSummary summary;
    summary.search_id = request.search_id;
    summary.backend = choice.backend;
    summary.fallback_reason = choice.fallback_reason;
    summary.index_state = choice.index_state;
    // For the index backend, candidates under excluded folders are removed before they are
    // counted. With none left, the summary returns without running the engine.
    if (choice.backend == "index") {
        if (choice.candidates)
            std::erase_if(*choice.candidates,
                          [&](const fs::path& p) { return under_excluded_folder(compiled->exclude, root, p); });
        summary.candidate_files = choice.candidates ? choice.candidates->size() : 0;
        summary.index_generation = choice.generation;
        if (!choice.candidates || choice.candidates->empty()) {
            summary.duration_ms = elapsed();
            return summary;
        }
    }
    // For a scan choice `candidates` is an empty optional; for the index it holds the filtered
    // paths.
    ScanRequest scan{request, q, root, scope, choice.candidates, summary, cancelled_ids, emit, threads};
    auto result = run_scan_engine(std::move(scan), *compiled);
    // An engine error is returned as it is, without a duration.
    if (!result) return result;
    result->duration_ms = elapsed();
    return result;
}

ActiveSearchGuard::~ActiveSearchGuard() {
    // A moved-from guard has no state and does nothing.
    if (!state_) return;
    // Always the active lock first, then the cancelled one: a cancellation that saw the id running
    // cannot insert it after the search has gone.
    std::lock_guard active(state_->active_lock);
    state_->active_ids.erase(id_);
    std::lock_guard cancelled(state_->cancelled_ids->lock);
    state_->cancelled_ids->ids.erase(id_);
}

ActiveSearchGuard begin_search(ContentSearchState& state, const std::string& id) {
    std::lock_guard guard(state.active_lock);
    state.active_ids.insert(id);
    return ActiveSearchGuard(state, id);
}

void cancel_search(ContentSearchState& state, const std::string& id) {
    std::lock_guard active(state.active_lock);
    // The active set is checked under its lock, and the guard removes ids under the same lock
    // first. A cancellation therefore never adds an id whose search has already ended.
    if (!state.active_ids.contains(id)) return;
    std::lock_guard cancelled(state.cancelled_ids->lock);
    state.cancelled_ids->ids.insert(id);
}

ContentSearchState& content_search_state() {
    // A function-local static, so every caller shares one registry, built on first use.
    static ContentSearchState state;
    return state;
}

}  // namespace mivora
