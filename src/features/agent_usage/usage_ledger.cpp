/*
 * Keeps a per-session ledger of Codex usage in SQLite and condenses it into one
 * AggregatedTranscriptStats. Each log file gets a salted SHA-256 session key, a "{size}:{mtime
 * ns}" fingerprint and a JSON snapshot of its parsed stats, written as one row of
 * agent_usage_sessions. A sync reparses only the logs whose fingerprint or parser version changed,
 * upserts them in one transaction, merges every row through a process-wide snapshot cache, and
 * records the sync time and joined warnings in agent_usage_control. Purge and reset take the sync
 * lock and delete the scope's rows; reset rereads every log first. install_salt must run before
 * any session key is made, and the control row is read first because its cleared_at_ms is handed
 * to each log reader.
 */
#include "features/agent_usage/usage_ledger.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "agents/agent_config/agent_config_paths.hpp"
#include "core/paths.hpp"
#include "core/sha256.hpp"
#include "core/utf8_text.hpp"
#include "database/settings_access.hpp"
#include "database/statement.hpp"
#include "database/transaction.hpp"
#include "features/agent_usage/codex_session_log.hpp"
#include "features/agent_usage/usage_lines.hpp"

namespace mivora {
namespace fs = std::filesystem;

namespace {

// The agent column value of every row and control entry this file reads or writes; only the "all"
// scope of purge and reset reaches other agents' rows.
constexpr std::string_view kAgent = "codex";
// Settings key that holds this install's random salt; see install_salt.
constexpr std::string_view kSaltKey = "usage.installSalt";

// ?8 is bound once to now_ms and fills first_seen, last_seen and updated; on conflict
// first_seen_at_ms is not in the update list, so it keeps the time of the first insert.
constexpr std::string_view kUpsertRow = R"sql(INSERT INTO agent_usage_sessions (
                agent, session_key, source_fingerprint, parser_version, snapshot_json,
                total_tokens, total_messages, first_seen_at_ms, last_seen_at_ms, updated_at_ms
             ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, ?8)
             ON CONFLICT(agent, session_key) DO UPDATE SET
                source_fingerprint = excluded.source_fingerprint,
                parser_version = excluded.parser_version,
                snapshot_json = excluded.snapshot_json,
                total_tokens = excluded.total_tokens,
                total_messages = excluded.total_messages,
                last_seen_at_ms = excluded.last_seen_at_ms,
                updated_at_ms = excluded.updated_at_ms)sql";

// The column order here is the order load_agent_usage_ledger type-checks: text, text, integer,
// text, integer, integer.
constexpr std::string_view kSelectRows = R"sql(SELECT session_key, source_fingerprint, parser_version, snapshot_json,
                        total_tokens, total_messages
                 FROM agent_usage_sessions
                 WHERE agent = ?1)sql";

constexpr std::string_view kSelectControl = R"sql(SELECT cleared_at_ms, last_synced_at_ms, last_error
             FROM agent_usage_control WHERE agent = ?1)sql";

// cleared_at_ms is not in the update list, so writing the sync state never moves the cutoff that
// purge sets.
constexpr std::string_view kWriteControl = R"sql(INSERT INTO agent_usage_control (agent, last_synced_at_ms, last_error)
             VALUES (?1, ?2, ?3)
             ON CONFLICT(agent) DO UPDATE SET
                last_synced_at_ms = excluded.last_synced_at_ms,
                last_error = excluded.last_error)sql";

// One stored ledger row as loaded; the totals are clamped to zero when the stored integer is
// negative.
struct UsageLedgerRow {
    std::string session_key;
    std::string source_fingerprint;
    std::int64_t parser_version = 0;
    std::string snapshot_json;
    std::uint64_t total_tokens = 0;
    std::uint64_t total_messages = 0;
};

// All three stay empty when the agent has no control row; each is also empty when its column is
// NULL.
struct UsageLedgerControl {
    std::optional<std::int64_t> cleared_at_ms;
    std::optional<std::int64_t> last_synced_at_ms;
    std::optional<std::string> last_error;
};

// A row waiting to be upserted: snapshot is the JSON text of the stats, and the unsigned totals
// are saturated to INT64_MAX when bound.
struct PendingRow {
    std::string session_key, fingerprint, snapshot;
    std::uint64_t total_tokens = 0, total_messages = 0;
};

// Process-wide callback that reset_agent_usage_ledger calls with the row index before each upsert;
// an empty function is skipped, and a failing result aborts the rebuild before commit.
std::function<Unit(std::size_t)>& rebuild_hook() {
    static std::function<Unit(std::size_t)> hook;
    return hook;
}

// Clamps to SQLite's signed range, e.g. 2^64-1 becomes INT64_MAX instead of wrapping negative.
std::int64_t saturate(std::uint64_t v) { return v > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(v); }

