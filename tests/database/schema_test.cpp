#include "database/schema.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "database/raw_db.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {

using testing::RawDb;
using testing::TempDir;

// Sorted by name because RawDb::names orders by name; the whole list is compared, so any extra or
// missing table fails the check.
const std::vector<std::string> kAllTables = {
    "agent_usage_control",        "agent_usage_sessions",      "app_settings",
    "scheduled_task_runs",        "scheduled_tasks",           "terminal_image_deleted_sessions",
    "terminal_image_objects",     "terminal_image_references", "workspace_recovery",
};
// Only indexes made by CREATE INDEX appear here, because RawDb::names filters out SQLite's
// automatic sqlite_* entries.
const std::vector<std::string> kAllIndexes = {
    "idx_agent_usage_sessions_updated", "idx_scheduled_task_runs_planned", "idx_scheduled_task_runs_status",
    "idx_scheduled_task_runs_task",     "idx_scheduled_tasks_due",         "idx_scheduled_tasks_project",
    "idx_terminal_image_gc",            "idx_terminal_image_object",       "idx_terminal_image_session",
};

// Files at version 5 or lower still hold these tables, and running from entry 5 or below removes
// them, as the case table and failure texts below show. Each table gets one row so the drop runs
// against tables that are not empty.
constexpr const char* kClipboardTables = R"sql(
CREATE TABLE clipboard_content_objects (id TEXT PRIMARY KEY NOT NULL, bytes BLOB);
CREATE TABLE clipboard_attachments (id TEXT PRIMARY KEY NOT NULL,
                                    object_id TEXT REFERENCES clipboard_content_objects (id));
INSERT INTO clipboard_content_objects VALUES ('o1', x'00');
INSERT INTO clipboard_attachments VALUES ('a1', 'o1');
)sql";

// The rows an old file may still hold; which of them survive depends on the steps that run.
void store_legacy_settings(RawDb& db) {
    // Removed by the step that runs from version 2, so it survives only for entry 3 and up.
    db.store("terminal.skipPermissions", "true");
    // Removed by the step that runs from version 3, so it is kept for entry 4 and up.
    db.store("notification.volume", "0.5");
    // This row and the next are handled by the step from version 7: the prompt always goes, and
    // the style goes here only because its stored text is exactly the JSON string "custom".
    db.store("voice.polishCustomPrompt", "\"tidy it up\"");
    db.store("voice.polishStyle", "\"custom\"");
    // No step touches this row, so every test can use it to see that unrelated rows survive.
    db.store("general.theme", "\"light-glass\"");
}

// A file as an older build left it at `version`: the current layout minus what later steps add,
// plus the clipboard tables that existed until the scheduled-task step.
void build_realistic_fixture(RawDb& db, int version) {
    // Starting from the full current layout keeps the fixture in step with the schema steps
    // themselves; the drops below then undo, newest first, what each later step adds.
    ASSERT_SUCCEEDS(apply_schema_steps(db.get()));
    // Dropping a table also drops its indexes, so the index list needs no separate cleanup.
    if (version <= 8) db.exec("DROP TABLE workspace_recovery;");
    if (version <= 6)
        db.exec("DROP TABLE terminal_image_references; DROP TABLE terminal_image_objects;"
                "DROP TABLE terminal_image_deleted_sessions;");
    // The scheduled tables appear and the clipboard tables vanish over the same range of versions,
    // so a file at 5 or lower has the clipboard tables instead.
    if (version <= 5) {
        db.exec("DROP TABLE scheduled_task_runs; DROP TABLE scheduled_tasks;");
        db.exec(kClipboardTables);
    }
    if (version <= 1) db.exec("DROP TABLE agent_usage_sessions; DROP TABLE agent_usage_control;");
    // At version 0 the file has no app_settings table, so the step from 0 has to create it.
    if (version <= 0) db.exec("DROP TABLE app_settings;");
    // Without a settings table there is nowhere to put the legacy rows, so they are stored only
    // from version 1 up.
    if (version >= 1) store_legacy_settings(db);
    // Written last. For example, version 3 ends with app_settings, the usage ledger, the clipboard
    // tables, all five legacy rows and user_version 3.
    db.exec("PRAGMA user_version = " + std::to_string(version));
}

