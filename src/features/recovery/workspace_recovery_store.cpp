/*
 * Stores one workspace recovery JSON record per project key in SQLite. A save turns the path into
 * a key, checks the record's binding members, encodes it within the byte limit, and upserts it
 * with updatedAt as updated_at_ms. It then trims the table inside the same transaction. A load
 * reads the row only if its stored text fits the limit, reparses it with duplicate tracking,
 * strips the markers and checks the record against the key again; any mismatch counts as no
 * record.
 */
#include "features/recovery/workspace_recovery_store.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "database/statement.hpp"
#include "database/transaction.hpp"
#include "features/recovery/bounded_json.hpp"
#include "features/recovery/project_key.hpp"

namespace mivora {

namespace {

// Nesting limit for reparsing stored records; deeper text does not parse and the load reports no
// record.
constexpr std::size_t kRecordParseDepth = 128;

// ON CONFLICT(project_path) needs a unique key on project_path, so a second save for the same key
// replaces the payload and time in that row instead of adding a row.
constexpr std::string_view kUpsert =
    "INSERT INTO workspace_recovery (project_path, payload_json, updated_at_ms) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(project_path) DO UPDATE SET payload_json = excluded.payload_json, "
    "updated_at_ms = excluded.updated_at_ms";
// Casting to BLOB makes length count bytes rather than characters, so a row whose text exceeds ?2
// bytes returns no row at all.
constexpr std::string_view kSelect =
    "SELECT payload_json FROM workspace_recovery WHERE project_path = ?1 "
    "AND length(CAST(payload_json AS BLOB)) <= ?2";

// Every other record, least recently updated first, with its size.
constexpr std::string_view kBudgetCandidates =
    "SELECT project_path, length(CAST(payload_json AS BLOB)) FROM workspace_recovery "
    "WHERE project_path <> ?1 ORDER BY updated_at_ms ASC, project_path ASC";
// Always yields exactly one row: COALESCE turns the NULL sum of an empty table into 0.
constexpr std::string_view kBudgetTotal =
    "SELECT COUNT(*), COALESCE(SUM(length(CAST(payload_json AS BLOB))), 0) FROM workspace_recovery";
constexpr std::string_view kDelete = "DELETE FROM workspace_recovery WHERE project_path = ?1";

// Deletes the least recently updated records other than `kept` until the table is within budget.
Unit enforce_workspace_recovery_budget(sqlite3* conn, std::string_view kept) {
    auto totals = Statement::prepare(conn, kBudgetTotal);
    if (!totals) return fail(totals.error());
    auto row = totals->step();
    if (!row) return fail(row.error());
    auto count = static_cast<std::size_t>(sqlite3_column_int64(totals->get(), 0));
    auto bytes = static_cast<std::size_t>(sqlite3_column_int64(totals->get(), 1));
    // within is evaluated again after each candidate lowers count and bytes, so no second totals
    // query is needed. Example: with 66 rows, the two least recently updated rows other than
    // `kept` are chosen for deletion.
    auto within = [&] { return count <= kMaxWorkspaceRecoveryRows && bytes <= kMaxWorkspaceRecoveryTotalBytes; };
    if (within()) return {};

    // Paths are collected first and the candidate statement's scope ends before any delete runs,
    // so no row is deleted while the select is still stepping.
    std::vector<std::string> doomed;
    {
        auto candidates = Statement::prepare(conn, kBudgetCandidates);
        if (!candidates) return fail(candidates.error());
        if (auto bound = candidates->bind(1, kept); !bound) return fail(bound.error());
        // The loop ends when the table is within budget or when the candidates run out. Every row
        // except `kept` is a candidate, and `kept` alone is one row of at most
        // kMaxWorkspaceRecoveryBytes, so dropping all the others always suffices.
        while (!within()) {
            auto next = candidates->step();
            if (!next) return fail(next.error());
            if (!*next) break;
            // A NULL project_path is recorded as an empty string.
            const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(candidates->get(), 0));
            const auto size = static_cast<std::size_t>(sqlite3_column_int64(candidates->get(), 1));
            doomed.emplace_back(path ? path : "");
            --count;
            // min keeps the unsigned running total from wrapping if a row's size exceeds what is
            // left.
            bytes -= std::min(bytes, size);
        }
    }
    auto remove = Statement::prepare(conn, kDelete);
    if (!remove) return fail(remove.error());
    for (const auto& path : doomed) {
        // Reset before each rebind, so the one prepared delete can run once per collected path.
        sqlite3_reset(remove->get());
        if (auto bound = remove->bind(1, path); !bound) return fail(bound.error());
        if (auto ran = remove->run(); !ran) return fail(ran.error());
    }
    return {};
}

// Accepts 1 stored as either a signed or an unsigned integer; a float such as 1.0 and a string "1"
// are refused.
bool is_integer_one(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 1;
    if (value.is_number_integer()) return value.get<std::int64_t>() == 1;
    return false;
}

}  // namespace