std::optional<std::int64_t> column_int(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(s, i);
}

// Copies by the reported byte count, so embedded NUL bytes are kept; a NULL column gives an empty
// string.
std::string column_text(sqlite3_stmt* s, int i) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

Unit bind_null(Statement& s, int i) {
    if (sqlite3_bind_null(s.get(), i) != SQLITE_OK) return fail(sqlite3_errmsg(sqlite3_db_handle(s.get())));
    return {};
}

// Any row with an unexpected column type fails the whole load rather than being skipped, so no
// partial ledger is ever merged.
Result<std::vector<UsageLedgerRow>> load_agent_usage_ledger(sqlite3* conn) {
    auto s = Statement::prepare(conn, kSelectRows);
    if (!s) return fail(fmt::format("准备读取 {} 用量账本失败: {}", kAgent, s.error()));
    if (auto b = s->bind(1, kAgent); !b) return fail(fmt::format("读取 {} 用量账本失败: {}", kAgent, b.error()));
    std::vector<UsageLedgerRow> rows;
    for (;;) {
        auto more = s->step();
        if (!more) return fail(fmt::format("读取 {} 用量账本失败: {}", kAgent, more.error()));
        if (!*more) break;
        auto* st = s->get();
        if (sqlite3_column_type(st, 0) != SQLITE_TEXT || sqlite3_column_type(st, 1) != SQLITE_TEXT ||
            sqlite3_column_type(st, 2) != SQLITE_INTEGER || sqlite3_column_type(st, 3) != SQLITE_TEXT ||
            sqlite3_column_type(st, 4) != SQLITE_INTEGER || sqlite3_column_type(st, 5) != SQLITE_INTEGER)
            return fail(fmt::format("解析 {} 用量账本失败: {}", kAgent, "unexpected column type"));
        UsageLedgerRow row;
        row.session_key = column_text(st, 0);
        row.source_fingerprint = column_text(st, 1);
        row.parser_version = sqlite3_column_int64(st, 2);
        row.snapshot_json = column_text(st, 3);
        row.total_tokens = static_cast<std::uint64_t>(std::max<std::int64_t>(0, sqlite3_column_int64(st, 4)));
        row.total_messages = static_cast<std::uint64_t>(std::max<std::int64_t>(0, sqlite3_column_int64(st, 5)));
        rows.push_back(std::move(row));
    }
    return rows;
}

// failure_template is formatted at run time and must hold two {} placeholders, for the agent and
// then the error text.
Result<UsageLedgerControl> read_control(sqlite3* conn, std::string_view failure_template) {
    auto wrap = [&](const std::string& e) { return fail(fmt::format(fmt::runtime(failure_template), kAgent, e)); };
    auto s = Statement::prepare(conn, kSelectControl);
    if (!s) return wrap(s.error());
    if (auto b = s->bind(1, kAgent); !b) return wrap(b.error());
    auto row = s->step();
    if (!row) return wrap(row.error());
    UsageLedgerControl c;
    if (*row) {
        c.cleared_at_ms = column_int(s->get(), 0);
        c.last_synced_at_ms = column_int(s->get(), 1);
        if (sqlite3_column_type(s->get(), 2) != SQLITE_NULL) c.last_error = column_text(s->get(), 2);
    }
    return c;
}

// The statement comes from Statement::cached because this runs once per pending row inside a loop.
// Every row is stored with the current parser version, including a regressed row that keeps its
// older snapshot text.
Unit upsert_agent_usage_session(sqlite3* conn, const PendingRow& row, std::int64_t now_ms) {
    auto wrap = [&](const std::string& e) { return fail(fmt::format("保存 {} 匿名用量快照失败: {}", kAgent, e)); };
    auto s = Statement::cached(conn, kUpsertRow);
    if (!s) return wrap(s.error());
    // The initializer list evaluates all eight binds before the loop looks at any result; the
    // first failing one is reported.
    for (auto r : {s->bind(1, kAgent), s->bind(2, row.session_key), s->bind(3, row.fingerprint),
                   s->bind(4, kCodexUsageParserVersion), s->bind(5, row.snapshot), s->bind(6, saturate(row.total_tokens)),
                   s->bind(7, saturate(row.total_messages)), s->bind(8, now_ms)})
        if (!r) return wrap(r.error());
    if (auto r = s->run(); !r) return wrap(r.error());
    return {};
}

// A nullopt last_error stores NULL, which wipes the error text of an earlier sync.
Unit write_control(sqlite3* conn, std::int64_t now_ms, const std::optional<std::string>& last_error) {
    auto wrap = [&](const std::string& e) { return fail(fmt::format("更新 {} 用量同步状态失败: {}", kAgent, e)); };
    auto s = Statement::prepare(conn, kWriteControl);
    if (!s) return wrap(s.error());
    if (auto r = s->bind(1, kAgent); !r) return wrap(r.error());
    if (auto r = s->bind(2, now_ms); !r) return wrap(r.error());
    auto r3 = last_error ? s->bind(3, *last_error) : bind_null(*s, 3);
    if (!r3) return wrap(r3.error());
    if (auto r = s->run(); !r) return wrap(r.error());
    return {};
}