// A new SQLite file reports user_version 0, so every step runs, and no step writes settings rows.
TEST(SchemaSteps, FreshFileGetsEveryTableAndIndex) {
    TempDir dir;
    RawDb db(dir.path() / "mivora.db");
    ASSERT_SUCCEEDS(apply_schema_steps(db.get()));

    EXPECT_EQ(db.user_version(), kSchemaVersion);
    // Pins the constant itself, so a change to kSchemaVersion shows up here as well as in the
    // version checks elsewhere.
    EXPECT_EQ(db.user_version(), 9);
    EXPECT_EQ(db.names("table"), kAllTables);
    EXPECT_EQ(db.names("index"), kAllIndexes);
    EXPECT_TRUE(db.settings().empty());
}

TEST(SchemaSteps, LayoutDetailsThatQueriesRelyOn) {
    TempDir dir;
    RawDb db(dir.path() / "mivora.db");
    ASSERT_SUCCEEDS(apply_schema_steps(db.get()));

    // WITHOUT ROWID exactly where declared.
    auto without_rowid = db.rows("SELECT name, wr FROM pragma_table_list WHERE schema = 'main' "
                                 "AND name NOT LIKE 'sqlite_%' ORDER BY name");
    std::vector<std::vector<std::string>> expected = {
        {"agent_usage_control", "1"},        {"agent_usage_sessions", "1"},      {"app_settings", "0"},
        {"scheduled_task_runs", "1"},        {"scheduled_tasks", "1"},           {"terminal_image_deleted_sessions", "0"},
        {"terminal_image_objects", "0"},     {"terminal_image_references", "0"}, {"workspace_recovery", "1"},
    };
    EXPECT_EQ(without_rowid, expected);

    // origin 'c' keeps only indexes made by CREATE INDEX and leaves out those built for UNIQUE or
    // PRIMARY KEY constraints; the planned index is both unique and partial.
    EXPECT_EQ(db.rows("SELECT name, \"unique\", partial FROM pragma_index_list('scheduled_task_runs') "
                      "WHERE origin = 'c' ORDER BY name"),
              (std::vector<std::vector<std::string>>{{"idx_scheduled_task_runs_planned", "1", "1"},
                                                     {"idx_scheduled_task_runs_status", "0", "0"},
                                                     {"idx_scheduled_task_runs_task", "0", "0"}}));
    EXPECT_EQ(db.rows("SELECT name, partial FROM pragma_index_list('scheduled_tasks') WHERE origin = 'c' ORDER BY name"),
              (std::vector<std::vector<std::string>>{{"idx_scheduled_tasks_due", "1"}, {"idx_scheduled_tasks_project", "1"}}));
    // index_xinfo with key = 1 lists only the indexed columns, in order: project_path ascending,
    // then updated_at_ms descending.
    EXPECT_EQ(db.rows("SELECT name, desc FROM pragma_index_xinfo('idx_scheduled_tasks_project') WHERE key = 1"),
              (std::vector<std::vector<std::string>>{{"project_path", "0"}, {"updated_at_ms", "1"}}));

    // References point at objects by file_name and declare ON DELETE CASCADE.
    EXPECT_EQ(db.rows("SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('terminal_image_references')"),
              (std::vector<std::vector<std::string>>{{"terminal_image_objects", "file_name", "file_name", "CASCADE"}}));
    // Runs point at their task through task_id referencing scheduled_tasks.id; on_delete is not
    // checked for this key.
    EXPECT_EQ(db.rows("SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list('scheduled_task_runs')"),
              (std::vector<std::vector<std::string>>{{"scheduled_tasks", "task_id", "id"}}));

    // Defaults and the column named like a keyword.
    db.exec("INSERT INTO terminal_image_objects (file_name, size_bytes) VALUES ('a.png', 3);"
            "INSERT INTO terminal_image_references (id, session_id, file_name, created_at_ms) VALUES ('r', 's', 'a.png', 1);");
    // The insert above gave neither column, so this check and the next read the declared defaults.
    EXPECT_EQ(db.scalar("SELECT legacy FROM terminal_image_objects"), "0");
    EXPECT_EQ(db.scalar("SELECT retained FROM terminal_image_references"), "0");
    // The column named like the keyword trigger exists under exactly that name.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM pragma_table_info('scheduled_task_runs') WHERE name = 'trigger'"), "1");
}

