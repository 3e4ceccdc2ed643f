#include "database/schema.hpp"

#include <fmt/format.h>

#include <climits>
#include <span>
#include <string>
#include <string_view>

#include "database/statement.hpp"

namespace mivora {
namespace {

constexpr std::string_view kCreateAppSettings = R"sql(
CREATE TABLE IF NOT EXISTS app_settings (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL,
    updated_at_ms INTEGER NOT NULL
);
)sql";

constexpr std::string_view kCreateUsageLedger = R"sql(
CREATE TABLE IF NOT EXISTS agent_usage_sessions (
    agent TEXT NOT NULL,
    session_key TEXT NOT NULL,
    source_fingerprint TEXT NOT NULL,
    parser_version INTEGER NOT NULL,
    snapshot_json TEXT NOT NULL,
    total_tokens INTEGER NOT NULL,
    total_messages INTEGER NOT NULL,
    first_seen_at_ms INTEGER NOT NULL,
    last_seen_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL,
    PRIMARY KEY (agent, session_key)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_agent_usage_sessions_updated
    ON agent_usage_sessions (agent, updated_at_ms);
CREATE TABLE IF NOT EXISTS agent_usage_control (
    agent TEXT PRIMARY KEY NOT NULL,
    cleared_at_ms INTEGER,
    last_synced_at_ms INTEGER,
    last_error TEXT
) WITHOUT ROWID;
)sql";

constexpr std::string_view kDropClipboardTables = R"sql(
DROP TABLE IF EXISTS clipboard_attachments;
DROP TABLE IF EXISTS clipboard_content_objects;
)sql";

constexpr std::string_view kCreateScheduledTasks = R"sql(
CREATE TABLE IF NOT EXISTS scheduled_tasks (
    id TEXT PRIMARY KEY NOT NULL,
    project_path TEXT NOT NULL,
    project_name TEXT NOT NULL,
    name TEXT NOT NULL,
    execution_kind TEXT NOT NULL,
    agent_id TEXT,
    prompt TEXT,
    command TEXT,
    shell TEXT,
    schedule_json TEXT NOT NULL,
    timezone TEXT NOT NULL,
    enabled INTEGER NOT NULL,
    next_run_at_ms INTEGER,
    timeout_ms INTEGER NOT NULL,
    missed_run_policy TEXT NOT NULL,
    notification_policy TEXT NOT NULL,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL,
    deleted_at_ms INTEGER
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_scheduled_tasks_due
    ON scheduled_tasks (enabled, next_run_at_ms) WHERE deleted_at_ms IS NULL;
CREATE INDEX IF NOT EXISTS idx_scheduled_tasks_project
    ON scheduled_tasks (project_path, updated_at_ms DESC) WHERE deleted_at_ms IS NULL;
CREATE TABLE IF NOT EXISTS scheduled_task_runs (
    id TEXT PRIMARY KEY NOT NULL,
    task_id TEXT NOT NULL,
    "trigger" TEXT NOT NULL,
    scheduled_at_ms INTEGER,
    status TEXT NOT NULL,
    config_snapshot_json TEXT NOT NULL,
    started_at_ms INTEGER,
    completed_at_ms INTEGER,
    exit_code INTEGER,
    summary TEXT,
    error TEXT,
    log_path TEXT,
    created_at_ms INTEGER NOT NULL,
    FOREIGN KEY (task_id) REFERENCES scheduled_tasks (id)
) WITHOUT ROWID;
CREATE UNIQUE INDEX IF NOT EXISTS idx_scheduled_task_runs_planned
    ON scheduled_task_runs (task_id, scheduled_at_ms) WHERE scheduled_at_ms IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_scheduled_task_runs_task
    ON scheduled_task_runs (task_id, created_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_scheduled_task_runs_status
    ON scheduled_task_runs (status, created_at_ms DESC);
)sql";

constexpr std::string_view kCreateImageLedger = R"sql(
CREATE TABLE IF NOT EXISTS terminal_image_objects (
    file_name TEXT PRIMARY KEY NOT NULL,
    size_bytes INTEGER NOT NULL,
    legacy INTEGER NOT NULL DEFAULT 0,
    unreferenced_at_ms INTEGER
);
CREATE TABLE IF NOT EXISTS terminal_image_references (
    id TEXT PRIMARY KEY NOT NULL,
    session_id TEXT NOT NULL,
    file_name TEXT NOT NULL REFERENCES terminal_image_objects (file_name) ON DELETE CASCADE,
    retained INTEGER NOT NULL DEFAULT 0,
    created_at_ms INTEGER NOT NULL,
    released_at_ms INTEGER
);
CREATE INDEX IF NOT EXISTS idx_terminal_image_session
    ON terminal_image_references (session_id);
CREATE INDEX IF NOT EXISTS idx_terminal_image_object
    ON terminal_image_references (file_name, released_at_ms);
CREATE INDEX IF NOT EXISTS idx_terminal_image_gc
    ON terminal_image_objects (legacy, unreferenced_at_ms);
CREATE TABLE IF NOT EXISTS terminal_image_deleted_sessions (
    session_id TEXT PRIMARY KEY NOT NULL
);
)sql";