// A stored non-empty salt is returned as is; otherwise 32 random bytes from SQLite become 64
// lowercase hex characters and are saved. An empty stored value counts as missing. Changing the
// salt changes every session key, so existing rows would no longer match.
Result<std::string> install_salt(Database& database) {
    auto conn = database.lock();
    auto stored = read_setting(conn.get(), kSaltKey);
    if (!stored) return fail(stored.error());
    if (*stored && !(*stored)->empty()) return **stored;
    auto s = Statement::prepare(conn.get(), "SELECT lower(hex(randomblob(32)))");
    if (!s) return fail_with("生成用量数据匿名盐失败: ", s.error());
    auto row = s->step();
    if (!row) return fail_with("生成用量数据匿名盐失败: ", row.error());
    if (!*row) return fail("生成用量数据匿名盐失败: no row");
    auto salt = column_text(s->get(), 0);
    if (auto w = write_setting(conn.get(), kSaltKey, salt); !w) return fail(w.error());
    return salt;
}

// The key is the SHA-256 hex of salt, agent and label with NUL separators, so the parts cannot run
// into each other: ("ab","c") and ("a","bc") hash differently.
std::string session_key_of(const std::string& salt, const fs::path& file) {
    // The digests of the last syncs' logs, so that an unchanged log costs no hashing; kept for one
    // salt only. Called under the sync lock, but guarded on its own.
    static std::mutex mutex;
    static std::string cached_salt;
    static std::unordered_map<std::string, std::string> by_path;
    std::lock_guard lock(mutex);
    // Keys depend on the salt, so a new salt makes every cached key wrong and the map is emptied.
    if (cached_salt != salt) {
        by_path.clear();
        cached_salt = salt;
    }
    // The label of a path is fixed except for "path:" labels, which resolve links: those are not kept.
    if (auto it = by_path.find(file.native()); it != by_path.end()) return it->second;
    auto label = codex_session_label(file);
    auto key = sha256_hex_of({salt, std::string_view("\0", 1), kAgent, std::string_view("\0", 1), label});
    if (label.starts_with("session:")) {
        // The map is capped by emptying it whole once it holds a million paths, rather than by
        // evicting single entries.
        if (by_path.size() >= 1'000'000) by_path.clear();
        by_path.emplace(file.native(), key);
    }
    return key;
}

// "{size}:{mtime ns}", or the system's message.
Result<std::string> fingerprint_of(const fs::path& file) {
    // Example: a 120-byte file modified 1.5 s after the epoch gives "120:1500000000". A negative
    // time is written as 0. A rewrite with the same size and the same mtime looks unchanged to the
    // sync.
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return fail(std::error_code(errno, std::generic_category()).message());
    std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return fmt::format("{}:{}", st.st_size, ns > 0 ? ns : 0);
}

// Reads one log into its snapshot; on failure `warning` holds the text.
std::optional<AggregatedTranscriptStats> read_log(const fs::path& file, std::optional<std::int64_t> cleared_at_ms,
                                                  std::vector<std::string>& warnings) {
    // The reader gets the purge cutoff; the callback returns true to keep reading and ignores the
    // line's second argument.
    CodexSessionLogReader reader(cleared_at_ms);
    auto read = read_usage_lines(file, [&](std::string_view line, std::uint64_t) {
        reader.add_line(line);
        return true;
    });
    if (!read) {
        // An open failure and a failure while reading get different warning texts, so the joined
        // warnings keep them apart.
        warnings.push_back(read.error().kind == UsageLineFailure::Open
                               ? fmt::format("无法读取 Codex 用量日志: {}", read.error().message)
                               : fmt::format("读取 Codex 用量日志失败: {}", read.error().message));
        return std::nullopt;
    }
    auto stats = reader.finish();
    // Lines too long to be read were dropped, so the totals may be low and are flagged incomplete.
    if (read->skipped_long_lines > 0) stats.token_data_incomplete = true;
    return stats;
}

// Collapses repeats while keeping the order of first appearance: ["a","b","a"] gives "a（×2）；b".
// Each warning is searched linearly among the distinct ones. Returning nullopt for no warnings
// lets write_control store NULL.
std::optional<std::string> join_warnings(const std::vector<std::string>& warnings) {
    if (warnings.empty()) return std::nullopt;
    std::vector<std::pair<std::string, std::size_t>> counted;
    for (const auto& w : warnings) {
        auto it = std::find_if(counted.begin(), counted.end(), [&](const auto& c) { return c.first == w; });
        if (it == counted.end())
            counted.emplace_back(w, 1);
        else
            ++it->second;
    }
    std::string out;
    for (const auto& [text, n] : counted) {
        if (!out.empty()) out += "；";
        out += n >= 2 ? fmt::format("{}（×{}）", text, n) : text;
    }
    return out;
}