// The projectPath inside the record is turned into a key again and must equal the key the caller
// derived. A record saved under one project is therefore never accepted for another, even if its
// path text differs only in a form that validation normalises.
bool is_supported_workspace_payload(const json& record, std::string_view project_key) {
    if (!record.is_object()) return false;
    auto version = record.find("version");
    if (version == record.end() || !is_integer_one(*version)) return false;
    auto path = record.find("projectPath");
    if (path == record.end() || !path->is_string()) return false;
    auto key = validate_recovery_project_path(path->get_ref<const std::string&>());
    if (!key || *key != project_key) return false;
    auto sessions = record.find("sessions");
    if (sessions == record.end() || !sessions->is_array()) return false;
    auto workspace = record.find("workspace");
    if (workspace == record.end() || !workspace->is_object()) return false;
    auto updated = record.find("updatedAt");
    return updated != record.end() && updated->is_number();
}

// Example: updatedAt 1.5e12 as a float gives 0, as does an unsigned value above INT64_MAX. Such a
// record sorts first in kBudgetCandidates and is the first deleted when the table is over budget.
// Negative integers pass through unchanged.
std::int64_t workspace_payload_updated_at_ms(const json& record) {
    auto updated = record.find("updatedAt");
    if (updated == record.end()) return 0;
    if (updated->is_number_unsigned()) {
        const auto u = updated->get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u) : 0;
    }
    if (updated->is_number_integer()) return updated->get<std::int64_t>();
    return 0;
}

// All validation and encoding happen before the database lock is taken, so a refused record never
// touches the connection.
Unit store_workspace_recovery_payload(Database& database, std::string_view project_path, const json& record) {
    auto key = validate_recovery_project_path(project_path);
    if (!key) return fail(std::move(key.error()));
    if (!is_supported_workspace_payload(record, *key))
        return fail("WORKSPACE_RECOVERY_INVALID:unsupported workspace payload");
    auto text = encode_json_within(record, kMaxWorkspaceRecoveryBytes);
    if (!text) return fail("WORKSPACE_RECOVERY_TOO_LARGE:recovery JSON exceeds limit");
    const std::int64_t updated_at_ms = workspace_payload_updated_at_ms(record);

    // Prefix put before every database error from this save.
    constexpr std::string_view label = "保存工作区恢复数据失败: ";
    auto conn = database.lock();
    // Both the upsert and the trimming run in this transaction; every early return below happens
    // before commit.
    auto tx = Transaction::begin(conn.get());
    if (!tx) return fail_with(label, tx.error());
    {
        auto stmt = Statement::prepare(conn.get(), kUpsert);
        if (!stmt) return fail_with(label, stmt.error());
        Unit bound = stmt->bind(1, *key);
        if (bound) bound = stmt->bind(2, *text);
        if (bound) bound = stmt->bind(3, updated_at_ms);
        if (!bound) return fail_with(label, bound.error());
        if (auto ran = stmt->run(); !ran) return fail_with(label, ran.error());
    }
    // Runs after the upsert, so the new size is counted and its own key is the one spared.
    if (auto kept = enforce_workspace_recovery_budget(conn.get(), *key); !kept) return fail_with(label, kept.error());
    if (auto committed = tx->commit(); !committed) return fail_with(label, committed.error());
    return {};
}

Result<std::optional<json>> load_workspace_recovery_payload(Database& database, std::string_view project_path) {
    auto key = validate_recovery_project_path(project_path);
    // An invalid path yields no record rather than an error.
    if (!key) return std::optional<json>{};

    constexpr std::string_view label = "读取工作区恢复数据失败: ";
    std::optional<std::string> text;
    {
        auto conn = database.lock();
        auto stmt = Statement::prepare(conn.get(), kSelect);
        if (!stmt) return fail_with(label, stmt.error());
        Unit bound = stmt->bind(1, *key);
        // Bound as a signed 64-bit value to match the length() comparison in kSelect.
        if (bound) bound = stmt->bind(2, static_cast<std::int64_t>(kMaxWorkspaceRecoveryBytes));
        if (!bound) return fail_with(label, bound.error());
        auto row = stmt->step();
        if (!row) return fail_with(label, row.error());
        if (*row) {
            const auto* bytes = sqlite3_column_text(stmt->get(), 0);
            const int size = sqlite3_column_bytes(stmt->get(), 0);
            // A NULL pointer together with an out-of-memory state is a real failure. Any other
            // NULL, such as a NULL column, is read as empty text, which then fails to parse and
            // yields no record.
            if (bytes == nullptr && sqlite3_errcode(conn.get()) == SQLITE_NOMEM)
                return fail_with(label, sqlite3_errmsg(conn.get()));
            // The text is copied while the statement is still on this row and the lock is held;
            // the column pointer is only valid until the statement moves on.
            text.emplace(reinterpret_cast<const char*>(bytes ? bytes : reinterpret_cast<const unsigned char*>("")),
                         static_cast<std::size_t>(size));
        }
    }
    if (!text) return std::optional<json>{};
    auto value = parse_json_tracking_duplicates(*text, kRecordParseDepth);
    // A stored text that no longer parses yields no record rather than an error.
    if (!value) return std::optional<json>{};
    // The markers are removed before the check and before the value is returned, so the caller
    // never sees them.
    strip_duplicate_markers(*value);
    if (!is_supported_workspace_payload(*value, *key)) return std::optional<json>{};
    return std::optional<json>(std::move(*value));
}

}  // namespace mivora