// Which steps run for each entry version: seen in the rows they delete and the tables they add.
TEST(SchemaSteps, StartAtTheStepMatchingTheStoredVersion) {
    // Each flag says whether the run from that entry version leaves the file with that group of
    // tables. kept_keys lists the surviving settings keys in sorted order, the order the std::map
    // from settings() yields.
    struct Case {
        int entry;
        std::vector<std::string> kept_keys;
        bool gains_usage_ledger;
        bool drops_clipboard_and_gains_scheduled;
        bool gains_image_ledger;
        bool gains_recovery;
    };
    const std::vector<std::string> only_theme = {"general.theme"};
    const std::vector<std::string> with_permissions = {"general.theme", "terminal.skipPermissions"};
    const std::vector<std::string> with_volume = {"general.theme", "notification.volume", "terminal.skipPermissions"};
    const std::vector<std::string> everything = {"general.theme", "notification.volume", "terminal.skipPermissions",
                                                 "voice.polishCustomPrompt", "voice.polishStyle"};
    // Negative versions act as 0, and versions 9 and above run nothing. For example, entry 3 skips
    // the permission delete but runs the volume delete and the voice delete, so the permission key
    // stays while the volume key and both voice keys go.
    const Case cases[] = {
        {-4, only_theme, true, true, true, true},
        {0, only_theme, true, true, true, true},
        {1, only_theme, true, true, true, true},
        {2, only_theme, false, true, true, true},
        {3, with_permissions, false, true, true, true},
        {4, with_volume, false, true, true, true},
        {5, with_volume, false, true, true, true},  // 5 behaves like 4
        {6, with_volume, false, false, true, true},
        {7, with_volume, false, false, false, true},
        {8, everything, false, false, false, true},
        {9, everything, false, false, false, false},
        {12, everything, false, false, false, false},
    };
    // Each case starts from the same file, with app_settings, the clipboard tables and all legacy
    // rows; only user_version changes, so any difference comes from the steps that ran.
    for (const Case& c : cases) {
        SCOPED_TRACE("entry version " + std::to_string(c.entry));
        TempDir dir;
        RawDb db(dir.path() / "mivora.db");
        db.exec("CREATE TABLE app_settings (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL,"
                " updated_at_ms INTEGER NOT NULL);");
        db.exec(kClipboardTables);
        store_legacy_settings(db);
        db.exec("PRAGMA user_version = " + std::to_string(c.entry));

        ASSERT_SUCCEEDS(apply_schema_steps(db.get()));

        // Entries up to 8 end at 9; a newer version such as 12 is left as stored.
        EXPECT_EQ(db.user_version(), c.entry <= 8 ? 9 : c.entry);
        std::vector<std::string> keys;
        for (auto& [key, _] : db.settings()) keys.push_back(key);
        EXPECT_EQ(keys, c.kept_keys);
        // No step touches the theme row, whatever the entry version.
        EXPECT_EQ(db.stored_value("general.theme"), "\"light-glass\"");
        EXPECT_EQ(db.has_table("agent_usage_sessions"), c.gains_usage_ledger);
        EXPECT_EQ(db.has_table("agent_usage_control"), c.gains_usage_ledger);
        // The clipboard group and the scheduled group flip together: one flag covers both, negated
        // for the clipboard tables.
        EXPECT_EQ(db.has_table("clipboard_attachments"), !c.drops_clipboard_and_gains_scheduled);
        EXPECT_EQ(db.has_table("clipboard_content_objects"), !c.drops_clipboard_and_gains_scheduled);
        EXPECT_EQ(db.has_table("scheduled_tasks"), c.drops_clipboard_and_gains_scheduled);
        EXPECT_EQ(db.has_table("scheduled_task_runs"), c.drops_clipboard_and_gains_scheduled);
        EXPECT_EQ(db.has_table("terminal_image_objects"), c.gains_image_ledger);
        EXPECT_EQ(db.has_table("workspace_recovery"), c.gains_recovery);
    }
}