// Snapshots as last parsed, by session key with the exact stored text they were parsed from: an
// unchanged row is merged without being parsed again. Only the rows of the last merged ledger are kept.
struct CachedSnapshot {
    std::string text;
    AggregatedTranscriptStats stats;
};
// One process-wide cache, shared by sync and reset; its mutex guards both members.
struct SnapshotCache {
    std::mutex mutex;
    std::unordered_map<std::string, CachedSnapshot> by_key;
    // The merge of every cached snapshot as last merged, while it is current: the merge does not
    // depend on the rows' order, so the same rows give it again.
    std::optional<AggregatedTranscriptStats> merged;
};
SnapshotCache& snapshot_cache() {
    static SnapshotCache cache;
    return cache;
}

AggregatedTranscriptStats merge_rows(const std::vector<UsageLedgerRow>* rows, std::vector<std::string>& warnings);

// Reloads the rows from the connection, for callers that have just written to the ledger; a load
// failure is returned, not merged.
Result<AggregatedTranscriptStats> merge_ledger(sqlite3* conn, std::vector<std::string>& warnings) {
    auto rows = load_agent_usage_ledger(conn);
    if (!rows) return fail(rows.error());
    return merge_rows(&*rows, warnings);
}

// Parses only rows that are new to the cache or whose text changed, merges every good row, and
// stores the merge as the fast-path result only when every row parsed and is at the current parser
// version.
AggregatedTranscriptStats merge_rows(const std::vector<UsageLedgerRow>* rows, std::vector<std::string>& warnings) {
    AggregatedTranscriptStats merged;
    auto& cache = snapshot_cache();
    std::lock_guard lock(cache.mutex);
    // Fast path: every row stands in the cache with the same text, a current parser version, and
    // nothing else is cached.
    if (cache.merged && cache.by_key.size() == rows->size()) {
        bool same = true;
        for (const auto& row : *rows) {
            auto cached = cache.by_key.find(row.session_key);
            if (cached == cache.by_key.end() || cached->second.text != row.snapshot_json ||
                row.parser_version < kCodexUsageParserVersion) {
                same = false;
                break;
            }
        }
        if (same) return *cache.merged;
    }
    // Dropped before rebuilding so that a merge that turns out not to be current is never returned
    // by the fast path.
    cache.merged.reset();
    bool all_current = true;
    std::unordered_set<std::string_view> present;
    for (const auto& row : *rows) {
        present.insert(row.session_key);
        auto cached = cache.by_key.find(row.session_key);
        if (cached == cache.by_key.end() || cached->second.text != row.snapshot_json) {
            auto parsed = parse_json_tracking_duplicates(row.snapshot_json, 64);
            Result<AggregatedTranscriptStats> snapshot = parsed ? read_json_as<AggregatedTranscriptStats>(*parsed)
                                                                : Result<AggregatedTranscriptStats>(fail(parsed.error()));
            // A corrupt snapshot drops its stale cache entry, marks the merge incomplete and is
            // skipped; all_current turns false, so the merge is not cached and the next call
            // parses and warns again.
            if (!snapshot) {
                if (cached != cache.by_key.end()) cache.by_key.erase(cached);
                all_current = false;
                merged.token_data_incomplete = true;
                warnings.push_back(fmt::format("忽略一条损坏的 Codex 匿名用量快照: {}", snapshot.error()));
                continue;
            }
            cached = cache.by_key.insert_or_assign(row.session_key, CachedSnapshot{row.snapshot_json, std::move(*snapshot)}).first;
        }
        // A row from an older parser still counts, but a copy of its stats is flagged incomplete
        // so the cached stats stay untouched; while such rows remain the fast path never applies.
        if (row.parser_version < kCodexUsageParserVersion) all_current = false;
        if (row.parser_version < kCodexUsageParserVersion && !cached->second.stats.token_data_incomplete) {
            auto older = cached->second.stats;
            older.token_data_incomplete = true;
            merge_usage_stats(merged, older);
        } else {
            merge_usage_stats(merged, cached->second.stats);
        }
    }
    // Rows of other databases or removed rows are not kept alive.
    if (cache.by_key.size() > present.size())
        std::erase_if(cache.by_key, [&](const auto& entry) { return !present.contains(entry.first); });
    // The size check also rules out stale entries left over from skipped corrupt rows.
    if (all_current && cache.by_key.size() == rows->size()) cache.merged = merged;
    return merged;
}