constexpr std::string_view kCreateWorkspaceRecovery = R"sql(
CREATE TABLE IF NOT EXISTS workspace_recovery (
    project_path TEXT PRIMARY KEY NOT NULL,
    payload_json TEXT NOT NULL,
    updated_at_ms INTEGER NOT NULL
) WITHOUT ROWID;
)sql";

constexpr std::string_view kDeleteSetting = "DELETE FROM app_settings WHERE key = ?1";
constexpr std::string_view kDeleteRetiredVoicePolish =
    "DELETE FROM app_settings WHERE key = ?1 OR (key = ?2 AND value = ?3)";

// Runs a batch of statements (no parameters).
Unit exec_batch(sqlite3* conn, std::string_view sql, std::string_view label) {
    // sqlite3_exec needs a NUL-terminated string, and a string_view does not promise one, so the
    // batch is copied first.
    const std::string text(sql);
    char* message = nullptr;
    if (sqlite3_exec(conn, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // SQLite's own allocated message is preferred and must be freed with sqlite3_free. Without
        // one, the connection's last error text stands in.
        std::string cause = message ? message : sqlite3_errmsg(conn);
        sqlite3_free(message);
        return fail_with(label, cause);
    }
    return {};
}

// Removing a key that is not there is not a failure, because a DELETE that matches no row still
// completes.
Unit delete_setting(sqlite3* conn, std::string_view key, std::string_view label) {
    auto stmt = Statement::prepare(conn, kDeleteSetting);
    if (!stmt) return fail_with(label, stmt.error());
    if (auto r = stmt->bind(1, key); !r) return fail_with(label, r.error());
    if (auto r = stmt->run(); !r) return fail_with(label, r.error());
    return {};
}

Result<int> read_user_version(sqlite3* conn) {
    constexpr std::string_view label = "读取 SQLite schema 版本失败: ";
    auto stmt = Statement::prepare(conn, "PRAGMA user_version");
    if (!stmt) return fail_with(label, stmt.error());
    auto row = stmt->step();
    if (!row) return fail_with(label, row.error());
    if (!*row) return fail_with(label, "PRAGMA user_version returned no row");
    return sqlite3_column_int(stmt->get(), 0);
}

Unit create_app_settings(sqlite3* conn) { return exec_batch(conn, kCreateAppSettings, "创建 app_settings 表失败: "); }

Unit create_usage_ledger(sqlite3* conn) { return exec_batch(conn, kCreateUsageLedger, "创建智能体用量账本失败: "); }

Unit remove_permission_setting(sqlite3* conn) {
    return delete_setting(conn, "terminal.skipPermissions", "failed to remove legacy permission setting: ");
}

Unit remove_notification_volume(sqlite3* conn) {
    return delete_setting(conn, "notification.volume", "failed to remove legacy notification volume setting: ");
}

Unit replace_clipboard_with_scheduled_tasks(sqlite3* conn) {
    if (auto r = exec_batch(conn, kDropClipboardTables, "删除已弃用的剪贴板图片表失败: "); !r) return r;
    return exec_batch(conn, kCreateScheduledTasks, "创建定时任务数据表失败: ");
}

Unit create_image_ledger(sqlite3* conn) { return exec_batch(conn, kCreateImageLedger, "创建截图缓存账本失败: "); }

Unit remove_voice_polish_prompt(sqlite3* conn) {
    // The table is created if absent so that the DELETE below has something to run against. When
    // the table already exists this is a no-op.
    if (auto r = exec_batch(conn, kCreateAppSettings, "检查语音设置表失败: "); !r) return r;
    constexpr std::string_view label = "移除已停用的语音自定义提示词失败: ";
    auto stmt = Statement::prepare(conn, kDeleteRetiredVoicePolish);
    if (!stmt) return fail_with(label, stmt.error());
    // The style row goes only when it holds the JSON string "custom"; any other style stays.
    Unit bound = stmt->bind(1, "voice.polishCustomPrompt");
    if (bound) bound = stmt->bind(2, "voice.polishStyle");
    // Setting values are stored as JSON text, so the match includes the quotes. A style of
    // "\"warm\"", for example, is not equal and stays.
    if (bound) bound = stmt->bind(3, "\"custom\"");
    if (!bound) return fail_with(label, bound.error());
    if (auto r = stmt->run(); !r) return fail_with(label, r.error());
    return {};
}

Unit create_workspace_recovery(sqlite3* conn) {
    return exec_batch(conn, kCreateWorkspaceRecovery, "创建工作区恢复表失败: ");
}

// One migration. The entry range is inclusive at both ends, and next_version is written only after
// run succeeds. version_error labels a failure of that write.
struct SchemaStep {
    int first_entry;  // the user_version values this step starts from
    int last_entry;
    Unit (*run)(sqlite3*);
    int next_version;
    std::string_view version_error;
};

// Steps are ordered so that each next_version is the first_entry of the following row. Once one
// row matches, the rest chain through to kSchemaVersion. Version 5 enters at the same row as 4,
// and INT_MIN lets any negative value start from the beginning.
constexpr SchemaStep kSteps[] = {
    {INT_MIN, 0, create_app_settings, 1, "更新 SQLite schema 版本失败: "},
    {1, 1, create_usage_ledger, 2, "更新 SQLite schema 版本失败: "},
    {2, 2, remove_permission_setting, 3, "failed to update SQLite schema version: "},
    {3, 3, remove_notification_volume, 4, "failed to update SQLite schema version: "},
    {4, 5, replace_clipboard_with_scheduled_tasks, 6, "更新 SQLite schema 版本失败: "},
    {6, 6, create_image_ledger, 7, "更新截图缓存版本失败: "},
    {7, 7, remove_voice_polish_prompt, 8, "更新语音设置版本失败: "},
    {8, 8, create_workspace_recovery, kSchemaVersion, "更新 SQLite schema 版本失败: "},
};

}  // namespace

Unit apply_schema_steps(sqlite3* conn) {
    auto version = read_user_version(conn);
    if (!version) return fail(version.error());

    std::span<const SchemaStep> steps(kSteps);
    // Skips rows until one contains the stored version. With user_version 3, the first three rows
    // are dropped, and remove_notification_volume, replace_clipboard_with_scheduled_tasks,
    // create_image_ledger, remove_voice_polish_prompt and create_workspace_recovery run in that
    // order. A version beyond every range empties the span, and nothing runs.
    while (!steps.empty() && !(steps.front().first_entry <= *version && *version <= steps.front().last_entry))
        steps = steps.subspan(1);

    for (const SchemaStep& step : steps) {
        // A failing step returns before its version is written, so the next opening starts again
        // at that same step.
        if (auto r = step.run(conn); !r) return r;
        // A pragma takes no parameters; the number is one of our constants.
        if (auto r = exec_batch(conn, fmt::format("PRAGMA user_version = {}", step.next_version), step.version_error); !r)
            return r;
    }
    // Success also covers the case where no row matched, such as a version newer than any row
    // here; that database is left untouched.
    return {};
}

}  // namespace mivora