// A file left by any older build ends with exactly the layout of a new file.
TEST(SchemaSteps, EveryOlderLayoutEndsLikeANewFile) {
    // The fresh file's sqlite_master rows, including each stored CREATE text, are the target that
    // every upgraded file must match exactly.
    TempDir dir;
    RawDb fresh(dir.path() / "fresh.db");
    ASSERT_SUCCEEDS(apply_schema_steps(fresh.get()));
    const auto expected = fresh.layout();

    // Version 9 is the fresh file itself, so only versions 0 through 8 need upgrading.
    for (int version = 0; version <= 8; ++version) {
        SCOPED_TRACE("fixture at version " + std::to_string(version));
        // Each version gets its own file in the shared directory, so no fixture sees another
        // fixture's tables.
        RawDb db(dir.path() / ("v" + std::to_string(version) + ".db"));
        build_realistic_fixture(db, version);
        // Guards the fixture itself: a wrong stored version would start the upgrade at the wrong
        // step.
        ASSERT_EQ(db.user_version(), version);

        ASSERT_SUCCEEDS(apply_schema_steps(db.get()));
        EXPECT_EQ(db.user_version(), 9);
        // Matching CREATE texts mean each upgraded table was made by the same statement as a fresh
        // one, not merely under the same name.
        EXPECT_EQ(db.layout(), expected);
        EXPECT_EQ(db.names("table"), kAllTables);
        EXPECT_EQ(db.names("index"), kAllIndexes);
        // At version 0 the fixture stores no settings, so the theme row exists only from version 1
        // up.
        if (version >= 1) {
            EXPECT_EQ(db.stored_value("general.theme"), "\"light-glass\"");
        }
    }
}

TEST(SchemaSteps, RetiredVoicePolishRowsAtVersionSeven) {
    struct Case {
        const char* style_text;
        bool style_kept;
    };
    // Only the exact stored text "custom", quotes included, is removed; an unquoted word, a
    // different case or an array holding the word is left alone.
    const Case cases[] = {
        {"\"custom\"", false},
        {"\"gentle\"", true},
        {"custom", true},        // not a JSON string
        {"\"Custom\"", true},
        {"[\"custom\"]", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.style_text);
        TempDir dir;
        RawDb db(dir.path() / "mivora.db");
        build_realistic_fixture(db, 7);
        // Replaces the fixture's style row with the case's text before the step from 7 runs.
        db.store("voice.polishStyle", c.style_text);
        db.store("voice.polishCustomPrompt", "\"make it shine\"");
        db.store("voice.language", "\"zh\"");

        ASSERT_SUCCEEDS(apply_schema_steps(db.get()));

        EXPECT_EQ(db.user_version(), 9);
        EXPECT_EQ(db.stored_value("voice.polishStyle"),
                  c.style_kept ? std::optional<std::string>(c.style_text) : std::nullopt);
        // The custom prompt is removed whatever the style was.
        EXPECT_EQ(db.stored_value("voice.polishCustomPrompt"), std::nullopt);
        // Other voice keys are not caught by the removal.
        EXPECT_EQ(db.stored_value("voice.language"), "\"zh\"");
        // Kept, because the step that removes it runs only from version 3.
        EXPECT_EQ(db.stored_value("notification.volume"), "0.5");
    }
}

// Step 7 still completes when the settings table is gone, and the file ends up with the table.
TEST(SchemaSteps, VersionSevenWithoutSettingsTableGetsOne) {
    TempDir dir;
    RawDb db(dir.path() / "mivora.db");
    build_realistic_fixture(db, 7);
    db.exec("DROP TABLE app_settings;");
    ASSERT_SUCCEEDS(apply_schema_steps(db.get()));
    EXPECT_EQ(db.user_version(), 9);
    EXPECT_TRUE(db.has_table("app_settings"));
}