// The totals taken here are the ones the sync compares against the stored row to detect a
// regression.
PendingRow pending_row(const std::string& key, const std::string& fingerprint, const AggregatedTranscriptStats& stats) {
    PendingRow row;
    row.session_key = key;
    row.fingerprint = fingerprint;
    row.snapshot = to_json_text(write_json_of(stats));
    row.total_tokens = model_usage_total(stats.model_usage);
    row.total_messages = stats.total_messages;
    return row;
}

// Appends the ".jsonl" files below `folder` in path order: each folder's entries are taken in name
// order and a sub-folder's files where its name falls, which is the order of sorting the whole list
// by path without comparing every pair of paths component by component.
void collect_jsonl(const fs::path& folder, std::vector<fs::path>& out) {
    struct Entry {
        fs::path path;
        bool folder;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // An unreadable folder adds nothing and reports nothing.
    if (ec) return;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        // An iteration error stops the listing but keeps the entries gathered so far.
        if (ec) break;
        // The entry's type comes from the listing itself where the file system reports it; links are
        // never followed.
        std::error_code kind_ec;
        // Links are skipped, and so is any entry whose type cannot be read.
        if (it->is_symlink(kind_ec) || kind_ec) continue;
        if (it->is_directory(kind_ec))
            entries.push_back({it->path(), true});
        else if (!kind_ec && it->is_regular_file(kind_ec) && !kind_ec && it->path().extension() == ".jsonl")
            entries.push_back({it->path(), false});
    }
    // Sorted by raw file name bytes. Example: folder "a" sorts before file "a.jsonl", so
    // "a/x.jsonl" comes before "a.jsonl", as a path sort would put them.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.path.filename().native() < b.path.filename().native(); });
    for (auto& e : entries) {
        if (e.folder)
            collect_jsonl(e.path, out);
        else
            out.push_back(std::move(e.path));
    }
}

}  // namespace

// Only the exact texts "codex" and "all" are accepted; anything else, including other case, fails
// with kInvalidUsageHistoryScope.
Result<UsageHistoryScope> parse_usage_history_scope(std::string_view scope) {
    if (scope == "codex") return UsageHistoryScope::Codex;
    if (scope == "all") return UsageHistoryScope::All;
    return fail(std::string(kInvalidUsageHistoryScope));
}

// In the shown code this never fails; purge and reset take it, and the returned lock holds the
// mutex until it is destroyed.
Result<std::unique_lock<std::mutex>> lock_codex_usage_sync() {
    // std::mutex is not poisoned by a holder that throws: the lock is released by its guard and the
    // next caller simply takes it.
    static std::mutex mutex;
    return std::unique_lock<std::mutex>(mutex);
}

// canonical resolves links and needs the path to exist; when it fails, the path is used as given,
// not made absolute. Invalid UTF-8 is decoded lossily, so two different byte paths may share a
// key.
std::string usage_path_key(const fs::path& path) {
    std::error_code ec;
    auto real = fs::canonical(path, ec);
    return decode_utf8_lossy((ec ? path : real).string());
}

// The stem drops only the last extension: "rollout-1.jsonl" gives "session:rollout-1". Files with
// the same stem in different folders share one label and so one key; an empty or invalid UTF-8
// stem falls back to the resolved path.
std::string codex_session_label(const fs::path& file) {
    auto stem = file.stem().string();
    if (!stem.empty() && !find_utf8_error(stem)) return "session:" + stem;
    return "path:" + usage_path_key(file);
}

// Candidates are listed in precedence order; an empty variable counts as unset, and of two
// candidates that resolve to the same path key only the first is kept.
std::vector<fs::path> codex_usage_home_folders() {
    std::vector<fs::path> candidates;
    auto env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr || *v == '\0') return std::nullopt;
        return std::string(v);
    };
    if (auto v = env("MIVORA_CODEX_HOME")) candidates.emplace_back(*v);
    if (auto v = env("MIVORA_USER_DATA_PATH")) candidates.push_back(fs::path(*v) / "codex-runtime-home" / "home");
    if (auto data = app_data_dir()) candidates.push_back(*data / "codex-runtime-home" / "home");
    if (auto codex = agent_config_dir(AgentConfigLocation::CodexHome)) candidates.push_back(*codex);
    if (auto home = home_dir()) candidates.push_back(*home / ".codex");
    std::vector<fs::path> homes;
    std::set<std::string> seen;
    for (auto& c : candidates)
        if (seen.insert(usage_path_key(c)).second) homes.push_back(std::move(c));
    return homes;
}

