/*
 * Exercises the Codex usage ledger through its public calls against a real database in a temporary
 * folder, with TZ pinned to UTC. Each test writes JSONL rollout logs under a fake Codex home,
 * lists them with codex_usage_log_files, and feeds that list to sync_agent_usage_history, which
 * keeps per-session snapshot rows and merges them into totals; purge_agent_usage_history and
 * reset_agent_usage_ledger act on the same rows. The fixture's exec helper rewrites rows directly,
 * so tests can damage, swap or age stored snapshots and then check what the next sync merges.
 * read_agent_usage_storage_status reports retained sessions, the last sync time and the warnings
 * of the last sync.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "database/statement.hpp"
#include "features/agent_usage/usage_ledger.hpp"
#include "usage_fixture.hpp"

namespace mivora {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Builds one JSONL line: a token_count event_msg at the given timestamp whose last_token_usage has
// the given input tokens and one output token, so each turn adds input + 1 to the totals
// (turn(..., 100) counts 101). Doubled braces are fmt escapes for literal JSON braces.
std::string turn(const char* when, std::uint64_t input) {
    return fmt::format(
        R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{"last_token_usage":{{"input_tokens":{},"output_tokens":1}}}}}}}})",
        when, input) + "\n";
}

// Used as the sync clock; later syncs pass kNow + n so each sync time is distinct and can be
// checked through last_synced_at_ms.
constexpr std::int64_t kNow = 1'800'000'000'000;  // 2027-01-15, after every fixture turn

// Members are built in declaration order, so dir exists before db opens its file and before home
// is placed under it.
class UsageLedger : public ::testing::Test {
protected:
    TempDir dir;
    // Pinned so local date keys in snapshots equal the UTC dates written in the turns (the
    // "2025-04-02" checked in UnchangedLogsMergeTheRowsAsTheyNowStand).
    ScopedEnv tz{"TZ", "UTC"};
    std::shared_ptr<Database> db = *open_database(dir.path() / "data");
    fs::path home = dir.path() / "codex";

    // Writes text at home/relative, creating the parent folders, and returns the full path so a
    // test can later chmod, rewrite or remove that log.
    fs::path log(const std::string& relative, const std::string& text) {
        auto path = home / relative;
        write_file(path, text);
        return path;
    }
    // Lists the logs of this one home, as a sync in the tests will receive them.
    std::vector<fs::path> files() const { return codex_usage_log_files({home}); }
    AgentUsageStorageStatus status() { return *read_agent_usage_storage_status(*db); }
    // Runs raw SQL under the database lock and fails the test on any SQLite error; tests use it to
    // tamper with stored rows.
    void exec(const std::string& sql) {
        auto conn = db->lock();
        ASSERT_EQ(sqlite3_exec(conn.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
};

// Three turns over two sessions are counted once each, the duplicate archived copy adds nothing,
// and a session's row keeps counting after its log is deleted.
TEST_F(UsageLedger, EachSessionCountsOnceAndOutlivesItsLog) {
    // Session a: two turns, 101 + 51 tokens.
    log("sessions/2025/04/01/rollout-a.jsonl", turn("2025-04-01T10:00:00Z", 100) + turn("2025-04-01T10:05:00Z", 50));
    log("archived_sessions/rollout-a.jsonl", turn("2025-04-01T10:00:00Z", 999));  // same label: the first copy wins
    log("sessions/2025/04/02/rollout-b.jsonl", turn("2025-04-02T10:00:00Z", 10));
    // Three logs were written but only two are listed; the archived copy is not among them.
    ASSERT_EQ(files().size(), 2u);

    auto merged = sync_agent_usage_history(*db, files(), kNow);
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ(merged->total_messages, 3u);
    EXPECT_EQ(merged->total_sessions, 2u);
    // 101 + 51 from a and 11 from b; the archived copy's 999 tokens are absent.
    EXPECT_EQ(model_usage_total(merged->model_usage), 101u + 51u + 11u);
    EXPECT_EQ(status().retained_sessions, 2u);
    EXPECT_EQ(status().last_synced_at_ms, kNow);
    EXPECT_EQ(status().last_error, std::nullopt);

    // Rows name no file, folder or session id.
    {
        // Scans the concatenated key and snapshot text of every stored row for the log's name and
        // the temporary folder's path.
        auto conn = db->lock();
        auto s = Statement::prepare(conn.get(), "SELECT session_key || snapshot_json FROM agent_usage_sessions");
        while (*s->step()) {
            std::string row = reinterpret_cast<const char*>(sqlite3_column_text(s->get(), 0));
            EXPECT_EQ(row.find("rollout"), std::string::npos);
            EXPECT_EQ(row.find(dir.path().string()), std::string::npos);
        }
    }
    // Removing b's only log leaves its stored row, so the next sync still reports two sessions.
    fs::remove_all(home / "sessions" / "2025" / "04" / "02");
    auto again = sync_agent_usage_history(*db, files(), kNow + 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->total_sessions, 2u);
}

// The sync reuses a stored row when the log looks unchanged rather than reading it again.
TEST_F(UsageLedger, AnUnchangedLogIsNotReopened) {
    auto path = log("sessions/rollout-a.jsonl", turn("2025-04-01T10:00:00Z", 100));
    ASSERT_TRUE(sync_agent_usage_history(*db, files(), kNow));
    // Mode 0 makes the log unreadable; a sync that tried to read it could not get its contents, so
    // success with the one message and no warning shows the stored row was used instead.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    auto second = sync_agent_usage_history(*db, files(), kNow + 1);
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->total_messages, 1u);
    EXPECT_EQ(status().last_error, std::nullopt);
}

// When a log shrinks below what was already stored, the sync keeps the earlier snapshot and
// records a warning.
TEST_F(UsageLedger, ATruncatedLogKeepsItsSnapshotAndWarns) {
    auto path = log("sessions/rollout-a.jsonl", turn("2025-04-01T10:00:00Z", 100) + turn("2025-04-01T10:05:00Z", 50));
    ASSERT_TRUE(sync_agent_usage_history(*db, files(), kNow));
    // Rewrites the log with only its first turn, so it now holds less than the stored snapshot of
    // two turns.
    testing::write_text(path, turn("2025-04-01T10:00:00Z", 100));
    auto second = sync_agent_usage_history(*db, files(), kNow + 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->total_messages, 2u);
    // The warning names the count of sessions kept, here one.
    EXPECT_EQ(status().last_error, "Codex 用量日志出现回退，已保留上次成功快照（共 1 个会话）");
}

// A damaged stored snapshot is skipped with a warning, and a warning raised several times is
// reported once with a count.
TEST_F(UsageLedger, DamagedSnapshotsAndRepeatedWarningsAreReported) {
    log("sessions/rollout-a.jsonl", turn("2025-04-01T10:00:00Z", 100));
    ASSERT_TRUE(sync_agent_usage_history(*db, files(), kNow));
    // Every stored snapshot becomes unparsable text.
    exec("UPDATE agent_usage_sessions SET snapshot_json = 'not json'");
    // Three logs that vanish between the scan and the sync raise the same warning three times.
    auto listed = files();
    // Appends three paths that were never created, as if their logs vanished after the listing.
    for (const char* name : {"x", "y", "z"}) listed.push_back(home / "sessions" / fmt::format("gone-{}.jsonl", name));
    auto merged = sync_agent_usage_history(*db, listed, kNow + 1);
    ASSERT_TRUE(merged);
    // The only row is damaged and skipped, so nothing is merged and the result is flagged
    // incomplete.
    EXPECT_TRUE(merged->token_data_incomplete);
    EXPECT_EQ(merged->total_messages, 0u);
    auto error = status().last_error.value_or("");
    // All warnings of the sync are joined into one last_error: the repeated one appears once with
    // a ×3 count, then the damaged-snapshot one after a separator.
    EXPECT_TRUE(error.starts_with("读取 Codex 用量日志元数据失败: ")) << error;
    EXPECT_NE(error.find("（×3）；忽略一条损坏的 Codex 匿名用量快照: "), std::string::npos) << error;
}

// Clearing records a cut-off time; turns dated before it are not counted again by later syncs.
TEST_F(UsageLedger, ClearSetsTheCutOffAndLaterSyncsCountOnlyNewTurns) {
    log("sessions/rollout-a.jsonl", turn("2025-04-01T10:00:00Z", 100));
    ASSERT_TRUE(sync_agent_usage_history(*db, files(), kNow));
    // With scope "codex" at kNow + 10: no retained sessions, the cut-off stored, and the last sync
    // time forgotten.
    auto cleared = purge_agent_usage_history(*db, "codex", kNow + 10);
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_EQ(cleared->retained_sessions, 0u);
    EXPECT_EQ(cleared->cleared_at_ms, kNow + 10);
    EXPECT_EQ(cleared->last_synced_at_ms, std::nullopt);

    // The log's only turn is dated 2025, before the cut-off, so the sync counts nothing; the row
    // it writes holds no usage and is not counted as retained.
    auto merged = sync_agent_usage_history(*db, files(), kNow + 20);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->total_messages, 0u);
    EXPECT_EQ(status().retained_sessions, 0u);  // its row holds no usage
}

// Scope names must match exactly: case differs, empty and another provider's name are all refused
// by both purge and reset.
TEST_F(UsageLedger, ScopesAreCheckedExactly) {
    for (const char* bad : {"Codex", "", "claude"}) {
        auto r = purge_agent_usage_history(*db, bad, kNow);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "无效的用量历史范围");
        EXPECT_FALSE(reset_agent_usage_ledger(*db, bad, {}, kNow));
    }
    // "all" is accepted and, per its comment, records the cut-off on the codex control row.
    auto all = purge_agent_usage_history(*db, "all", kNow);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->cleared_at_ms, kNow);  // "all" creates the codex control row
}

// A rebuild that fails part-way leaves the earlier rows and sync time in place; a later full
// rebuild repairs them.
TEST_F(UsageLedger, ARebuildFailingMidwayKeepsTheLedger) {
    log("sessions/rollout-a.jsonl", turn("2025-04-01T10:00:00Z", 100));
    log("sessions/rollout-b.jsonl", turn("2025-04-02T10:00:00Z", 10));
    ASSERT_TRUE(sync_agent_usage_history(*db, files(), kNow));
    // Every row now holds an empty JSON object as its snapshot.
    exec("UPDATE agent_usage_sessions SET snapshot_json = '{}'");  // damaged: what a rebuild repairs
    // The hook is called with the index of each row being rebuilt; failing at index 1 aborts after
    // row 0 went through.
    set_usage_ledger_rebuild_hook([](std::size_t row) -> Unit {
        if (row == 1) return fail("disk full");
        return {};
    });
    auto failed = reset_agent_usage_ledger(*db, "codex", files(), kNow + 5);
    // The hook is set through a free function, so it is cleared at once to let the next rebuild
    // and other tests run unhooked.
    set_usage_ledger_rebuild_hook({});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("disk full"), std::string::npos);
    // Both rows and the kNow sync time remain, so the failed rebuild changed nothing that the
    // status shows.
    EXPECT_EQ(status().retained_sessions, 2u);
    EXPECT_EQ(status().last_synced_at_ms, kNow);

    // The unhooked rebuild succeeds, records kNow + 6 as the sync time and clears the warning.
    auto rebuilt = reset_agent_usage_ledger(*db, "codex", files(), kNow + 6);
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    EXPECT_EQ(rebuilt->last_synced_at_ms, kNow + 6);
    EXPECT_EQ(rebuilt->last_error, std::nullopt);
    // The rebuilt rows merge both sessions fully: two messages, nothing flagged incomplete.
    auto merged = sync_agent_usage_history(*db, files(), kNow + 7);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->total_messages, 2u);
    EXPECT_FALSE(merged->token_data_incomplete);
}

// Scanning a home follows no symbolic link, neither to folders nor to files, and lists each real
// log once.
TEST_F(UsageLedger, HomesAreScannedWithoutFollowingLinks) {
    log("sessions/real/rollout-a.jsonl", turn("2025-04-01T10:00:00Z", 1));
    // A folder link to real, and a loop link inside real pointing back up to sessions.
    fs::create_directory_symlink(home / "sessions" / "real", home / "sessions" / "linked");
    fs::create_directory_symlink(home / "sessions", home / "sessions" / "real" / "loop");
    // A file link to a's log under another name; only the real file is listed.
    fs::create_symlink(home / "sessions" / "real" / "rollout-a.jsonl", home / "sessions" / "rollout-z.jsonl");
    auto found = files();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].filename(), "rollout-a.jsonl");
    // Same home named twice: scanned once.
    EXPECT_EQ(codex_usage_log_files({home, home / "." }).size(), 1u);
    // A stem that is not UTF-8 is labelled by its path.
    EXPECT_TRUE(codex_session_label(home / "sessions" / "\xff.jsonl").starts_with("path:"));
    // A UTF-8 stem is labelled "session:" plus the stem, with its case kept.
    EXPECT_EQ(codex_session_label(home / "x" / "Rollout.jsonl"), "session:Rollout");
}

// The private runtime homes are derived from the user-data folder variable, then from
// XDG_DATA_HOME.
TEST_F(UsageLedger, PrivateHomesFollowTheUserDataFolder) {
    // Both ScopedEnv values are restored when the test ends.
    ScopedEnv data("MIVORA_USER_DATA_PATH", (dir.path() / "ud").string());
    ScopedEnv xdg("XDG_DATA_HOME", (dir.path() / "xdg").string());
    // At least two homes; the first two are checked in this order, and more may follow.
    auto homes = codex_usage_home_folders();
    ASSERT_GE(homes.size(), 2u);
    EXPECT_EQ(homes[0], dir.path() / "ud" / "codex-runtime-home" / "home");
    EXPECT_EQ(homes[1], dir.path() / "xdg" / "com.mivora.desktop" / "codex-runtime-home" / "home");
}

}  // namespace
// Stored snapshots are kept parsed between syncs; what a sync merges must still be the rows as they
// stand now, whoever changed them.
TEST_F(UsageLedger, UnchangedLogsMergeTheRowsAsTheyNowStand) {
    // Each log adds its input + 1: 101 for a, 201 for b.
    log("sessions/rollout-a.jsonl", turn("2025-04-01T10:00:00Z", 100));
    auto gone = log("sessions/rollout-b.jsonl", turn("2025-04-02T10:00:00Z", 200));
    auto first = sync_agent_usage_history(*db, files(), kNow);
    ASSERT_TRUE(first);
    EXPECT_EQ(model_usage_total(first->model_usage), 101u + 201u);
    auto same = sync_agent_usage_history(*db, files(), kNow + 1);
    ASSERT_TRUE(same);
    // A second sync with nothing changed returns a result equal to the first.
    EXPECT_EQ(*same, *first);

    // Both rows now hold b's snapshot (its fingerprint unchanged, so neither log is read again).
    exec("UPDATE agent_usage_sessions SET snapshot_json = (SELECT snapshot_json FROM agent_usage_sessions "
         "ORDER BY total_tokens DESC LIMIT 1)");
    // A total of 402 shows the sync merged the rows as now stored, not the snapshots it had parsed
    // during the previous sync.
    auto replaced = sync_agent_usage_history(*db, files(), kNow + 2);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(model_usage_total(replaced->model_usage), 201u + 201u);
    // The earliest day is now b's date; a's 2025-04-01 is gone with its replaced snapshot.
    EXPECT_EQ(replaced->daily_activity.begin()->first, "2025-04-02");

    // An older parser's row is merged marked incomplete; a row gone with its log is no longer merged.
    exec("UPDATE agent_usage_sessions SET parser_version = 1 WHERE total_tokens = 101");
    // b's log is removed while its row stays.
    fs::remove(gone);
    // a's row carries an older parser version, so its log is read again and the result is not
    // flagged incomplete.
    auto older = sync_agent_usage_history(*db, files(), kNow + 3);
    ASSERT_TRUE(older);
    EXPECT_FALSE(older->token_data_incomplete);  // a's log was read again under the current parser
    // Deletes b's row, whose log is already gone.
    exec("DELETE FROM agent_usage_sessions WHERE total_tokens = 201");
    auto after = sync_agent_usage_history(*db, files(), kNow + 4);
    ASSERT_TRUE(after);
    // Only a's 101 tokens and one message remain.
    EXPECT_EQ(model_usage_total(after->model_usage), 101u);
    EXPECT_EQ(after->total_messages, 1u);
    // a's row is marked old with a fingerprint no log can match, and then the whole home is
    // removed so nothing can be read again.
    exec("UPDATE agent_usage_sessions SET parser_version = 1, source_fingerprint = 'x'");
    fs::remove_all(home);
    auto stale = sync_agent_usage_history(*db, files(), kNow + 5);
    ASSERT_TRUE(stale);
    EXPECT_TRUE(stale->token_data_incomplete);
    EXPECT_EQ(model_usage_total(stale->model_usage), 101u);
}

// A new salt names every session anew: the next sync writes fresh rows beside the old ones, even
// for logs whose keys the last sync already computed.
TEST_F(UsageLedger, ANewSaltGivesFreshRows) {
    // Sessions are keyed with a stored install salt; replacing the salt keys the same log anew.
    log("sessions/rollout-a.jsonl", turn("2025-04-01T10:00:00Z", 100));
    ASSERT_TRUE(sync_agent_usage_history(*db, files(), kNow));
    // Deleting the stored salt makes the next sync use a different one, so a's session gets a
    // second row and its message is counted twice.
    exec("DELETE FROM app_settings WHERE key = 'usage.installSalt'");
    auto merged = sync_agent_usage_history(*db, files(), kNow + 1);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->total_messages, 2u);
    EXPECT_EQ(status().retained_sessions, 2u);
}

// Logs are taken in path order, folder by folder ("2025" before "2025-01", though "-" sorts before
// "/" in the whole text), and of two logs with one label the first in that order wins.
TEST_F(UsageLedger, LogsAreListedInPathOrder) {
    // Two logs share the label rollout-x: this one in "2025-01" and the next in "2025".
    log("sessions/2025-01/rollout-x.jsonl", turn("2025-04-02T10:00:00Z", 200));
    log("sessions/2025/rollout-x.jsonl", turn("2025-04-01T10:00:00Z", 100));
    log("sessions/2025/b/rollout-y.jsonl", turn("2025-04-01T10:00:00Z", 1));
    log("sessions/2025/a.jsonl", turn("2025-04-01T10:00:00Z", 1));
    log("sessions/2025/a-b/c.jsonl", turn("2025-04-01T10:00:00Z", 1));
    // Not a .jsonl file, so it is not listed.
    log("sessions/2025/notes.txt", "x");
    std::vector<std::string> listed;
    for (const auto& f : files()) listed.push_back(f.lexically_relative(home).string());
    // Order is by path component: "a-b" before "a.jsonl" before "b", all inside "2025";
    // "2025-01/rollout-x" is dropped because "2025/rollout-x" comes first with the same label.
    EXPECT_EQ(listed, (std::vector<std::string>{"sessions/2025/a-b/c.jsonl", "sessions/2025/a.jsonl", "sessions/2025/b/rollout-y.jsonl",
                                                "sessions/2025/rollout-x.jsonl"}));
    auto all = files();
    auto sorted = all;
    // std::sort on paths compares them element by element, so the listing must already be in that
    // order.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(all, sorted);
}

}  // namespace mivora
