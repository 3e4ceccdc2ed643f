/*
 * Tests the readers for usage stores that other agents keep: OpenCode and Qoder SQLite databases,
 * Qoder JSONL transcripts and Pi session files, plus the overview that merges all providers.
 * Databases are built with the sqlite3 command-line tool. Each test sets TZ to UTC and points
 * XDG_CONFIG_HOME into its temporary folder, so day buckets and store discovery stay inside the
 * test. The checks cover counting each message once, undated excess tokens, discovery by file
 * name, reading without writing, errors from foreign or locked databases, and per-provider errors
 * in the overview.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "features/agent_usage/agent_usage_overview.hpp"
#include "features/agent_usage/local_store_usage.hpp"
#include "usage_fixture.hpp"

namespace mivora {
namespace {
namespace fs = std::filesystem;
using testing::at;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Builds a database with the sqlite3 command-line tool, as the other agent would have.
void make_database(const fs::path& db, const std::string& sql) {
    // Needs a sqlite3 executable on PATH; both paths are wrapped in single quotes for the shell.
    fs::create_directories(db.parent_path());
    auto script = db.string() + ".sql";
    testing::write_text(script, sql);
    auto command = fmt::format("sqlite3 '{}' < '{}'", db.string(), script);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // Reached only when the tool exits with 0, since the ASSERT returns early otherwise, so a
    // failed script stays on disk.
    fs::remove(script);
}

// Session s1 has two assistant messages and reports more tokens than they hold, s2 has no
// messages, and s3 is all NULL; m2 is a user message and m4 is not JSON.
constexpr const char* kOpenCodeSchema = R"sql(
CREATE TABLE session (id TEXT PRIMARY KEY, time_created INTEGER, time_updated INTEGER, model TEXT,
  tokens_input INTEGER, tokens_output INTEGER, tokens_reasoning INTEGER, tokens_cache_read INTEGER,
  tokens_cache_write INTEGER, fork_session_id TEXT);
CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, time_updated INTEGER, data TEXT);
INSERT INTO session VALUES ('s1', 1743501600000, 1743505200000, '{"providerID":"anthropic","modelID":"claude-x"}',
  1500, 100, 0, 0, 0, NULL);
INSERT INTO session VALUES ('s2', 1743588000000, 1743588000000, ' sonnet ', 300, 0, 0, 0, 0, NULL);
INSERT INTO session VALUES ('s3', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
INSERT INTO message VALUES ('m1', 's1', 1743501600000, 1743501600000,
  '{"role":"assistant","tokens":{"input":1000,"output":100,"cache":{"read":0,"write":0}},"time":{"completed":1743501700}}');
INSERT INTO message VALUES ('m2', 's1', 1743501800000, 1743501800000, '{"role":"user","tokens":{"input":5}}');
INSERT INTO message VALUES ('m3', 's1', 1743502000000, 1743502000000,
  '{"role":"assistant","modelID":"gpt-5","providerID":"openai","tokens":{"input":100,"output":20,"reasoning":5,"cache":{"read":1000,"write":0},"total":1200}}');
INSERT INTO message VALUES ('m4', 's1', 1743502100000, 1743502100000, 'not json');
)sql";

class LocalStoreUsage : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv tz{"TZ", "UTC"};
    ScopedEnv xdg_config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
};

TEST_F(LocalStoreUsage, OpenCodeSessionRowsOnlyAddTheirExcessAsUndatedTokens) {
    auto db = dir.path() / "opencode" / "opencode.db";
    make_database(db, kOpenCodeSchema);
    auto before = testing::file_text(db);
    auto stats = read_opencode_usage_stats({db});
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->total_messages, 2u);  // session rows are never messages
    // The key joins providerID and modelID from the session's model JSON; 1100 is m1's input of
    // 1000 plus its output of 100.
    EXPECT_EQ(stats->model_usage["anthropic/claude-x"].input_tokens, 1100u);
    // m3 carries a total of 1200, and that total is used rather than the sum of its parts.
    EXPECT_EQ(stats->model_usage["openai/gpt-5"].input_tokens, 1200u);
    // 1200 minus input 100, output 20, reasoning 5 and cache read 1000 leaves 75 that fall in no
    // named bucket.
    EXPECT_EQ(stats->token_breakdown.other_tokens, 75u);
    // s1 reported 400 more input than its messages; s2 has no messages: 300.
    EXPECT_EQ(stats->undated_tokens, 700u);
    EXPECT_EQ(stats->model_usage["unknown"].input_tokens, 700u);
    EXPECT_TRUE(stats->token_data_incomplete);
    EXPECT_EQ(stats->total_sessions, 2u);
    std::vector<std::string> days;
    for (const auto& [date, day] : stats->daily_activity) days.push_back(date);
    EXPECT_EQ(days, (std::vector<std::string>{"2025-04-01", "2025-04-02"}));  // nothing on 1970-01-01
    // Identical bytes and no -journal or -wal file show that the read left the database untouched.
    EXPECT_EQ(testing::file_text(db), before);
    EXPECT_FALSE(fs::exists(db.string() + "-journal"));
    EXPECT_FALSE(fs::exists(db.string() + "-wal"));
}

TEST_F(LocalStoreUsage, OpenCodeDatabasesAreFoundByName) {
    auto folder = dir.path() / "share" / "opencode";
    // Only the three opencode…db names that are files are found; the -wal companion, other.db and
    // the directory opencode-x.db are left out, and the result is sorted by name.
    for (auto name : {"opencode.db", "opencode-beta.db", "opencode.db-wal", "opencode-.db", "other.db"})
        write_file(folder / name, "");
    fs::create_directories(folder / "opencode-x.db");
    ScopedEnv data("XDG_DATA_HOME", (dir.path() / "share").string());
    auto found = opencode_usage_databases();
    std::vector<std::string> names;
    for (const auto& f : found) names.push_back(f.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"opencode-.db", "opencode-beta.db", "opencode.db"}));
    // OPENCODE_DB overrides discovery: ":memory:" names no file, so nothing is returned, and a
    // relative name is resolved inside the data folder.
    ScopedEnv memory("OPENCODE_DB", ":memory:");
    EXPECT_TRUE(opencode_usage_databases().empty());
    ScopedEnv relative("OPENCODE_DB", "opencode-beta.db");
    EXPECT_EQ(opencode_usage_databases(), std::vector<fs::path>{folder / "opencode-beta.db"});
}

TEST_F(LocalStoreUsage, ForeignAndLockedDatabasesAreThatProvidersError) {
    auto corrupt = dir.path() / "corrupt.db";
    // 4096 bytes of 'x' are not a SQLite file. The error may come from opening or from the first
    // query, so either prefix is accepted, and the file must stay unchanged.
    write_file(corrupt, std::string(4096, 'x'));
    auto r = read_opencode_usage_stats({corrupt});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("读取 OpenCode session 统计失败: ") || r.error().starts_with("打开 OpenCode 数据库失败 "))
        << r.error();
    EXPECT_EQ(testing::file_text(corrupt), std::string(4096, 'x'));

    // Another process holds the database in an exclusive write transaction while it is read.
    auto db = dir.path() / "locked" / "opencode.db";
    make_database(db, kOpenCodeSchema);
    auto marker = dir.path() / "locked.marker";
    auto command = fmt::format("sqlite3 '{}'", db.string());
    FILE* holder = ::popen(command.c_str(), "w");
    ASSERT_NE(holder, nullptr);
    // The holder begins an exclusive transaction and changes every session's input before it
    // touches the marker, so the marker's existence shows the lock is held before the read starts.
    std::fprintf(holder, "BEGIN EXCLUSIVE;\nUPDATE session SET tokens_input = 1;\n.shell touch '%s'\n", marker.c_str());
    std::fflush(holder);
    // Polls every 20 ms for up to 30 s, then fails if the marker never appears.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(marker));
    auto locked = read_opencode_usage_stats({db});
    ::pclose(holder);  // end of input: the holder rolls back and exits
    // Either outcome is allowed under the lock: committed data only, or an error that names
    // OpenCode.
    if (locked) {
        EXPECT_EQ(locked->total_messages, 2u);  // what was committed, never the holder's change
    } else {
        EXPECT_NE(locked.error().find("OpenCode"), std::string::npos);
    }
    // Once the holder's pipe closes, its UPDATE is rolled back and the undated 700 tokens return;
    // a committed tokens_input of 1 would have changed them.
    auto after = read_opencode_usage_stats({db});
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->undated_tokens, 700u);
}

TEST_F(LocalStoreUsage, QoderDatabaseRowsAndTranscriptLinesCountOnce) {
    auto db = dir.path() / "config" / "Qoder" / "SharedClientCache" / "cache" / "db" / "local.db";
    // q1 has full token info; q2 has unreadable token info and blank content; q3 has empty token
    // info but visible tool content; q4 is a user row.
    make_database(db, R"sql(
CREATE TABLE chat_message (id TEXT, session_id TEXT, role TEXT, token_info TEXT, gmt_create INTEGER, model_info TEXT, content TEXT);
INSERT INTO chat_message VALUES ('q1', 'qs', 'assistant', '{"prompt_tokens":100,"cached_tokens":40,"completion_tokens":10}',
  1743501600000, '{"model_key":"qwen"}', NULL);
INSERT INTO chat_message VALUES ('q2', 'qs', 'assistant', 'garbage', 1743501700000, NULL, '   ');
INSERT INTO chat_message VALUES ('q3', 'qs', 'assistant', '{}', 1743501800000, NULL, '[{"type":"tool","name":"Read"}]');
INSERT INTO chat_message VALUES ('q4', 'qs', 'user', '{"prompt_tokens":9}', 1743501900000, NULL, NULL);
)sql");
    // The database is found under the XDG_CONFIG_HOME that the fixture sets and is returned as a
    // canonical path.
    EXPECT_EQ(qoder_usage_databases(), std::vector<fs::path>{fs::canonical(db)});
    auto projects = dir.path() / "qoder" / "projects";
    // The first line repeats row q1 by message id, q9 exists only in the transcript, and the last
    // line is broken.
    write_file(projects / "p" / "x.jsonl",
               R"({"type":"assistant","sessionId":"qs","timestamp":"2025-04-01T10:00:00Z","message":{"id":"q1","model":"qwen","usage":{"input_tokens":100,"output_tokens":10}}})"
               "\n"
               R"({"type":"assistant","sessionId":"qs","timestamp":"2025-04-01T10:05:00Z","message":{"id":"q9","model":"qwen","usage":{"input_tokens":5}}})"
               "\n{broken\n");
    auto stats = read_qoder_usage_stats(qoder_usage_databases(), {projects});
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->total_messages, 3u);  // q1 through its line, q9, and q3 for its visible content
    // q1 appears in both stores but is counted once: 100+10, plus q9's 5, gives 115.
    EXPECT_EQ(stats->model_usage["Qoder / qwen"].input_tokens, 115u);
    EXPECT_EQ(stats->token_breakdown.cache_read_tokens, 40u);
    EXPECT_TRUE(stats->token_data_incomplete);
    EXPECT_EQ(stats->total_sessions, 1u);
}

TEST_F(LocalStoreUsage, PiForksShareTheirParentsEntries) {
    auto sessions = dir.path() / "pi" / "sessions";
    const std::string entry =
        R"({"type":"message","id":"e1","timestamp":"2025-04-01T10:01:00Z","message":{"role":"assistant","model":"pi-m","usage":{"input":10,"output":5,"reasoning":2}}})";
    write_file(sessions / "proj" / "a.jsonl",
               R"({"type":"session","id":"A","timestamp":"2025-04-01T10:00:00Z"})" "\n" + entry + "\n");
    // B names a.jsonl as its parent and repeats e1, then adds a usage line e2 and a message e3
    // that has no usage.
    write_file(sessions / "proj" / "b.jsonl",
               R"({"type":"session","id":"B","timestamp":"2025-04-01T11:00:00Z","parentSession":"a.jsonl"})" "\n" + entry +
                   "\n" R"({"type":"usage","id":"e2","timestamp":"2025-04-01T11:01:00Z","usage":{"input":1}})" "\n"
                   R"({"type":"message","id":"e3","timestamp":"2025-04-01T11:02:00Z","message":{"role":"assistant","content":[{"text":"hi"}]}})"
                   "\n");
    // A fork chain that loops back on itself ends at the repeated path.
    write_file(sessions / "proj" / "c.jsonl",
               R"({"type":"session","id":"C","timestamp":"2025-04-01T12:00:00Z","parentSession":"c.jsonl"})" "\n");
    auto stats = read_pi_usage_stats(sessions);
    ASSERT_TRUE(stats) << stats.error();
    // e1 counts once across A and B, and e2 and e3 bring the total to three messages; C holds no
    // entries and the session count is two.
    EXPECT_EQ(stats->total_messages, 3u);
    EXPECT_EQ(stats->total_sessions, 2u);
    // 10+5 from e1 and 1 from e2 give 16; e1's reasoning of 2 shows up only in the breakdown.
    EXPECT_EQ(model_usage_total(stats->model_usage), 16u);
    EXPECT_EQ(stats->token_breakdown.reasoning_output_tokens, 2u);
    EXPECT_TRUE(stats->token_data_incomplete);  // the entry without tokens
    // A missing sessions folder gives an empty result rather than an error.
    EXPECT_TRUE(read_pi_usage_stats(dir.path() / "missing")->total_messages == 0);
}

TEST_F(LocalStoreUsage, OneFailingStoreMarksOnlyItsProvider) {
    AggregatedTranscriptStats pi;
    UsageSessionSpans spans;
    UsageEvent e;
    e.session_key = "p";
    e.model = "pi-m";
    e.total_tokens = 5;
    e.tokens.input_tokens = 5;
    e.timestamp = at("2025-04-01T10:00:00Z");
    // The event is added first and the sessions are closed after it, before the stats go to the
    // reader.
    add_usage_event(pi, spans, e);
    close_usage_sessions(pi, spans);
    AgentUsageReaders readers;
    readers.claude = [] { return Result<AggregatedTranscriptStats>(fail("解析 Claude 统计缓存失败: bad")); };
    readers.pi = [pi] { return Result<AggregatedTranscriptStats>(pi); };
    // The first argument is Codex's result, here a failure; the instant sets the day from which
    // the streak is measured.
    auto overview = compute_agent_usage_overview(fail("Codex 用量同步锁已损坏"), readers, at("2025-04-01T12:00:00Z"));
    ASSERT_EQ(overview.providers.size(), 6u);
    std::vector<std::string> agents;
    for (const auto& p : overview.providers) agents.push_back(p.agent);
    // Providers come in this fixed order, six in all, whatever the readers return.
    EXPECT_EQ(agents, (std::vector<std::string>{"claude", "codex", "opencode", "antigravity", "qoder", "pi"}));
    EXPECT_EQ(overview.providers[0].last_error, "解析 Claude 统计缓存失败: bad");
    // A failed read keeps the provider's capability; the failure is recorded in last_error.
    EXPECT_EQ(overview.providers[0].capability, "full");
    EXPECT_EQ(overview.providers[1].last_error, "Codex 用量同步锁已损坏");
    EXPECT_FALSE(overview.providers[5].last_error);
    EXPECT_EQ(overview.providers[5].total_tokens, 5u);
    EXPECT_EQ(overview.summary.total_tokens, 5u);
    // Pi's single event falls on the same UTC day as the given instant, so the streak is one day.
    EXPECT_EQ(overview.summary.current_streak_days, 1u);
    EXPECT_TRUE(overview.summary.token_data_incomplete);
}

}  // namespace
}  // namespace mivora