// The outer loop runs over the sub-folder names, so every home's "sessions" is scanned before any
// "archived_sessions"; a label already seen drops later files, so a live session wins over its
// archived copy.
std::vector<fs::path> codex_usage_log_files(const std::vector<fs::path>& homes) {
    std::vector<fs::path> out;
    std::set<std::string> folders;
    std::unordered_set<std::string> labels;
    for (const char* sub : {"sessions", "archived_sessions"}) {
        for (const auto& home : homes) {
            auto folder = home / sub;
            // A folder reached through two homes, e.g. by a link, is scanned once.
            if (!folders.insert(usage_path_key(folder)).second) continue;
            std::vector<fs::path> files;
            collect_jsonl(folder, files);  // in path order
            for (auto& f : files)
                if (labels.insert(codex_session_label(f)).second) out.push_back(std::move(f));
        }
    }
    return out;
}

// Despite the name, this returns the log files of all the home folders.
std::vector<fs::path> codex_usage_homes() { return codex_usage_log_files(codex_usage_home_folders()); }

// Returns the merge of the whole ledger after this sync's writes; a failure before the control
// write leaves the previous sync state as it was.
Result<AggregatedTranscriptStats> sync_agent_usage_history(Database& database, const std::vector<fs::path>& files,
                                                           std::int64_t now_ms) {
    // The salt is needed first, since every session key is derived from it.
    auto salt = install_salt(database);
    if (!salt) return fail(salt.error());
    UsageLedgerControl control;
    std::vector<UsageLedgerRow> loaded;
    // The loaded rows by key, and the rows this sync wrote (a later copy of the same label sees them).
    std::unordered_map<std::string_view, const UsageLedgerRow*> ledger;
    std::unordered_map<std::string, UsageLedgerRow> written_rows;
    {
        auto conn = database.lock();
        auto c = read_control(conn.get(), "读取 {} 用量控制状态失败: {}");
        if (!c) return fail(c.error());
        control = std::move(*c);
        auto rows = load_agent_usage_ledger(conn.get());
        if (!rows) return fail(rows.error());
        loaded = std::move(*rows);
        ledger.reserve(loaded.size());
        // The map's views and pointers refer into loaded, which must not change while the map is
        // used.
        for (const auto& row : loaded) ledger.emplace(row.session_key, &row);
    }
    std::vector<std::string> warnings;
    std::vector<PendingRow> writes;
    std::size_t regressions = 0;
    for (const auto& file : files) {
        auto key = session_key_of(*salt, file);
        auto fingerprint = fingerprint_of(file);
        // A file whose metadata cannot be read is skipped, so its stored row stays as it was.
        if (!fingerprint) {
            warnings.push_back(fmt::format("读取 Codex 用量日志元数据失败: {}", fingerprint.error()));
            continue;
        }
        const UsageLedgerRow* stored = nullptr;
        // A row written earlier in this sync takes precedence over the loaded one.
        if (auto w = written_rows.find(key); w != written_rows.end())
            stored = &w->second;
        else if (auto l = ledger.find(key); l != ledger.end())
            stored = l->second;
        // Only an exactly equal version is current; a row of any other version is reparsed even if
        // its fingerprint matches.
        bool current = stored != nullptr && stored->parser_version == kCodexUsageParserVersion;
        // An unchanged, current row costs no parsing at all.
        if (current && stored->source_fingerprint == *fingerprint) continue;
        auto snapshot = read_log(file, control.cleared_at_ms, warnings);
        // read_log has already recorded the warning.
        if (!snapshot) continue;
        auto row = pending_row(key, *fingerprint, *snapshot);
        // If either total fell, the stored snapshot and totals are kept under the new fingerprint,
        // so the file is not reread until it changes again. Example: stored 500 tokens, new read
        // 300, the row keeps 500. A row of another parser version is overwritten even when
        // smaller.
        if (current && (row.total_tokens < stored->total_tokens || row.total_messages < stored->total_messages)) {
            row.snapshot = stored->snapshot_json;
            row.total_tokens = stored->total_tokens;
            row.total_messages = stored->total_messages;
            ++regressions;
        }
        // A second copy of the same label (never produced by the scan, but possible from callers)
        // sees the row this sync wrote.
        UsageLedgerRow written{row.session_key, row.fingerprint, kCodexUsageParserVersion, row.snapshot,
                               row.total_tokens, row.total_messages};
        written_rows.insert_or_assign(key, std::move(written));
        writes.push_back(std::move(row));
    }
    // All writes share one transaction, and any failing upsert returns before commit.
    if (!writes.empty()) {
        auto conn = database.lock();
        auto tx = Transaction::begin(conn.get());
        if (!tx) return fail(fmt::format("保存 {} 匿名用量快照失败: {}", kAgent, tx.error()));
        for (const auto& row : writes)
            if (auto r = upsert_agent_usage_session(conn.get(), row, now_ms); !r) return fail(r.error());
        if (auto r = tx->commit(); !r) return fail(fmt::format("保存 {} 匿名用量快照失败: {}", kAgent, r.error()));
    }
    // One warning counts all regressed sessions of this sync.
    if (regressions > 0)
        warnings.push_back(fmt::format("Codex 用量日志出现回退，已保留上次成功快照（共 {} 个会话）", regressions));
    auto conn = database.lock();
    // Only this sync writes the scope's rows while the sync lock is held: when it wrote none, the
    // ledger is the one loaded above and is merged without reading it again.
    Result<AggregatedTranscriptStats> merged =
        writes.empty() ? Result<AggregatedTranscriptStats>(merge_rows(&loaded, warnings)) : merge_ledger(conn.get(), warnings);
    if (!merged) return fail(merged.error());
    // Records this sync's time and warnings; with no warnings the stored error is cleared.
    if (auto r = write_control(conn.get(), now_ms, join_warnings(warnings)); !r) return fail(r.error());
    return merged;
}

