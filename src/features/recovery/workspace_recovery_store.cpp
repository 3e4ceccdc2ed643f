#include "features/recovery/workspace_recovery_store.hpp"

#include <limits>

#include "database/statement.hpp"
#include "features/recovery/bounded_json.hpp"
#include "features/recovery/project_key.hpp"

namespace mivora {

namespace {

constexpr std::size_t kRecordParseDepth = 128;

constexpr std::string_view kUpsert =
    "INSERT INTO workspace_recovery (project_path, payload_json, updated_at_ms) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(project_path) DO UPDATE SET payload_json = excluded.payload_json, "
    "updated_at_ms = excluded.updated_at_ms";
constexpr std::string_view kSelect =
    "SELECT payload_json FROM workspace_recovery WHERE project_path = ?1 "
    "AND length(CAST(payload_json AS BLOB)) <= ?2";

bool is_integer_one(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 1;
    if (value.is_number_integer()) return value.get<std::int64_t>() == 1;
    return false;
}

}  // namespace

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

Unit store_workspace_recovery_payload(Database& database, std::string_view project_path, const json& record) {
    auto key = validate_recovery_project_path(project_path);
    if (!key) return fail(std::move(key.error()));
    if (!is_supported_workspace_payload(record, *key))
        return fail("WORKSPACE_RECOVERY_INVALID:unsupported workspace payload");
    auto text = encode_json_within(record, kMaxWorkspaceRecoveryBytes);
    if (!text) return fail("WORKSPACE_RECOVERY_TOO_LARGE:recovery JSON exceeds limit");
    const std::int64_t updated_at_ms = workspace_payload_updated_at_ms(record);

    constexpr std::string_view label = "保存工作区恢复数据失败: ";
    auto conn = database.lock();
    auto stmt = Statement::prepare(conn.get(), kUpsert);
    if (!stmt) return fail_with(label, stmt.error());
    Unit bound = stmt->bind(1, *key);
    if (bound) bound = stmt->bind(2, *text);
    if (bound) bound = stmt->bind(3, updated_at_ms);
    if (!bound) return fail_with(label, bound.error());
    if (auto ran = stmt->run(); !ran) return fail_with(label, ran.error());
    return {};
}

Result<std::optional<json>> load_workspace_recovery_payload(Database& database, std::string_view project_path) {
    auto key = validate_recovery_project_path(project_path);
    if (!key) return std::optional<json>{};

    constexpr std::string_view label = "读取工作区恢复数据失败: ";
    std::optional<std::string> text;
    {
        auto conn = database.lock();
        auto stmt = Statement::prepare(conn.get(), kSelect);
        if (!stmt) return fail_with(label, stmt.error());
        Unit bound = stmt->bind(1, *key);
        if (bound) bound = stmt->bind(2, static_cast<std::int64_t>(kMaxWorkspaceRecoveryBytes));
        if (!bound) return fail_with(label, bound.error());
        auto row = stmt->step();
        if (!row) return fail_with(label, row.error());
        if (*row) {
            const auto* bytes = sqlite3_column_text(stmt->get(), 0);
            const int size = sqlite3_column_bytes(stmt->get(), 0);
            if (bytes == nullptr && sqlite3_errcode(conn.get()) == SQLITE_NOMEM)
                return fail_with(label, sqlite3_errmsg(conn.get()));
            text.emplace(reinterpret_cast<const char*>(bytes ? bytes : reinterpret_cast<const unsigned char*>("")),
                         static_cast<std::size_t>(size));
        }
    }
    if (!text) return std::optional<json>{};
    auto value = parse_json_tracking_duplicates(*text, kRecordParseDepth);
    if (!value) return std::optional<json>{};
    strip_duplicate_markers(*value);
    if (!is_supported_workspace_payload(*value, *key)) return std::optional<json>{};
    return std::optional<json>(std::move(*value));
}

}  // namespace mivora
