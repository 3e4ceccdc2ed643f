/*
 * Reads token usage that other coding agents leave on disk (OpenCode SQLite databases, Qoder's
 * database and CLI transcripts, Pi session JSONL files) and turns each store into
 * AggregatedTranscriptStats. Each reader first gathers candidate rows or lines, then drops entries
 * a store reports more than once, then feeds the survivors to add_usage_event with one shared
 * UsageSessionSpans, and calls close_usage_sessions last. A store that cannot be opened or read
 * gives a failed Result with a message, while single unusable rows or lines are skipped.
 * ForeignDatabase, the json member helpers and the timestamp converters are shared by all three
 * readers.
 */
#include "features/agent_usage/local_store_usage.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>

#include <fmt/ranges.h>
#include <cmath>
#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "agents/agent_config/agent_config_paths.hpp"
#include "core/paths.hpp"
#include "core/utf8_text.hpp"
#include "features/agent_usage/usage_ledger.hpp"
#include "features/agent_usage/usage_lines.hpp"
#include "features/agent_usage/usage_local_time.hpp"

namespace mivora {
namespace fs = std::filesystem;

namespace {

// An unset variable and an empty one both give none, so an empty XDG_DATA_HOME or OPENCODE_DB
// falls back exactly like an unset one.
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

// Strips whitespace byte by byte from both ends and returns a copy. The unsigned char cast keeps
// std::isspace defined for bytes above 0x7F in UTF-8 text.
std::string trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

// Lookup that tolerates null: it gives nullptr when the object is null, not a JSON object, or
// lacks the key. This lets chains like member(member(&data, "tokens"), "cache") run without checks
// at each step.
const json* member(const json* object, const char* key) {
    if (object == nullptr || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

// Only JSON strings count. A string that is blank after trimming gives none, the same as a missing
// key.
std::optional<std::string> trimmed_text(const json* v) {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    auto t = trim(v->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return t;
}

// A read-only connection to another tool's database.
class ForeignDatabase {
public:
    // When the open fails, SQLite may still return a handle carrying the specific message. Without
    // one, the generic text for the code is used. The handle is closed on both failure paths.
    static Result<ForeignDatabase> open(const fs::path& path) {
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        if (rc != SQLITE_OK) {
            std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
            sqlite3_close(db);
            return fail(std::move(message));
        }
        // Waits up to one second on a lock held by the owning tool instead of failing at once with
        // SQLITE_BUSY.
        sqlite3_busy_timeout(db, 1000);
        // SQLite opens lazily: a file that is not a database (or is locked) shows only on its first
        // read, and the schema probes would take that for "no such table".
        if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::string message = sqlite3_errmsg(db);
            sqlite3_close(db);
            return fail(std::move(message));
        }
        return ForeignDatabase(db);
    }
    // The moved-from object is left with a null handle, so only one destructor ever closes a given
    // connection.
    ForeignDatabase(ForeignDatabase&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    ForeignDatabase& operator=(ForeignDatabase&&) = delete;
    ~ForeignDatabase() { sqlite3_close(db_); }
    sqlite3* get() const { return db_; }

    // A prepare failure reads as "table absent". The name is bound as a parameter, and
    // SQLITE_TRANSIENT makes SQLite copy it because a string_view need not end in NUL.
    bool table_exists(std::string_view table) const {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 LIMIT 1", -1, &s,
                               nullptr) != SQLITE_OK)
            return false;
        sqlite3_bind_text(s, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
        bool found = sqlite3_step(s) == SQLITE_ROW;
        sqlite3_finalize(s);
        return found;
    }
    // `table` is one of our fixed names, never outside input.
    bool column_exists(std::string_view table, std::string_view column) const {
        sqlite3_stmt* s = nullptr;
        auto sql = fmt::format("PRAGMA table_info({})", table);
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return false;
        bool found = false;
        while (!found && sqlite3_step(s) == SQLITE_ROW) {
            auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
            found = name != nullptr && column == name;
        }
        sqlite3_finalize(s);
        return found;
    }
    // Always produces a result column with the given name, either real or NULL. Row readers find
    // values by name through column_index, and a NULL column then reads as absent because its
    // storage type is not TEXT or INTEGER.
    std::string column_or_null(std::string_view table, std::string_view alias, std::string_view column) const {
        return column_exists(table, column) ? fmt::format("{}.{} AS {}", alias, column, column)
                                            : fmt::format("NULL AS {}", column);
    }

    // Runs `sql`, handing each row to `on_row`; a failed step ends the rows with its message.
    Unit query(const std::string& sql, const std::function<void(sqlite3_stmt*)>& on_row) const {
        // A prepare failure returns before any row. The step error message is copied before
        // sqlite3_finalize, which can replace the connection's last error.
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return fail(sqlite3_errmsg(db_));
        for (;;) {
            int rc = sqlite3_step(s);
            if (rc == SQLITE_ROW) {
                on_row(s);
                continue;
            }
            std::string message = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
            sqlite3_finalize(s);
            if (rc == SQLITE_DONE) return {};
            return fail(std::move(message));
        }
    }

private:
    explicit ForeignDatabase(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

// Linear search over the result column names, run for every value read. It gives -1 when the query
// has no such column.
int column_index(sqlite3_stmt* s, std::string_view name) {
    for (int i = 0, n = sqlite3_column_count(s); i < n; ++i)
        if (const char* c = sqlite3_column_name(s, i); c && name == c) return i;
    return -1;
}

// Only the TEXT storage class counts, so integers, blobs and NULL give none. The length comes from
// sqlite3_column_bytes, which is read after sqlite3_column_text, so the copy is exact.
std::optional<std::string> row_text(sqlite3_stmt* s, std::string_view name) {
    int i = column_index(s, name);
    if (i < 0 || sqlite3_column_type(s, i) != SQLITE_TEXT) return std::nullopt;
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

// Only INTEGER storage counts. A timestamp stored as REAL or text gives none here.
std::optional<std::int64_t> row_int(sqlite3_stmt* s, std::string_view name) {
    int i = column_index(s, name);
    if (i < 0 || sqlite3_column_type(s, i) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(s, i);
}

// A missing or non-positive count becomes 0.
std::uint64_t row_count(sqlite3_stmt* s, std::string_view name) {
    auto v = row_int(s, name);
    return v && *v > 0 ? static_cast<std::uint64_t>(*v) : 0;
}

// json_timestamp_value: a present, valid value.
std::optional<std::int64_t> json_timestamp(const json* v) {
    // A string must be entirely an integer after trimming: "1700000000" passes, while "17e8" and
    // "12abc" give none. Negative integers and negative numeric strings pass through unchanged.
    if (v == nullptr) return std::nullopt;
    if (v->is_string()) {
        auto t = trim(v->get_ref<const std::string&>());
        std::int64_t out = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
        if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
        return out;
    }
    // For nlohmann::json, is_number_integer is also true for unsigned values, so those are
    // excluded here and clamped to INT64_MAX below.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        return u > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(u);
    }
    // Floats must be positive and finite and are truncated. The 9.2e18 cut-off lies below 2^63, so
    // every value that reaches the cast fits in int64.
    if (v->is_number_float()) {
        double d = v->get<double>();
        if (!(d > 0) || !std::isfinite(d)) return std::nullopt;
        return d >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// Seconds below 10^10 are made milliseconds; outside the calendar's range gives none.
std::optional<UsageInstant> instant_of_stamp(std::int64_t value) {
    // Example: 1700000000 is below 10^10, so it is read as seconds and becomes 1700000000000 ms,
    // while 1700000000000 is kept as milliseconds.
    std::int64_t ms = value < 10'000'000'000LL ? value * 1000 : value;
    constexpr std::int64_t kLimit = 253402300799999LL;  // 9999-12-31T23:59:59.999Z
    // Only the upper bound is checked here. Anything past the last millisecond of year 9999 gives
    // none.
    if (ms > kLimit) return std::nullopt;
    return usage_instant_from_ms(ms);
}

// One row from either a session table or a message table. from_session_table decides which part is
// meaningful: the token columns for session rows, or the JSON text in data for message rows. A
// missing id or session id is stored as "unknown".
struct OpenCodeRow {
    std::optional<std::int64_t> time_created, time_updated;
    std::string id, session_id, data;
    std::optional<std::string> session_model;
    bool from_session_table = false;
    // Session rows: their token columns.
    std::uint64_t input = 0, output = 0, reasoning = 0, cache_read = 0, cache_write = 0;
};

// Every path returns a value, which is why the caller dereferences the result. It tries these in
// order: labels at the top level of data, then "model" as an object or as a string holding a JSON
// object, then the session's model column (a JSON object's label, else the trimmed raw text), then
// "unknown". Data that is not an object gives "unknown".
std::optional<std::string> model_label_of(const json& data, const std::optional<std::string>& session_model) {
    if (!data.is_object()) return "unknown";
    if (auto m = opencode_model_label(data)) return m;
    if (const json* model = member(&data, "model")) {
        if (model->is_object()) {
            if (auto m = opencode_model_label(*model)) return m;
        } else if (model->is_string()) {
            json inner = json::parse(model->get_ref<const std::string&>(), nullptr, false);
            if (inner.is_object())
                if (auto m = opencode_model_label(inner)) return m;
        }
    }
    if (session_model) {
        auto t = trim(*session_model);
        if (!t.empty()) {
            json parsed = json::parse(t, nullptr, false);
            if (parsed.is_object()) return opencode_model_label(parsed).value_or("unknown");
            return t;
        }
    }
    return "unknown";
}

// Unparseable data gives none. Token parts default to 0 when absent. Example: input 100, output
// 20, cache read 30, no reasoning or write, reported total 200 gives sum 150 and total 200, and
// the extra 50 becomes other_tokens. A message with no usable time, or a time past the calendar
// limit, gives no event.
std::optional<UsageEvent> opencode_message_event(const OpenCodeRow& row) {
    json data = json::parse(row.data, nullptr, false);
    if (data.is_discarded()) return std::nullopt;
    const json* tokens = member(&data, "tokens");
    const json* cache = member(tokens, "cache");
    std::uint64_t input = json_token_count(member(tokens, "input")), output = json_token_count(member(tokens, "output")),
                  reasoning = json_token_count(member(tokens, "reasoning")),
                  read = json_token_count(member(cache, "read")), write = json_token_count(member(cache, "write")),
                  reported = json_token_count(member(tokens, "total"));
    std::uint64_t sum = saturating_add(saturating_add(saturating_add(input, output), saturating_add(reasoning, read)), write);
    std::uint64_t total = std::max(sum, reported);
    const json* time = member(&data, "time");
    std::optional<std::int64_t> stamp;
    // Time order of preference: the message's completed time, then its created time, then the
    // row's time_updated and time_created columns. The first positive value wins.
    for (auto candidate : {json_timestamp(member(time, "completed")), json_timestamp(member(time, "created")),
                           row.time_updated, row.time_created}) {
        if (candidate && *candidate > 0) {
            stamp = candidate;
            break;
        }
    }
    if (!stamp) return std::nullopt;
    auto at = instant_of_stamp(*stamp);
    if (!at) return std::nullopt;
    UsageEvent e;
    // When the session id column was missing, the message's own id stands in as the session key.
    e.session_key = row.session_id == "unknown" ? row.id : row.session_id;
    e.model = *model_label_of(data, row.session_model);
    e.total_tokens = total;
    e.tokens.input_tokens = input;
    e.tokens.output_tokens = output;
    e.tokens.cache_read_tokens = read;
    e.tokens.cache_creation_tokens = write;
    e.tokens.reasoning_output_tokens = reasoning;
    // total is the maximum of sum and the reported total, so this subtraction cannot underflow.
    e.tokens.other_tokens = total - sum;
    e.tokens.total_tokens = total;
    e.timestamp = *at;
    return e;
}

// The data column defaults to "{}". That parses as an empty object, so the row yields zero tokens
// and takes its time from the row columns.
OpenCodeRow read_opencode_row(sqlite3_stmt* s, bool from_session_table) {
    OpenCodeRow row;
    row.id = row_text(s, "id").value_or("unknown");
    row.session_id = row_text(s, "session_id").value_or("unknown");
    row.time_created = row_int(s, "time_created");
    row.time_updated = row_int(s, "time_updated");
    row.session_model = row_text(s, "session_model");
    row.from_session_table = from_session_table;
    if (from_session_table) {
        row.input = row_count(s, "tokens_input");
        row.output = row_count(s, "tokens_output");
        row.reasoning = row_count(s, "tokens_reasoning");
        row.cache_read = row_count(s, "tokens_cache_read");
        row.cache_write = row_count(s, "tokens_cache_write");
    } else {
        row.data = row_text(s, "data").value_or("{}");
    }
    return row;
}

}  // namespace

// Floats are truncated when positive and finite, and NaN, infinities and values of 0 or less count
// as 0. 18446744073709551615.0 rounds to 2^64 as a double, so the >= test keeps the cast in range.
// Booleans are refused before the remaining kinds are passed to lenient_count.
std::uint64_t json_token_count(const json* v) {
    if (v == nullptr) return 0;
    if (v->is_number_float()) {
        double d = v->get<double>();
        if (!(d > 0) || !std::isfinite(d)) return 0;
        return d >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(d);
    }
    if (v->is_boolean()) return 0;
    return lenient_count(v);
}

// Recursive. A string counts when it is not blank, an array when any element counts, and an object
// when its "text" or "thinking" counts or it has a non-blank "name". Numbers, booleans and null
// never count.
bool has_visible_content(const json* v) {
    if (v == nullptr) return false;
    if (v->is_string()) return !trim(v->get_ref<const std::string&>()).empty();
    if (v->is_array()) return std::any_of(v->begin(), v->end(), [](const json& e) { return has_visible_content(&e); });
    if (v->is_object()) {
        if (has_visible_content(member(v, "text"))) return true;
        if (has_visible_content(member(v, "thinking"))) return true;
        return trimmed_text(member(v, "name")).has_value();
    }
    return false;
}

// Takes the first non-blank of modelID, modelId and id, and the first non-blank of providerID and
// providerId, then joins them as "provider/model". A provider with no model gives none.
std::optional<std::string> opencode_model_label(const json& object) {
    std::optional<std::string> model, provider;
    for (const char* key : {"modelID", "modelId", "id"})
        if (!model) model = trimmed_text(member(&object, key));
    for (const char* key : {"providerID", "providerId"})
        if (!provider) provider = trimmed_text(member(&object, key));
    if (!model) return std::nullopt;
    return provider ? *provider + "/" + *model : *model;
}

// Walks the folder recursively. A folder that does not exist is not an error. Symlinked files and
// directories are both skipped, which also rules out link loops. Keying by usage_path_key sorts
// the files and stores each key once. Any error while iterating fails the whole collection.
Unit collect_jsonl_files(const fs::path& folder, std::map<std::string, fs::path>& out) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) return {};
    fs::directory_iterator it(folder, ec);
    if (ec) return fail_with("读取本地会话目录失败: ", ec.message());
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return fail_with("读取本地会话条目失败: ", ec.message());
        std::error_code kind_ec;
        auto status = it->symlink_status(kind_ec);
        if (kind_ec) return fail_with("读取本地会话条目失败: ", kind_ec.message());
        if (fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
            if (auto r = collect_jsonl_files(it->path(), out); !r) return r;
        } else if (it->path().extension() == ".jsonl") {
            out[usage_path_key(it->path())] = it->path();
        }
    }
    if (ec) return fail_with("读取本地会话条目失败: ", ec.message());
    return {};
}

// Not recursive. An iteration error quietly ends the walk and keeps what was found. A name must be
// valid UTF-8 and be either opencode.db or opencode-*.db. Directories and symlinks are left out.
std::vector<fs::path> opencode_database_files(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (find_utf8_error(name)) continue;
        if (name != "opencode.db" && !(name.starts_with("opencode-") && name.ends_with(".db"))) continue;
        std::error_code kind_ec;
        auto status = it->symlink_status(kind_ec);
        if (kind_ec || fs::is_directory(status) || fs::is_symlink(status)) continue;
        out.push_back(it->path());
    }
    return out;
}

// The base folder is $XDG_DATA_HOME, else ~/.local/share, else the current directory, with
// /opencode appended. OPENCODE_DB overrides the scan: ":memory:" or a path that does not exist
// gives no databases, and a relative path is resolved under the base. The scanned list is sorted
// because earlier databases claim session ids first in read_opencode_usage_stats.
std::vector<fs::path> opencode_usage_databases() {
    fs::path data;
    if (auto x = env_value("XDG_DATA_HOME"))
        data = *x;
    else if (auto home = home_dir())
        data = *home / ".local" / "share";
    else
        data = ".";
    data /= "opencode";
    if (auto db = env_value("OPENCODE_DB")) {
        if (*db == ":memory:") return {};
        fs::path p(*db);
        if (p.is_relative()) p = data / p;
        std::error_code ec;
        if (!fs::exists(p, ec)) return {};
        return {p};
    }
    auto files = opencode_database_files(data);
    std::sort(files.begin(), files.end());
    return files;
}

// For each database, reads session_v2 and then session. Each session table gives per-session token
// columns plus the assistant messages of its paired message tables. A session id read from an
// earlier session table is claimed. Later tables and databases then skip both session rows and
// messages for that id.
Result<AggregatedTranscriptStats> read_opencode_usage_stats(const std::vector<fs::path>& databases) {
    std::vector<OpenCodeRow> rows;
    std::unordered_set<std::string> claimed;  // session ids of earlier session tables
    for (const auto& path : databases) {
        auto db = ForeignDatabase::open(path);
        if (!db) return fail(fmt::format("打开 OpenCode 数据库失败 {}: {}", path.string(), db.error()));
        // Whether a v2 schema exists decides which message tables the legacy session table reads.
        bool has_v2 = db->table_exists("session_v2");
        for (std::string_view table : {"session_v2", "session"}) {
            if (!db->table_exists(table)) continue;
            std::string model = db->column_exists(table, "model") ? "s.model AS session_model" : "NULL AS session_model";
            std::vector<std::string> tokens;
            for (auto c : {"tokens_input", "tokens_output", "tokens_reasoning", "tokens_cache_read", "tokens_cache_write"})
                tokens.push_back(db->column_or_null(table, "s", c));
            // ORDER BY s.id keeps the row order stable between runs, which the duplicate handling
            // below relies on.
            auto sql = fmt::format("SELECT s.id AS id, s.id AS session_id, {}, {}, {}, {} FROM {} s ORDER BY s.id",
                                   db->column_or_null(table, "s", "time_created"),
                                   db->column_or_null(table, "s", "time_updated"), model, fmt::join(tokens, ", "), table);
            // This table's own ids are collected apart and added to claimed only after its
            // messages are read. Otherwise the claim would block this table's own messages.
            std::unordered_set<std::string> mine;
            auto r = db->query(sql, [&](sqlite3_stmt* s) {
                auto row = read_opencode_row(s, true);
                if (claimed.contains(row.session_id)) return;
                mine.insert(row.session_id);
                rows.push_back(std::move(row));
            });
            if (!r) return fail_with("读取 OpenCode session 统计失败: ", r.error());
            std::vector<std::string_view> message_tables;
            // session_v2 pairs only with session_message. The legacy session table reads only
            // message when a v2 schema is present, and reads both tables when it is not.
            if (table == "session_v2")
                message_tables = {"session_message"};
            else if (has_v2)
                message_tables = {"message"};
            else
                message_tables = {"session_message", "message"};
            std::unordered_set<std::string> served;  // sessions whose messages came from an earlier table
            // For each session, the first message table that yields any usable message serves it,
            // and later tables skip that session. This stops the same messages stored in two
            // tables from being counted twice.
            for (auto mt : message_tables) {
                if (!db->table_exists(mt)) continue;
                // Assistant messages are found by the type column when it exists, else by the role
                // inside the JSON data.
                std::string role = db->column_exists(mt, "type")
                                       ? "m.type = 'assistant'"
                                       : "json_valid(m.data) AND json_extract(m.data, '$.role') = 'assistant'";
                bool m_created = db->column_exists(mt, "time_created");
                // In a forked session, messages created before the session itself are treated as
                // inherited from its parent and left out. The filter needs all three time and fork
                // columns; without them every message passes.
                std::string fork = db->column_exists(table, "fork_session_id") && db->column_exists(table, "time_created") && m_created
                                       ? "(s.fork_session_id IS NULL OR m.time_created >= s.time_created)"
                                       : "1 = 1";
                auto msql = fmt::format(
                    "SELECT m.id AS id, m.session_id AS session_id, {}, {}, m.data AS data, {} FROM {} m JOIN {} s ON "
                    "s.id = m.session_id WHERE {} AND {} ORDER BY {}, m.id",
                    db->column_or_null(mt, "m", "time_created"), db->column_or_null(mt, "m", "time_updated"), model, mt,
                    table, role, fork, m_created ? "m.time_created" : "m.id");
                std::unordered_set<std::string> yielded;
                auto mr = db->query(msql, [&](sqlite3_stmt* s) {
                    auto row = read_opencode_row(s, false);
                    if (claimed.contains(row.session_id) || served.contains(row.session_id)) return;
                    // Rows that cannot form an event (bad JSON, no usable time) are dropped here.
                    // The dereferences of opencode_message_event on message rows further down rely
                    // on this check.
                    if (!opencode_message_event(row)) return;
                    yielded.insert(row.session_id);
                    rows.push_back(std::move(row));
                });
                if (!mr) return fail_with("读取 OpenCode message 统计失败: ", mr.error());
                // served grows only after the whole table is read, so messages within one table
                // never block each other.
                served.insert(yielded.begin(), yielded.end());
            }
            claimed.insert(mine.begin(), mine.end());
        }
    }
    // The same row read from two databases counts once: the later update wins, then the larger total.
    struct Kept {
        std::size_t index;
        std::uint64_t total;
    };
    // A row is identified by session id, row id and kind. A session row and a message row with the
    // same ids are therefore never merged.
    std::map<std::tuple<std::string, std::string, bool>, Kept> unique;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        // The total compared below is the sum of the five token columns for a session row, or the
        // event total for a message row.
        std::uint64_t total = row.from_session_table
                                  ? row.input + row.output + row.reasoning + row.cache_read + row.cache_write
                                  : opencode_message_event(row)->total_tokens;
        auto key = std::make_tuple(row.session_id, row.id, row.from_session_table);
        auto [it, fresh] = unique.try_emplace(key, Kept{i, total});
        if (fresh) {
            order.push_back(i);
            continue;
        }
        const auto& kept = rows[it->second.index];
        auto kept_t = kept.time_updated.value_or(INT64_MIN), new_t = row.time_updated.value_or(INT64_MIN);
        // A later time_updated wins, and a missing time counts as the oldest. On equal times the
        // larger total wins. Example: the kept row has time 100 and total 50, and a new row has
        // time 100 and total 80. The new row replaces it in the first-seen position of order.
        if (new_t > kept_t || (new_t == kept_t && total > it->second.total)) {
            std::replace(order.begin(), order.end(), it->second.index, i);
            it->second = Kept{i, total};
        }
    }
    AggregatedTranscriptStats stats;
    UsageSessionSpans spans;
    std::map<std::string, AgentUsageTokenBreakdown> counted;
    // First pass: message events are recorded and summed per session key and per token category.
    // The second pass needs these sums.
    for (auto i : order) {
        if (rows[i].from_session_table) continue;
        auto e = opencode_message_event(rows[i]);
        counted[e->session_key].add(e->tokens);
        add_usage_event(stats, spans, *e);
    }
    // Second pass: the part of a session row's token columns that its messages do not explain is
    // counted as undated tokens. Example: session input 500, message input 300, giving 200 extra
    // input. A session with no messages adds its whole columns.
    for (auto i : order) {
        const auto& row = rows[i];
        if (!row.from_session_table) continue;
        std::string key = row.session_id == "unknown" ? row.id : row.session_id;
        AgentUsageTokenBreakdown seen;
        if (auto it = counted.find(key); it != counted.end()) seen = it->second;
        // Clamps at zero, so messages that exceed a session's columns add nothing negative.
        auto over = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
        AgentUsageTokenBreakdown extra;
        extra.input_tokens = over(row.input, seen.input_tokens);
        extra.output_tokens = over(row.output, seen.output_tokens);
        extra.reasoning_output_tokens = over(row.reasoning, seen.reasoning_output_tokens);
        extra.cache_read_tokens = over(row.cache_read, seen.cache_read_tokens);
        extra.cache_creation_tokens = over(row.cache_write, seen.cache_creation_tokens);
        extra.recompute_total();
        if (extra.total_tokens > 0) {
            stats.undated_tokens = saturating_add(stats.undated_tokens, extra.total_tokens);
            auto& unknown = stats.model_usage["unknown"];
            // The whole extra total goes into the input_tokens field of model "unknown", because
            // the real split and model are not known.
            unknown.input_tokens = saturating_add(unknown.input_tokens, extra.total_tokens);
            stats.token_breakdown.add(extra);
            stats.token_data_incomplete = true;
        }
        // A session row widens its session's span even when it adds no extra tokens.
        for (auto stamp : {row.time_created, row.time_updated})
            if (stamp && *stamp > 0)
                if (auto at = instant_of_stamp(*stamp)) widen_usage_session(spans, key, *at);
    }
    // Runs after every event and span widening, which it needs to close the sessions.
    close_usage_sessions(stats, spans);
    return stats;
}

// ---- Qoder ---------------------------------------------------------------------------------------

std::vector<fs::path> qoder_usage_databases() {
    // A std::set both removes duplicates and sorts the paths. Paths are canonicalized so that one
    // file reached by two paths is read once, and the given path is kept when canonicalization
    // fails.
    std::set<fs::path> out;
    fs::path config;
    if (auto x = env_value("XDG_CONFIG_HOME"))
        config = *x;
    else if (auto home = home_dir())
        config = *home / ".config";
    // For each variant, the first match wins: <PREFIX>_DB_PATH, then
    // <PREFIX>_HOME/SharedClientCache/..., then the config folder. A candidate that is not a
    // regular file, or no candidate at all, is skipped.
    for (auto [prefix, folder] : {std::pair{"QODER", "Qoder"}, std::pair{"QODER_CN", "QoderCN"}}) {
        fs::path candidate;
        if (auto p = env_value(fmt::format("{}_DB_PATH", prefix).c_str()))
            candidate = *p;
        else if (auto h = env_value(fmt::format("{}_HOME", prefix).c_str()))
            candidate = fs::path(*h) / "SharedClientCache" / "cache" / "db" / "local.db";
        else if (!config.empty())
            candidate = config / folder / "SharedClientCache" / "cache" / "db" / "local.db";
        std::error_code ec;
        if (candidate.empty() || !fs::is_regular_file(candidate, ec)) continue;
        auto canonical = fs::canonical(candidate, ec);
        out.insert(ec ? candidate : canonical);
    }
    return {out.begin(), out.end()};
}

// Each variant's config dir variable overrides its default folder under home. Listed folders may
// not exist; collect_jsonl_files accepts a missing folder.
std::vector<fs::path> qoder_transcript_folders() {
    std::vector<fs::path> out;
    auto home = home_dir();
    if (auto d = env_value("QODER_CONFIG_DIR"))
        out.push_back(fs::path(*d) / "projects");
    else if (home)
        out.push_back(*home / ".qoder" / "projects");
    if (auto d = env_value("QODERCN_CONFIG_DIR"))
        out.push_back(fs::path(*d) / "projects");
    else if (home)
        out.push_back(*home / ".qoder-cn" / "projects");
    return out;
}

// Database rows and transcript lines are both keyed "session:id" and then merged. A message found
// in both sources is counted once as a message, and its tokens come from the database whenever the
// database has any for that key.
Result<AggregatedTranscriptStats> read_qoder_usage_stats(const std::vector<fs::path>& databases,
                                                         const std::vector<fs::path>& transcript_folders) {
    struct Item {
        std::string key;
        UsageEvent event;
        bool has_tokens = false;
    };
    std::vector<Item> db_rows, lines;
    std::map<std::string, fs::path> files;
    for (const auto& folder : transcript_folders)
        if (auto r = collect_jsonl_files(folder, files); !r) return fail(r.error());
    for (const auto& path : databases) {
        auto db = ForeignDatabase::open(path);
        if (!db) return fail(fmt::format("打开 Qoder 本地数据库失败 {}: {}", path.string(), db.error()));
        if (!db->table_exists("chat_message")) continue;
        bool usable = true;
        // All five columns are required. A database missing any of them is skipped without error.
        for (auto c : {"id", "session_id", "role", "token_info", "gmt_create"}) usable = usable && db->column_exists("chat_message", c);
        if (!usable) continue;
        auto sql = fmt::format(
            "SELECT cm.id, cm.session_id, cm.token_info, {}, cm.gmt_create, {} FROM chat_message cm WHERE cm.role = "
            "'assistant' ORDER BY cm.gmt_create, cm.rowid",
            db->column_or_null("chat_message", "cm", "model_info"), db->column_or_null("chat_message", "cm", "content"));
        auto r = db->query(sql, [&](sqlite3_stmt* s) {
            auto id = row_text(s, "id").value_or("unknown"), session = row_text(s, "session_id").value_or("unknown");
            json info = json::parse(row_text(s, "token_info").value_or(""), nullptr, false);
            // Unparseable token_info leaves ip null, so every count reads 0.
            const json* ip = info.is_discarded() ? nullptr : &info;
            std::uint64_t prompt = json_token_count(member(ip, "prompt_tokens")),
                          cached = json_token_count(member(ip, "cached_tokens")),
                          completion = json_token_count(member(ip, "completion_tokens"));
            // Cached tokens are part of the prompt. Example: prompt 1000, cached 1200, completion
            // 50 gives cache read 1000, input 0 and total 1050.
            std::uint64_t total = saturating_add(prompt, completion);
            bool content = false;
            if (auto c = row_text(s, "content")) {
                json parsed = json::parse(*c, nullptr, false);
                // Content that is not JSON counts when it is not blank, and JSON content is judged
                // by has_visible_content.
                content = parsed.is_discarded() ? !trim(*c).empty() : has_visible_content(&parsed);
            }
            auto created = row_int(s, "gmt_create");
            // Rows with neither tokens nor visible content, and rows without gmt_create, are
            // skipped.
            if ((total == 0 && !content) || !created) return;
            auto at = instant_of_stamp(*created);
            if (!at) return;
            // The model falls back to "agent" when model_info is missing, unparseable, or has no
            // model_key or modelKey.
            std::string model = "agent";
            json mi = json::parse(row_text(s, "model_info").value_or(""), nullptr, false);
            if (auto m = trimmed_text(member(&mi, "model_key"))) model = *m;
            else if (auto m2 = trimmed_text(member(&mi, "modelKey"))) model = *m2;
            Item item;
            item.key = session + ":" + id;
            item.event.session_key = session;
            item.event.model = "Qoder / " + model;
            item.event.total_tokens = total;
            item.event.tokens.cache_read_tokens = std::min(cached, prompt);
            item.event.tokens.input_tokens = prompt - item.event.tokens.cache_read_tokens;
            item.event.tokens.output_tokens = completion;
            item.event.tokens.recompute_total();
            item.event.timestamp = *at;
            item.has_tokens = total > 0;
            db_rows.push_back(std::move(item));
        });
        if (!r) return fail_with("读取 Qoder 用量记录失败: ", r.error());
    }
    for (const auto& [key, file] : files) {
        auto read = read_usage_lines(file, [&](std::string_view text, std::uint64_t) {
            json v = json::parse(text, nullptr, false);
            // Only assistant lines that have a message object and a session id (sessionId, else
            // session_id) are used.
            if (v.is_discarded() || !v.is_object() || trimmed_text(member(&v, "type")) != "assistant") return true;
            const json* message = member(&v, "message");
            if (message == nullptr) return true;
            auto session = trimmed_text(member(&v, "sessionId"));
            if (!session) session = trimmed_text(member(&v, "session_id"));
            if (!session) return true;
            const json* usage = member(message, "usage");
            std::uint64_t in = json_token_count(member(usage, "input_tokens")), out = json_token_count(member(usage, "output_tokens")),
                          cr = json_token_count(member(usage, "cache_read_input_tokens")),
                          cc = json_token_count(member(usage, "cache_creation_input_tokens"));
            std::uint64_t total = saturating_add(saturating_add(in, out), saturating_add(cr, cc));
            // A zero-token line is kept only when it reports positive credits or has visible
            // content.
            if (total == 0) {
                const json* credits = member(usage, "credits");
                bool paid = credits && credits->is_number() && credits->get<double>() > 0;
                if (!paid && !has_visible_content(member(message, "content"))) return true;
            }
            // The line's id comes from message.id, then request_id, then uuid. Without one the
            // line cannot be matched to the database and is skipped.
            auto id = trimmed_text(member(message, "id"));
            if (!id) id = trimmed_text(member(&v, "request_id"));
            if (!id) id = trimmed_text(member(&v, "uuid"));
            if (!id) return true;
            auto ts = trimmed_text(member(&v, "timestamp"));
            // An RFC 3339 timestamp is required.
            auto at = ts ? parse_rfc3339(*ts) : std::nullopt;
            if (!at) return true;
            Item item;
            item.key = *session + ":" + *id;
            item.event.session_key = *session;
            item.event.model = "Qoder / " + trimmed_text(member(message, "model")).value_or("agent");
            item.event.total_tokens = total;
            item.event.tokens.input_tokens = in;
            item.event.tokens.output_tokens = out;
            item.event.tokens.cache_read_tokens = cr;
            item.event.tokens.cache_creation_tokens = cc;
            item.event.tokens.recompute_total();
            item.event.timestamp = *at;
            item.has_tokens = total > 0;
            lines.push_back(std::move(item));
            return true;
        });
        if (!read) {
            return fail_with(read.error().kind == UsageLineFailure::Open ? "读取 Qoder CLI 会话失败: " : "读取 Qoder CLI 记录失败: ",
                             read.error().message);
        }
    }
    std::unordered_set<std::string> line_keys;
    for (const auto& l : lines) line_keys.insert(l.key);
    std::unordered_map<std::string, bool> db_keys;  // key → has tokens
    AggregatedTranscriptStats stats;
    UsageSessionSpans spans;
    // db_keys records whether any database row with a key had tokens. A row with no matching
    // transcript line is a normal event.
    for (const auto& row : db_rows) {
        db_keys[row.key] = db_keys[row.key] || row.has_tokens;
        if (!line_keys.contains(row.key)) {
            add_usage_event(stats, spans, row.event);
            continue;
        }
        // Counted as a message by its transcript line; its tokens are the database's.
        stats.token_data_incomplete = true;
        if (row.event.total_tokens > 0) {
            auto date = local_date_key(row.event.timestamp);
            auto& m = stats.model_usage[row.event.model];
            m.input_tokens = saturating_add(m.input_tokens, row.event.total_tokens);
            stats.token_breakdown.add(row.event.tokens);
            auto& d = stats.daily_model_tokens[date][row.event.model];
            d = saturating_add(d, row.event.total_tokens);
        }
        widen_usage_session(spans, row.event.session_key, row.event.timestamp);
    }
    // The loop variable is a copy, so zeroing it leaves lines unchanged. Example: line s:1 has 100
    // tokens and database row s:1 has 120. The database adds 120 tokens, the line adds its message
    // with 0, and the total is 120.
    for (auto line : lines) {
        auto it = db_keys.find(line.key);
        if (it != db_keys.end() || !line.has_tokens) stats.token_data_incomplete = true;
        if (it != db_keys.end() && it->second) {
            line.event.total_tokens = 0;
            line.event.tokens = {};
        }
        add_usage_event(stats, spans, line.event);
    }
    close_usage_sessions(stats, spans);
    return stats;
}

// ---- Pi ------------------------------------------------------------------------------------------

Result<fs::path> pi_sessions_folder() {
    // PI_CODING_AGENT_SESSION_DIR overrides the default. Otherwise a failure to find the Pi agent
    // config folder is returned as an error.
    if (auto d = env_value("PI_CODING_AGENT_SESSION_DIR")) return fs::path(*d);
    auto pi = agent_config_dir(AgentConfigLocation::PiAgentDir);
    if (!pi) return fail(pi.error());
    return *pi / "sessions";
}

Result<AggregatedTranscriptStats> read_pi_usage_stats(const fs::path& sessions) {
    AggregatedTranscriptStats stats;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(sessions, ec))) return stats;
    struct File {
        fs::path path, canonical;
        std::string identifier;
        std::optional<UsageInstant> started;
        std::optional<fs::path> parent;
    };
    std::vector<File> files;
    fs::directory_iterator projects(sessions, ec);
    if (ec) return fail_with("读取 Pi 会话目录失败: ", ec.message());
    for (fs::directory_iterator end; projects != end; projects.increment(ec)) {
        if (ec) return fail_with("读取 Pi 项目目录失败: ", ec.message());
        std::error_code kind_ec;
        auto status = projects->symlink_status(kind_ec);
        if (kind_ec) return fail_with("读取 Pi 项目目录失败: ", kind_ec.message());
        // symlink_status reports a symlink as a symlink, not a directory, so symlinked project
        // folders are skipped along with plain files.
        if (!fs::is_directory(status)) continue;
        std::error_code pec;
        fs::directory_iterator entries(projects->path(), pec);
        if (pec) return fail_with("读取 Pi 项目会话失败: ", pec.message());
        for (fs::directory_iterator e_end; entries != e_end; entries.increment(pec)) {
            if (pec) return fail_with("读取 Pi 会话条目失败: ", pec.message());
            if (entries->path().extension() != ".jsonl") continue;
            std::error_code fec;
            auto fstatus = entries->symlink_status(fec);
            // Only directories are excluded here, so symlinked .jsonl files are still read.
            if (fec || fs::is_directory(fstatus)) continue;
            File f;
            f.path = entries->path();
            auto c = fs::weakly_canonical(f.path, fec);
            f.canonical = fec ? f.path : c;
            files.push_back(std::move(f));
        }
        if (pec) return fail_with("读取 Pi 会话条目失败: ", pec.message());
    }
    if (ec) return fail_with("读取 Pi 项目目录失败: ", ec.message());
    // Header pass.
    for (auto& f : files) {
        // Only the first "session" line matters. The callback returns false once it is handled,
        // unlike the other callbacks in this file, which return true on every path.
        std::optional<std::string> id;
        auto read = read_usage_lines(f.path, [&](std::string_view text, std::uint64_t) {
            json v = json::parse(text, nullptr, false);
            if (v.is_discarded() || !v.is_object() || trimmed_text(member(&v, "type")) != "session") return true;
            id = trimmed_text(member(&v, "id"));
            if (auto ts = trimmed_text(member(&v, "timestamp"))) f.started = parse_rfc3339(*ts);
            if (auto parent = trimmed_text(member(&v, "parentSession"))) {
                fs::path p(*parent);
                // A relative parent is resolved against the file's own folder and canonicalized
                // the same way as f.canonical, so it can match keys in by_path.
                if (p.is_relative()) p = f.path.parent_path() / p;
                std::error_code pec;
                auto c = fs::weakly_canonical(p, pec);
                f.parent = pec ? p : c;
            }
            return false;
        });
        if (!read)
            return fail_with(read.error().kind == UsageLineFailure::Open ? "读取 Pi 会话失败: " : "读取 Pi 会话记录失败: ",
                             read.error().message);
        // A file without a session header is identified by its canonical path.
        f.identifier = id.value_or(f.canonical.string());
    }
    // Files without a parent come first, then the rest by start time (a missing time sorts first),
    // then by identifier. Because seen keeps the first file to report a shared key, this order
    // decides which file counts a copied entry.
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
        return std::tuple(a.parent.has_value(), a.started, a.identifier) < std::tuple(b.parent.has_value(), b.started, b.identifier);
    });
    // The pointers are taken after the sort and files is not changed again, so they stay valid.
    std::unordered_map<std::string, const File*> by_path;
    for (const auto& f : files) by_path[f.canonical.string()] = &f;
    // Follows parent links to the root and returns the root's identifier. Example: C has parent B
    // and B has parent A, so C gives A's identifier. A parent that is not among the files gives
    // that path string, and a cycle stops at the first path seen twice.
    auto chain_key = [&](const File& start) {
        std::unordered_set<std::string> visited;
        std::string at = start.canonical.string();
        for (;;) {
            auto it = by_path.find(at);
            if (it == by_path.end() || !visited.insert(at).second) return at;
            if (!it->second->parent) return it->second->identifier;
            at = it->second->parent->string();
        }
    };
    UsageSessionSpans spans;
    std::unordered_set<std::string> seen;
    for (const auto& f : files) {
        auto chain = chain_key(f);
        // The running model is kept per file. It is updated by model_change lines and by any
        // message.model, before the type check below.
        std::string current_model;
        auto read = read_usage_lines(f.path, [&](std::string_view text, std::uint64_t number) {
            json v = json::parse(text, nullptr, false);
            if (v.is_discarded() || !v.is_object()) return true;
            auto type = trimmed_text(member(&v, "type")).value_or("");
            const json* message = member(&v, "message");
            if (type == "model_change")
                if (auto m = trimmed_text(member(&v, "modelId"))) current_model = *m;
            if (auto m = trimmed_text(member(message, "model"))) current_model = *m;
            const json* usage = nullptr;
            const json* content = nullptr;
            std::optional<std::string> model;
            bool is_message = false;
            // Assistant messages read usage, model and content from the message. Compaction,
            // branch_summary and usage entries read them from the top level, with the summary as
            // content.
            if (type == "message" && trimmed_text(member(message, "role")) == "assistant") {
                usage = member(message, "usage");
                model = trimmed_text(member(message, "model"));
                content = member(message, "content");
                is_message = true;
            } else if (type == "compaction" || type == "branch_summary" || type == "usage") {
                usage = member(&v, "usage");
                model = trimmed_text(member(&v, "model"));
                content = member(&v, "summary");
            } else {
                return true;
            }
            std::uint64_t in = json_token_count(member(usage, "input")), out = json_token_count(member(usage, "output")),
                          cr = json_token_count(member(usage, "cacheRead")), cw = json_token_count(member(usage, "cacheWrite")),
                          rs = json_token_count(member(usage, "reasoning")),
                          reported = json_token_count(member(usage, "totalTokens"));
            // Reasoning stays out of the sum because it is counted inside output. Example: input
            // 10, output 100, reasoning 30, totalTokens 120 gives sum 110 and total 120. That
            // splits into output 70, reasoning 30 and other 10.
            std::uint64_t sum = saturating_add(saturating_add(in, out), saturating_add(cr, cw));
            std::uint64_t total = std::max(sum, reported);
            // Zero-usage entries are kept only for assistant messages with visible content, and
            // those mark the data incomplete. Zero-usage compactions and summaries are dropped.
            if (total == 0) {
                if (!is_message || !has_visible_content(content)) return true;
                stats.token_data_incomplete = true;
            }
            auto ts = trimmed_text(member(&v, "timestamp"));
            auto at = ts ? parse_rfc3339(*ts) : std::nullopt;
            if (!at) return true;
            // With an id, the key uses the chain root, so a fork's copy of a parent entry (same
            // id, time and type) collides and is skipped. Without an id, the key is the file
            // identifier and line number, which never collides across files.
            std::string key;
            if (auto id = trimmed_text(member(&v, "id")))
                key = fmt::format("{}:{}:{}:{}", chain, *id, usage_instant_ms(*at), type);
            else
                key = fmt::format("{}:{}", f.identifier, number);
            if (!seen.insert(key).second) return true;
            UsageEvent e;
            // Duplicates are removed per chain, but the event belongs to the file's own session.
            e.session_key = f.identifier;
            // The entry's model wins, then the file's running model, then "pi-unknown".
            e.model = model ? *model : (current_model.empty() ? "pi-unknown" : current_model);
            e.total_tokens = total;
            e.tokens.reasoning_output_tokens = std::min(rs, out);
            e.tokens.output_tokens = out - e.tokens.reasoning_output_tokens;
            e.tokens.input_tokens = in;
            e.tokens.cache_read_tokens = cr;
            e.tokens.cache_creation_tokens = cw;
            e.tokens.other_tokens = total - sum;
            e.tokens.recompute_total();
            e.timestamp = *at;
            add_usage_event(stats, spans, e);
            return true;
        });
        if (!read)
            return fail_with(read.error().kind == UsageLineFailure::Open ? "读取 Pi 会话失败: " : "读取 Pi 会话记录失败: ",
                             read.error().message);
    }
    close_usage_sessions(stats, spans);
    return stats;
}

}  // namespace mivora