// Rows with both totals zero are not counted as retained; a missing control row leaves the three
// times and error empty.
Result<AgentUsageStorageStatus> read_agent_usage_storage_status(Database& database) {
    auto conn = database.lock();
    AgentUsageStorageStatus status;
    auto s = Statement::prepare(conn.get(), R"sql(SELECT COUNT(*) FROM agent_usage_sessions
                 WHERE agent = ?1 AND (total_tokens > 0 OR total_messages > 0))sql");
    auto wrap = [](const std::string& e) { return fail(fmt::format("统计 {} 已保留会话失败: {}", kAgent, e)); };
    if (!s) return wrap(s.error());
    if (auto b = s->bind(1, kAgent); !b) return wrap(b.error());
    auto row = s->step();
    if (!row) return wrap(row.error());
    if (*row) status.retained_sessions = static_cast<std::uint64_t>(std::max<std::int64_t>(0, sqlite3_column_int64(s->get(), 0)));
    auto control = read_control(conn.get(), "读取 {} 用量状态失败: {}");
    if (!control) return fail(control.error());
    status.cleared_at_ms = control->cleared_at_ms;
    status.last_synced_at_ms = control->last_synced_at_ms;
    status.last_error = control->last_error;
    return status;
}

namespace {
// Binds the arguments in order from index 1, as integer or text by the variant's held type; an
// empty list binds nothing.
Unit exec_bound(sqlite3* conn, std::string_view sql, std::initializer_list<std::variant<std::string_view, std::int64_t>> args,
                std::string_view failure) {
    auto s = Statement::prepare(conn, sql);
    if (!s) return fail_with(failure, s.error());
    int i = 1;
    for (const auto& a : args) {
        auto r = std::holds_alternative<std::int64_t>(a) ? s->bind(i, std::get<std::int64_t>(a))
                                                         : s->bind(i, std::get<std::string_view>(a));
        if (!r) return fail_with(failure, r.error());
        ++i;
    }
    if (auto r = s->run(); !r) return fail_with(failure, r.error());
    return {};
}
}  // namespace

// Takes the sync lock and checks the scope before opening the transaction. Deleted rows leave the
// snapshot cache until the next merge drops their keys.
Result<AgentUsageStorageStatus> purge_agent_usage_history(Database& database, std::string_view scope_text,
                                                          std::int64_t now_ms) {
    auto lock = lock_codex_usage_sync();
    if (!lock) return fail(lock.error());
    auto scope = parse_usage_history_scope(scope_text);
    if (!scope) return fail(scope.error());
    {
        auto conn = database.lock();
        auto tx = Transaction::begin(conn.get());
        if (!tx) return fail_with("开始清除用量历史事务失败: ", tx.error());
        // For codex, the control upsert sets the cutoff to now, which later syncs pass to every
        // log reader, and clears the sync time and error.
        if (*scope == UsageHistoryScope::Codex) {
            if (auto r = exec_bound(conn.get(), "DELETE FROM agent_usage_sessions WHERE agent = ?1", {kAgent},
                                    "清除 codex 用量历史失败: ");
                !r)
                return fail(r.error());
            if (auto r = exec_bound(conn.get(), R"sql(INSERT INTO agent_usage_control (
                            agent, cleared_at_ms, last_synced_at_ms, last_error
                         ) VALUES (?1, ?2, NULL, NULL)
                         ON CONFLICT(agent) DO UPDATE SET
                            cleared_at_ms = excluded.cleared_at_ms,
                            last_synced_at_ms = NULL,
                            last_error = NULL)sql",
                                    {kAgent, now_ms}, "保存 codex 用量清除截止线失败: ");
                !r)
                return fail(r.error());
        } else {
            // "all" deletes every agent's rows, updates every existing control row, then upserts
            // codex's so it has a cutoff even if it had no control row yet.
            if (auto r = exec_bound(conn.get(), "DELETE FROM agent_usage_sessions", {}, "清除全部用量历史失败: "); !r)
                return fail(r.error());
            if (auto r = exec_bound(conn.get(),
                                    "UPDATE agent_usage_control SET cleared_at_ms = ?1, last_synced_at_ms = NULL, last_error = NULL",
                                    {now_ms}, "更新全部用量清除截止线失败: ");
                !r)
                return fail(r.error());
            if (auto r = exec_bound(conn.get(), R"sql(INSERT INTO agent_usage_control (
                            agent, cleared_at_ms, last_synced_at_ms, last_error
                         ) VALUES ('codex', ?1, NULL, NULL)
                         ON CONFLICT(agent) DO UPDATE SET
                            cleared_at_ms = excluded.cleared_at_ms,
                            last_synced_at_ms = NULL,
                            last_error = NULL)sql",
                                    {now_ms}, "保存 Codex 用量清除截止线失败: ");
                !r)
                return fail(r.error());
        }
        // The status is read after commit, so it reflects the purged ledger.
        if (auto r = tx->commit(); !r) return fail_with("提交用量历史清除事务失败: ", r.error());
    }
    return read_agent_usage_storage_status(database);
}

