/*
 * Builds one Antigravity data folder per test and checks what read_antigravity_usage_stats draws
 * from it. A small protobuf encoder writes generation records into a SQLite conversation database,
 * some valid and some broken. JSON transcripts and a settings file sit beside that database. The
 * first test checks exact counts from the database, estimates from transcripts and the incomplete
 * flag. The second checks that a repeat read is served from a cache until the database's WAL file
 * changes, and the last checks label normalisation and the low-level field readers.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "features/agent_usage/antigravity_usage.hpp"
#include "usage_fixture.hpp"

namespace mivora {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A tiny protocol-buffer encoder: varint and length-delimited fields.
std::string varint(std::uint64_t v) {
    // Emits seven bits per byte, lowest group first, with 0x80 set on every byte but the last: 300
    // becomes 0xAC 0x02, and the do-while makes 0 a single zero byte.
    std::string out;
    do {
        unsigned char b = v & 0x7f;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (v);
    return out;
}
// The tag is the field number shifted left by three with wire type 0 (varint); bfield uses wire
// type 2 and puts the byte length before the bytes.
std::string vfield(std::uint64_t n, std::uint64_t v) { return varint(n << 3) + varint(v); }
std::string bfield(std::uint64_t n, const std::string& bytes) { return varint((n << 3) | 2) + varint(bytes.size()) + bytes; }

void exec(sqlite3* db, const std::string& sql) { ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

void insert(sqlite3* db, int idx, const std::string& data, const std::string& metadata = "") {
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO gen_metadata VALUES (?1, ?2)", -1, &s, nullptr), SQLITE_OK);
    sqlite3_bind_int(s, 1, idx);
    // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns; a steps row is written
    // only when metadata is non-empty.
    sqlite3_bind_blob(s, 2, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
    if (metadata.empty()) return;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO steps VALUES (?1, ?2)", -1, &s, nullptr), SQLITE_OK);
    sqlite3_bind_int(s, 1, idx);
    sqlite3_bind_blob(s, 2, metadata.data(), static_cast<int>(metadata.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
}

class AntigravityUsage : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv tz{"TZ", "UTC"};
    fs::path agent = dir.path() / "antigravity-cli";
    fs::path database = agent / "conversations" / "c1.db";

    void SetUp() override {
        fs::create_directories(database.parent_path());
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
        exec(db, "CREATE TABLE gen_metadata (idx INTEGER, data BLOB); CREATE TABLE steps (idx INTEGER, metadata BLOB);");
        // Builds a usage message from fields 1, 2, 3 and 5; the test expects a model's
        // input_tokens to be the sum of all four, so 100+20+30+7 gives 157.
        auto usage = [](std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
            return vfield(1, a) + vfield(2, b) + vfield(3, c) + vfield(5, d);
        };
        // Carries two model names, in fields 19 and 21, and a timestamp nested three messages deep
        // under fields 9, 4 and 1.
        insert(db, 1, bfield(1, bfield(19, "gemini-2.5-pro-default") + bfield(21, "gemini-2.5-pro") + bfield(4, usage(100, 20, 30, 7)) +
                                    bfield(9, bfield(4, vfield(1, 1743501600)))));
        // Has no field 21 and takes its timestamp from the steps table; the test expects the key
        // without the "-tiered" ending and 10+5 = 15 tokens.
        insert(db, 2, bfield(1, bfield(19, "claude-sonnet-4-5-tiered") + bfield(4, usage(10, 0, 5, 0))),
               bfield(1, vfield(1, 1743501700)));
        insert(db, 3, "\x0a\x05\xff\xff");                                  // length beyond the end: unusable
        insert(db, 4, bfield(1, bfield(4, vfield(1, 5))));                 // a bare counter: skipped silently
        insert(db, 5, bfield(1, bfield(4, std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11))));  // over-long varint
        sqlite3_close(db);
        write_file(agent / "settings.json", R"({"model": "Gemini 3 Pro High"})");
        // A conversation without generation records: estimated activity only.
        write_file(agent / "brain" / "conv2" / ".system_generated" / "logs" / "transcript.jsonl",
                   R"({"type":"USER_INPUT","content":"hello there, please write a poem"})" "\n"
                   R"({"type":"PLANNER_RESPONSE","content":"a poem","thinking":"思考","created_at":"2025-04-02T08:00:00Z"})" "\n"
                   "not json\n");
        // The transcript of the database's conversation is already counted exactly.
        write_file(agent / "brain" / "c1" / ".system_generated" / "logs" / "transcript_full.jsonl",
                   R"({"type":"PLANNER_RESPONSE","content":"x","created_at":"2025-04-02T09:00:00Z"})" "\n");
    }
};

TEST_F(AntigravityUsage, GenerationsCountExactlyAndTranscriptsAsEstimates) {
    auto r = read_antigravity_usage_stats(dir.path());
    EXPECT_EQ(r.stats.model_usage["gemini-2.5-pro"].input_tokens, 157u);
    EXPECT_EQ(r.stats.model_usage["claude-sonnet-4-5"].input_tokens, 15u);
    // Three messages are the two generation rows plus conv2's one planner response; c1's
    // transcript is not counted again, and the sessions are c1 and conv2.
    EXPECT_EQ(r.stats.total_messages, 3u);
    EXPECT_EQ(r.stats.total_sessions, 2u);
    EXPECT_GT(r.stats.estimated_tokens, 0u);
    EXPECT_EQ(model_usage_total(r.stats.model_usage), 172u);  // estimates never enter the totals
    EXPECT_TRUE(r.has_transcript_estimates);
    EXPECT_TRUE(r.incomplete);  // the unusable rows
    // Both generation timestamps fall on 2025-04-01 under the fixture's UTC zone, so the only
    // 2025-04-02 message is the transcript's 08:00 response.
    EXPECT_EQ(r.stats.daily_activity["2025-04-02"].message_count, 1u);
    EXPECT_EQ(r.stats.hour_counts["8"], 1u);
}

TEST_F(AntigravityUsage, AnUnchangedDatabaseIsReadFromTheCacheUntilItsWalChanges) {
    read_antigravity_usage_stats(dir.path());
    // If the read counter is unchanged after the second call, that call did not read the database.
    auto reads = antigravity_database_reads();
    auto again = read_antigravity_usage_stats(dir.path());
    EXPECT_EQ(antigravity_database_reads(), reads);
    EXPECT_EQ(again.stats.model_usage["gemini-2.5-pro"].input_tokens, 157u);
    EXPECT_TRUE(again.incomplete);  // the cached entry remembers its unusable rows
    // An empty -wal file beside the database changes what the cache compares, which forces exactly
    // one new read.
    write_file(database.string() + "-wal", "");
    read_antigravity_usage_stats(dir.path());
    EXPECT_EQ(antigravity_database_reads(), reads + 1);
}

TEST(AntigravityModelLabels, Normalisation) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    } cases[] = {{"Gemini 3 Pro High", "gemini-3-pro"},  {"  Claude Sonnet 4.5 Thinking ", "claude-sonnet-4.5"}, {"Claude (Thinking)", "claude-thinking"},
                 {"my_model--fast", "antigravity-my-model"}, {"GPT-5 xhigh", "gpt-5"}, {"   ", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(normalize_model_label(c.in), c.out) << c.in;
    EXPECT_EQ(estimate_text_tokens("abcde"), 2u);
    EXPECT_EQ(estimate_text_tokens("思考ab"), 3u);
    EXPECT_EQ(proto_varint_field(vfield(3, 42) + bfield(1, "x"), 3), 42u);
    // Tag 0x0a is field 1 with wire type 2, and 0x7f claims 127 bytes where none follow.
    EXPECT_FALSE(proto_message_field(std::string("\x0a\x7f", 2), 1));  // truncated
    EXPECT_FALSE(proto_text_field(bfield(2, "\xff"), 2));             // not UTF-8
}

}  // namespace
}  // namespace mivora