// Every step can run again over its own result (an interrupted start repeats the unfinished one),
// and the data in the tables survives.
TEST(SchemaSteps, RepeatingStepsIsHarmless) {
    TempDir dir;
    RawDb db(dir.path() / "mivora.db");
    ASSERT_SUCCEEDS(apply_schema_steps(db.get()));
    const auto layout = db.layout();
    db.store("general.theme", "\"light-glass\"");
    // One row goes into a table of each group after the first run, so every later run has to keep
    // it.
    db.exec(R"sql(
INSERT INTO agent_usage_sessions VALUES ('codex', 's1', 'fp', 1, '{}', 10, 2, 1, 2, 3);
INSERT INTO scheduled_tasks (id, project_path, project_name, name, execution_kind, schedule_json, timezone,
    enabled, timeout_ms, missed_run_policy, notification_policy, created_at_ms, updated_at_ms)
    VALUES ('t1', '/p', 'p', 'nightly', 'agent', '{}', 'UTC', 1, 1000, 'skip', 'never', 1, 1);
INSERT INTO terminal_image_objects (file_name, size_bytes) VALUES ('a.png', 3);
INSERT INTO workspace_recovery VALUES ('/p', '{}', 5);
)sql");

    // Counting down makes each pass rerun more steps over a complete file, ending with every step
    // from 0.
    for (int version = 8; version >= 0; --version) {
        SCOPED_TRACE("repeated from version " + std::to_string(version));
        // Only the stored version moves back; the tables already have the later layout, so each
        // step runs over its own result.
        db.exec("PRAGMA user_version = " + std::to_string(version));
        ASSERT_SUCCEEDS(apply_schema_steps(db.get()));
        EXPECT_EQ(db.user_version(), 9);
        EXPECT_EQ(db.layout(), layout);
        EXPECT_EQ(db.stored_value("general.theme"), "\"light-glass\"");
        // Each table still holds its single row, so no repeated step recreated or emptied it.
        for (const char* table : {"agent_usage_sessions", "scheduled_tasks", "terminal_image_objects", "workspace_recovery"})
            EXPECT_EQ(db.scalar(std::string("SELECT count(*) FROM ") + table), "1") << table;
    }
    // With the version back at 9 this run does nothing, and the layout is unchanged.
    ASSERT_SUCCEEDS(apply_schema_steps(db.get()));
    EXPECT_EQ(db.layout(), layout);
}

// sqlite3_trace_v2 callback for SQLITE_TRACE_STMT, where the last argument is the statement's SQL
// text; each text is appended to the vector passed as context. SQLite ignores the return value for
// this event.
int collect_statement(unsigned, void* context, void*, void* sql) {
    static_cast<std::vector<std::string>*>(context)->push_back(static_cast<const char*>(sql));
    return 0;
}

TEST(SchemaSteps, CurrentOrNewerFileRunsNoSchemaStatement) {
    // Both the current version and a newer one must be left alone.
    for (int version : {9, 12}) {
        SCOPED_TRACE(version);
        TempDir dir;
        RawDb db(dir.path() / "mivora.db");
        db.exec("PRAGMA user_version = " + std::to_string(version));

        std::vector<std::string> statements;
        // Tracing starts after the RawDb setup statements, so only what apply_schema_steps runs is
        // collected.
        sqlite3_trace_v2(db.get(), SQLITE_TRACE_STMT, collect_statement, &statements);
        ASSERT_SUCCEEDS(apply_schema_steps(db.get()));
        sqlite3_trace_v2(db.get(), 0, nullptr, nullptr);

        // A single version read is the only statement: nothing is created, and the version is not
        // rewritten.
        EXPECT_EQ(statements, std::vector<std::string>{"PRAGMA user_version"});
        EXPECT_EQ(db.user_version(), version);
        // The file had no tables before and still has none.
        EXPECT_TRUE(db.names("table").empty());
    }
}

// Refuses one kind of action, so that a chosen statement of a chosen step fails.
struct Refusal {
    // The SQLITE_* action code to deny.
    int action;
    const char* first_arg = nullptr;  // nullptr: any
    enum { kAny, kWithValue, kWithoutValue } second_arg = kAny;
};

// Authorizer callback that returns SQLITE_DENY only when the action and both argument conditions
// match, and SQLITE_OK otherwise. A denied statement fails to prepare with the message not
// authorized, and the step appends that message to its own error text.
int refuse(void* context, int action, const char* arg1, const char* arg2, const char*, const char*) {
    const auto* r = static_cast<const Refusal*>(context);
    if (action != r->action) return SQLITE_OK;
    if (r->first_arg && (!arg1 || std::string(arg1) != r->first_arg)) return SQLITE_OK;
    if (r->second_arg == Refusal::kWithValue && !arg2) return SQLITE_OK;
    if (r->second_arg == Refusal::kWithoutValue && arg2) return SQLITE_OK;
    return SQLITE_DENY;
}