// Unlike a sync, every readable log is reread and rewritten, with no fingerprint skip and no
// regression check; the purge cutoff is kept.
Result<AgentUsageStorageStatus> reset_agent_usage_ledger(Database& database, std::string_view scope_text,
                                                         const std::vector<fs::path>& files, std::int64_t now_ms) {
    auto lock = lock_codex_usage_sync();
    if (!lock) return fail(lock.error());
    auto scope = parse_usage_history_scope(scope_text);
    if (!scope) return fail(scope.error());
    auto salt = install_salt(database);
    if (!salt) return fail(salt.error());
    UsageLedgerControl control;
    {
        auto conn = database.lock();
        auto c = read_control(conn.get(), "读取 {} 用量控制状态失败: {}");
        if (!c) return fail(c.error());
        control = std::move(*c);
    }
    // Every log is read before the ledger is touched, and without the Database lock.
    std::vector<std::string> warnings;
    std::vector<PendingRow> rows;
    std::unordered_set<std::string> keys;
    for (const auto& file : files) {
        auto key = session_key_of(*salt, file);
        auto fingerprint = fingerprint_of(file);
        if (!fingerprint) {
            warnings.push_back(fmt::format("读取 Codex 用量日志元数据失败: {}", fingerprint.error()));
            continue;
        }
        auto snapshot = read_log(file, control.cleared_at_ms, warnings);
        // A key is claimed only after its log was read, so a failed read does not hide a later
        // file with the same label; of two good files with one label the first wins.
        if (!snapshot || !keys.insert(key).second) continue;
        rows.push_back(pending_row(key, *fingerprint, *snapshot));
    }
    {
        auto conn = database.lock();
        auto tx = Transaction::begin(conn.get());
        if (!tx) return fail_with("开始重建用量历史事务失败: ", tx.error());
        if (*scope == UsageHistoryScope::Codex) {
            if (auto r = exec_bound(conn.get(), "DELETE FROM agent_usage_sessions WHERE agent = ?1", {kAgent},
                                    "重建前清除 codex 用量账本失败: ");
                !r)
                return fail(r.error());
            // This only touches an existing control row; when none exists, write_control creates
            // it below.
            if (auto r = exec_bound(conn.get(),
                                    "UPDATE agent_usage_control SET last_synced_at_ms = NULL, last_error = NULL WHERE agent = ?1",
                                    {kAgent}, "重置 codex 用量同步状态失败: ");
                !r)
                return fail(r.error());
        } else {
            if (auto r = exec_bound(conn.get(), "DELETE FROM agent_usage_sessions", {}, "重建前清除全部用量账本失败: "); !r)
                return fail(r.error());
            if (auto r = exec_bound(conn.get(), "UPDATE agent_usage_control SET last_synced_at_ms = NULL, last_error = NULL",
                                    {}, "重置全部用量同步状态失败: ");
                !r)
                return fail(r.error());
        }
        // The hook runs before each row's upsert, letting a failure abort the transaction part way
        // through.
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (const auto& hook = rebuild_hook())
                if (auto r = hook(i); !r) return fail(fmt::format("保存 {} 匿名用量快照失败: {}", kAgent, r.error()));
            if (auto r = upsert_agent_usage_session(conn.get(), rows[i], now_ms); !r) return fail(r.error());
        }
        // Merged on the same connection inside the open transaction, so the freshly upserted rows
        // are included before commit.
        auto merged = merge_ledger(conn.get(), warnings);
        if (!merged) return fail(merged.error());
        if (auto r = write_control(conn.get(), now_ms, join_warnings(warnings)); !r) return fail(r.error());
        if (auto r = tx->commit(); !r) return fail_with("提交用量历史重建事务失败: ", r.error());
    }
    return read_agent_usage_storage_status(database);
}

// An empty function turns the hook off.
void set_usage_ledger_rebuild_hook(std::function<Unit(std::size_t)> hook) { rebuild_hook() = std::move(hook); }

}  // namespace mivora