TEST(SchemaSteps, FailuresCarryTheirStepsTextAndKeepTheVersion) {
    const Refusal version_write{SQLITE_PRAGMA, "user_version", Refusal::kWithValue};
    const Refusal version_read{SQLITE_PRAGMA, "user_version", Refusal::kWithoutValue};
    const Refusal create_table{SQLITE_CREATE_TABLE};
    const Refusal create_index{SQLITE_CREATE_INDEX};
    const Refusal delete_setting{SQLITE_DELETE, "app_settings"};
    const Refusal drop_table{SQLITE_DROP_TABLE};
    struct Case {
        int entry;
        Refusal refusal;
        std::string expected_error;
        int version_after;
    };
    // version_after equals the entry except where an earlier step finished. From entry 3 the
    // volume delete succeeds and writes 4; the scheduled step then hits the denied index and
    // fails, leaving the version at 4.
    const Case cases[] = {
        {0, version_read, "读取 SQLite schema 版本失败: not authorized", 0},
        {0, create_table, "创建 app_settings 表失败: not authorized", 0},
        {0, version_write, "更新 SQLite schema 版本失败: not authorized", 0},
        {1, create_index, "创建智能体用量账本失败: not authorized", 1},
        {1, version_write, "更新 SQLite schema 版本失败: not authorized", 1},
        {2, delete_setting, "failed to remove legacy permission setting: not authorized", 2},
        {2, version_write, "failed to update SQLite schema version: not authorized", 2},
        {3, delete_setting, "failed to remove legacy notification volume setting: not authorized", 3},
        {3, version_write, "failed to update SQLite schema version: not authorized", 3},
        {3, create_index, "创建定时任务数据表失败: not authorized", 4},  // step 3 done, step 4 failed
        {5, drop_table, "删除已弃用的剪贴板图片表失败: not authorized", 5},
        {4, create_index, "创建定时任务数据表失败: not authorized", 4},
        {4, version_write, "更新 SQLite schema 版本失败: not authorized", 4},
        {6, create_index, "创建截图缓存账本失败: not authorized", 6},
        {6, version_write, "更新截图缓存版本失败: not authorized", 6},
        {7, delete_setting, "移除已停用的语音自定义提示词失败: not authorized", 7},
        {7, version_write, "更新语音设置版本失败: not authorized", 7},
        {8, create_table, "创建工作区恢复表失败: not authorized", 8},
        {8, version_write, "更新 SQLite schema 版本失败: not authorized", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected_error);
        TempDir dir;
        RawDb db(dir.path() / "mivora.db");
        // Each case starts from a realistic file at its entry version, so the first step to run is
        // the one under test.
        build_realistic_fixture(db, c.entry);

        // Installed only for this one run; removing it afterwards lets the checks and the second
        // run below go through.
        sqlite3_set_authorizer(db.get(), refuse, const_cast<Refusal*>(&c.refusal));
        auto result = apply_schema_steps(db.get());
        sqlite3_set_authorizer(db.get(), nullptr, nullptr);

        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected_error);
        // The failed step left the version where that step began.
        EXPECT_EQ(db.user_version(), c.version_after);
        // Nothing was lost: the next start finishes the job.
        ASSERT_SUCCEEDS(apply_schema_steps(db.get()));
        // The second run, without the authorizer, reaches the full table list.
        EXPECT_EQ(db.names("table"), kAllTables);
    }
}

TEST(SchemaSteps, VersionSevenCreationFailureHasItsText) {
    TempDir dir;
    RawDb db(dir.path() / "mivora.db");
    build_realistic_fixture(db, 7);
    // With app_settings gone, step 7 must create it first; denying that creation fails with this
    // step's own text.
    db.exec("DROP TABLE app_settings;");
    const Refusal create_table{SQLITE_CREATE_TABLE};
    sqlite3_set_authorizer(db.get(), refuse, const_cast<Refusal*>(&create_table));
    auto result = apply_schema_steps(db.get());
    sqlite3_set_authorizer(db.get(), nullptr, nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "检查语音设置表失败: not authorized");
    EXPECT_EQ(db.user_version(), 7);
}

TEST(SchemaSteps, CauseComesFromSqlite) {
    // A view where the ledger table should be: IF NOT EXISTS passes over it, the index cannot.
    TempDir dir;
    RawDb db(dir.path() / "mivora.db");
    // Version 1 makes the usage-ledger step the first one to run.
    db.exec("CREATE VIEW agent_usage_sessions AS SELECT 1 AS agent, 2 AS updated_at_ms; PRAGMA user_version = 1;");
    auto result = apply_schema_steps(db.get());
    ASSERT_FALSE(result);
    // The text after the colon is SQLite's own message, appended to the step's prefix.
    EXPECT_EQ(result.error(), "创建智能体用量账本失败: views may not be indexed");
    EXPECT_EQ(db.user_version(), 1);
}

}  // namespace
}  // namespace mivora
