/*
 * Checks how transcript lines and the stats cache merge into aggregated usage stats, using files
 * written under a temporary directory. collect_claude_transcripts picks the transcript files, and
 * read_claude_transcript turns each line into an entry keyed for deduplication.
 * read_claude_usage_stats sums those entries and adds what stats-cache.json still holds for days
 * the transcripts no longer cover. parse_claude_stats_cache is tested on its own, because a cache
 * it refuses makes the whole read fail.
 */
#include <gtest/gtest.h>

#include <array>

#include "features/claude_config/claude_usage_stats.hpp"
#include "../agent_usage/usage_fixture.hpp"

namespace mivora {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Builds one assistant line ending in a newline. The doubled braces are literal braces for fmt,
// the bool prints as true or false, and usage is spliced in as raw JSON.
std::string assistant(const char* id, const char* model, const char* when, const char* usage, bool sidechain = false) {
    return fmt::format(R"({{"type":"assistant","isSidechain":{},"timestamp":"{}","message":{{"id":"{}","model":"{}","usage":{}}}}})",
                       sidechain, when, id, model, usage) + "\n";
}
// Builds one user line identified by its uuid.
std::string user(const char* uuid, const char* when, bool sidechain) {
    return fmt::format(R"({{"type":"user","uuid":"{}","isSidechain":{},"timestamp":"{}"}})", uuid, sidechain, when) + "\n";
}

class ClaudeUsageStats : public ::testing::Test {
protected:
    TempDir dir;
    // Kept for the fixture's whole life, so every timestamp is bucketed by UTC day and hour on any
    // machine.
    ScopedEnv tz{"TZ", "UTC"};
    fs::path projects() const { return dir.path() / "projects"; }

    // The layout mixes transcripts that are counted with files whose depth or name must keep them
    // from being collected.
    void write_transcripts() {
        write_file(projects() / "p1" / "s1.jsonl",
                   // A streamed message written three times with growing usage: one message, the largest
                   // counts, the earliest time.
                   assistant("m1", "claude-x", "2025-03-01T10:00:05Z", R"({"input_tokens":100,"output_tokens":10})") +
                       assistant("m1", "claude-x", "2025-03-01T10:00:00Z", R"({"input_tokens":100,"output_tokens":50})") +
                       assistant("m1", "claude-x", "2025-03-01T10:00:09Z",
                                 R"({"input_tokens":100,"output_tokens":30,"cache_read_input_tokens":1000})") +
                       assistant("m2", "<synthetic>", "2025-03-01T10:01:00Z", R"({"input_tokens":9})") +
                       user("u1", "2025-03-01T10:02:00Z", true) +  // a side chain in a main transcript
                       user("u2", "2025-03-02T09:00:00Z", false));
        // A sub-agent transcript lives under the session's own folder, and its side-chain lines
        // still count.
        write_file(projects() / "p1" / "s1" / "subagents" / "agent-a1.jsonl",
                   user("u3", "2025-03-01T11:00:00Z", true) +
                       assistant("m3", "claude-x", "2025-03-01T11:00:01Z", R"({"input_tokens":50})", true));
        // Not transcripts: one level too high, one too deep, not ".jsonl".
        write_file(projects() / "s0.jsonl", user("x0", "2025-03-01T10:00:00Z", false));
        write_file(projects() / "p1" / "deep" / "s2.jsonl", user("x2", "2025-03-01T10:00:00Z", false));
        write_file(projects() / "p1" / "notes.txt", "hello");
    }
};

TEST_F(ClaudeUsageStats, TranscriptsAloneDeduplicateAndSkipSideChains) {
    write_transcripts();
    std::vector<fs::path> files;
    ASSERT_TRUE(collect_claude_transcripts(projects(), projects(), files));
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].filename(), "agent-a1.jsonl");  // path order: "s1" sorts before "s1.jsonl"
    EXPECT_EQ(files[1].filename(), "s1.jsonl");

    auto stats = read_claude_usage_stats(dir.path());
    ASSERT_TRUE(stats) << stats.error();
    // u1 is left out as a side chain in a main transcript, and the three copies of m1 count once.
    EXPECT_EQ(stats->total_messages, 5u);  // m1, m2, u2, and the sub-agent's u3 and m3
    EXPECT_EQ(stats->total_sessions, 2u);
    // For each field the largest of m1's three copies counts, giving input 100, output 50 and
    // cache read 1000. m3 then adds its 50 input tokens, for 150, 50, 1000, 0.
    EXPECT_EQ(stats->model_usage["claude-x"], (ClaudeStatsModelUsage{150, 50, 1000, 0}));
    // The synthetic model's tokens are dropped, though m2 still counts as a message.
    EXPECT_FALSE(stats->model_usage.contains("<synthetic>"));
    // The day's total sums every kind of token: 150 + 50 + 1000 = 1200.
    EXPECT_EQ(stats->daily_model_tokens["2025-03-01"]["claude-x"], 1200u);
    EXPECT_EQ(stats->hour_counts["10"], 2u);  // m1 at its earliest time, and m2
    EXPECT_FALSE(stats->token_data_incomplete);
    // u2 on 2025-03-02 is the latest dated activity.
    EXPECT_EQ(stats->last_session_date, "2025-03-02");
}

TEST_F(ClaudeUsageStats, TheCacheSuppliesOnlyWhatTheTranscriptsNoLongerCover) {
    write_transcripts();
    // The cache holds more history than the transcripts. costUSD and somethingNew are members the
    // reader does not use, and they must not break the read.
    write_file(dir.path() / "stats-cache.json", R"({
        "lastComputedDate": "2025-03-01",
        "modelUsage": {"claude-x": {"inputTokens": 5000, "outputTokens": 50, "cacheReadInputTokens": 1000, "costUSD": 1.5}},
        "totalMessages": 50, "totalSessions": 10,
        "longestSession": {"duration": 99000000},
        "dailyActivity": [{"date": "2025-02-01", "messageCount": 3}, {"date": "2025-02-02", "messageCount": 0, "sessionCount": 0}],
        "hourCounts": {"3": 40}, "somethingNew": [1, 2]
    })");
    auto stats = read_claude_usage_stats(dir.path());
    ASSERT_TRUE(stats) << stats.error();
    // The model's input count becomes the cache's 5000 rather than the transcripts' 150.
    EXPECT_EQ(stats->model_usage["claude-x"].input_tokens, 5000u);
    // The cache's tokens for the model total 5000 + 50 + 1000 = 6050, against 1200 in the
    // transcripts. The difference of 4850 cannot be placed on any day.
    EXPECT_EQ(stats->undated_tokens, 4850u);
    EXPECT_TRUE(stats->token_data_incomplete);
    // Two main-transcript messages fall on or before the cut-off, in one transcript.
    EXPECT_EQ(stats->total_messages, 5u + 48u);
    // The cache's 10 sessions lose the one transcript with messages up to the cut-off, leaving 9
    // on top of the 2 transcripts.
    EXPECT_EQ(stats->total_sessions, 2u + 9u);
    // A cached day with zero messages is not an active date.
    EXPECT_EQ(stats->historical_active_dates, (std::set<std::string>{"2025-02-01"}));
    EXPECT_EQ(stats->first_session_date, "2025-02-01");
    // Here the longest session can only come from the cache.
    EXPECT_EQ(stats->longest_session_ms, 99000000u);
    EXPECT_FALSE(stats->hour_counts.contains("3"));  // the cache's hours never enter
}

TEST_F(ClaudeUsageStats, WithoutACutOffTheWholeCacheTotalsAreAdded) {
    write_transcripts();
    // Without lastComputedDate nothing in the transcripts is matched against the cache, so the
    // totals are 50 + 5 messages and 10 + 2 sessions.
    write_file(dir.path() / "stats-cache.json", R"({"totalMessages": 50, "totalSessions": 10})");
    auto stats = read_claude_usage_stats(dir.path());
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->total_messages, 55u);
    EXPECT_EQ(stats->total_sessions, 12u);
    // The token figures are marked incomplete, even though this cache has no modelUsage.
    EXPECT_TRUE(stats->token_data_incomplete);
}

TEST_F(ClaudeUsageStats, NothingThereIsAnEmptyResult) {
    auto stats = read_claude_usage_stats(dir.path());
    ASSERT_TRUE(stats);
    // With no projects folder and no cache, the result is the default-constructed stats, not an
    // error.
    EXPECT_EQ(*stats, AggregatedTranscriptStats{});
}

TEST_F(ClaudeUsageStats, BadLinesAreSkippedAndMarkIncomplete) {
    // The file holds a line that is not JSON, a 40 MiB line (40 << 20 bytes), a user line without
    // a timestamp, an assistant line whose counts have the wrong types, and a line of bytes that
    // are not valid UTF-8.
    write_file(projects() / "p" / "s.jsonl",
               "not json\n" + std::string(40u << 20, 'x') + "\n" + R"({"type":"user","uuid":"a"})" + "\n" +
                   assistant("m", "claude-x", "2025-03-01T10:00:00Z", R"({"input_tokens":"7","output_tokens":-1})") +
                   "\xff\xfe\n");
    auto stats = read_claude_usage_stats(dir.path());
    ASSERT_TRUE(stats);
    EXPECT_TRUE(stats->token_data_incomplete);
    // The undated user line and the assistant line are the two messages kept; the other lines are
    // skipped.
    EXPECT_EQ(stats->total_messages, 2u);
    EXPECT_EQ(stats->total_sessions, 1u);  // the undated entry's transcript also has a dated one
    EXPECT_TRUE(stats->model_usage.empty());  // wrong types read as 0
}

// The reader refuses a repeated key, at the top level or nested, a count that is not a whole
// non-negative number, a daily entry without a date, a longestSession object without a duration,
// and anything that is not one complete object.
TEST(ClaudeStatsCacheReader, StrictWhereTheCacheCannotBeTrusted) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"{}", true},
        {R"({"longestSession": null, "dailyActivity": [{"date": "2025-01-01"}]})", true},
        {R"({"modelUsage": {"m": {"inputTokens": 1}}})", true},
        {R"({"totalMessages": 1, "totalMessages": 2})", false},
        {R"({"modelUsage": {"m": {"inputTokens": 1}, "m": {"inputTokens": 2}}})", false},
        {R"({"totalMessages": 1.5})", false},
        {R"({"totalSessions": -3})", false},
        {R"({"dailyActivity": [{"messageCount": 1}]})", false},
        {R"({"longestSession": {}})", false},
        {R"([1, 2])", false},
        {R"({"totalMessages": 1)", false},
    };
    // Only whether a value comes back is checked. A null longestSession and a daily entry holding
    // only a date are both accepted.
    for (const auto& c : cases) EXPECT_EQ(parse_claude_stats_cache(c.text).has_value(), c.ok) << c.text;
}

TEST_F(ClaudeUsageStats, AnUnreadableCacheIsTheReadersError) {
    // A count given as text makes the cache unreadable, and the read reports this instead of
    // skipping the cache.
    write_file(dir.path() / "stats-cache.json", R"({"totalMessages": "many"})");
    auto stats = read_claude_usage_stats(dir.path());
    ASSERT_FALSE(stats);
    // The error starts with a fixed prefix, followed by the parser's message.
    EXPECT_TRUE(stats.error().starts_with("解析 Claude 统计缓存失败: ")) << stats.error();
}

}  // namespace
// Lines are read member by member, without a tree; the result must be what the document says:
// escaped keys are the same keys, a repeated key keeps its last value (a repeated object replaces
// the earlier one whole), only the members at their own places count, and wrong types read as absent.
TEST_F(ClaudeUsageStats, EachLineReadsAsItsDocumentSays) {
    // One line per case. entries is the expected count, counts is absent when the entry should
    // carry no usage, and model is checked only when counts is given.
    struct Case {
        const char* name;
        std::string line;
        std::size_t entries;
        std::optional<std::array<std::uint64_t, 4>> counts;  // input, output, cache read, cache creation
        const char* model;
        bool incomplete;
    };
    // Every case that needs a date shares this timestamp.
    const std::string at = R"("timestamp":"2025-03-01T10:00:00Z")";
    // A message without a model reads as "unknown". An assistant line whose usage is not at its
    // own place still makes an entry but marks the read incomplete. A count of exactly UINT64_MAX
    // is kept, while one beyond 64 bits reads as 0. isSidechain is true only when it is a boolean.
    // A type that is not text drops the line quietly, while a line that is not one object is
    // dropped and marks the read incomplete.
    const Case cases[] = {
        {"escaped keys", R"({"\u0074ype":"assistant",)" + at + R"(,"message":{"id":"m","model":"c","us\u0061ge":{"input_tokens":5}}})", 1,
         std::array<std::uint64_t, 4>{5, 0, 0, 0}, "c", false},
        {"odd spacing", "{ \"type\" :\t\"assistant\" ,\r " + at + " , \"message\" : { \"usage\" : { \"output_tokens\" : 3 } } }", 1,
         std::array<std::uint64_t, 4>{0, 3, 0, 0}, "unknown", false},
        {"repeated type, last wins", R"({"type":"assistant","type":"summary",)" + at + "}", 0, std::nullopt, "", false},
        {"repeated message replaces the first whole",
         R"({"type":"assistant",)" + at + R"(,"message":{"model":"c","usage":{"input_tokens":5}},"message":{"model":"d"}})", 1,
         std::nullopt, "", true},
        {"repeated usage replaces the first whole",
         R"({"type":"assistant",)" + at + R"(,"message":{"usage":{"input_tokens":5,"output_tokens":6},"usage":{"input_tokens":7}}})", 1,
         std::array<std::uint64_t, 4>{7, 0, 0, 0}, "unknown", false},
        {"message that is a list", R"({"type":"assistant",)" + at + R"(,"message":[{"usage":{"input_tokens":5}}]})", 1, std::nullopt, "",
         true},
        {"usage deeper than the message", R"({"type":"assistant",)" + at + R"(,"message":{"content":[{"usage":{"input_tokens":5}}]}})", 1,
         std::nullopt, "", true},
        {"message members outside the message",
         R"({"type":"assistant",)" + at + R"(,"usage":{"input_tokens":5},"model":"x","message":{"usage":{}}})", 1,
         std::array<std::uint64_t, 4>{0, 0, 0, 0}, "unknown", false},
        {"counts of the wrong kind",
         R"({"type":"assistant",)" + at +
             R"(,"message":{"usage":{"input_tokens":-4,"output_tokens":2.5,"cache_read_input_tokens":"9","cache_creation_input_tokens":18446744073709551615}}})",
         1, std::array<std::uint64_t, 4>{0, 0, 0, UINT64_MAX}, "unknown", false},
        {"a count beyond 64 bits", R"({"type":"assistant",)" + at + R"(,"message":{"usage":{"input_tokens":18446744073709551616}}})", 1,
         std::array<std::uint64_t, 4>{0, 0, 0, 0}, "unknown", false},
        {"side chain given as text", R"({"type":"user","isSidechain":"true",)" + at + "}", 1, std::nullopt, "", false},
        {"side chain repeated, last wins", R"({"type":"user","isSidechain":true,"isSidechain":false,)" + at + "}", 1, std::nullopt, "",
         false},
        {"side chain", R"({"type":"user","isSidechain":false,"isSidechain":true,)" + at + "}", 0, std::nullopt, "", false},
        {"time that is not text", R"({"type":"user","timestamp":1740823200})", 1, std::nullopt, "", true},
        {"type that is not text", R"({"type":["assistant"],)" + at + "}", 0, std::nullopt, "", false},
        {"not an object", R"([{"type":"user",)" + at + "}]", 0, std::nullopt, "", true},
        {"trailing text", R"({"type":"user",)" + at + "} x", 0, std::nullopt, "", true},
        {"blank", " \t ", 0, std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes the same one-line file.
        auto file = dir.path() / "one.jsonl";
        write_file(file, c.line + "\n");
        std::vector<TranscriptUsageEntry> entries;
        std::unordered_map<std::string, std::size_t> index;
        bool incomplete = false;
        // The entries, their key index and the incomplete flag are all outputs, so each case
        // starts from fresh ones.
        read_claude_transcript(file, entries, index, incomplete);
        EXPECT_EQ(incomplete, c.incomplete);
        ASSERT_EQ(entries.size(), c.entries);
        if (c.entries == 0) continue;
        // An entry may lack a timestamp only when the case is marked incomplete.
        EXPECT_TRUE(entries[0].timestamp.has_value() || c.incomplete);
        ASSERT_EQ(entries[0].usage.has_value(), c.counts.has_value());
        if (!c.counts) continue;
        const auto& u = *entries[0].usage;
        EXPECT_EQ((std::array<std::uint64_t, 4>{u.input, u.output, u.cache_read, u.cache_creation}), *c.counts);
        EXPECT_EQ(u.model, c.model);
    }
}

// The entry key comes from the message's own id, trimmed, else the line's uuid, else the line.
TEST_F(ClaudeUsageStats, EntryKeysComeFromTheMessageIdThenTheUuid) {
    auto file = dir.path() / "keys.jsonl";
    write_file(file, std::string(R"({"type":"user","uuid":"u1","timestamp":"2025-03-01T10:00:00Z","message":{"id":" m1 "}})") + "\n" +
                         R"({"type":"user","uuid":"u2","timestamp":"2025-03-01T10:00:01Z","message":{"id":"m1"}})" + "\n" +
                         R"({"type":"user","uuid":"u3","timestamp":"2025-03-01T10:00:02Z","message":{"id":"  "}})" + "\n" +
                         R"({"type":"user","uuid":"u3","timestamp":"2025-03-01T10:00:03Z","message":{"id":7}})" + "\n" +
                         R"({"type":"user","message":{"id":"m2"},"message":"gone","timestamp":"2025-03-01T10:00:04Z"})" + "\n" +
                         R"({"type":"user","message":{"id":"m2"},"message":"gone","timestamp":"2025-03-01T10:00:05Z"})" + "\n");
    std::vector<TranscriptUsageEntry> entries;
    std::unordered_map<std::string, std::size_t> index;
    bool incomplete = false;
    read_claude_transcript(file, entries, index, incomplete);
    EXPECT_FALSE(incomplete);
    // m1 twice, u3 twice, and the two lines whose message was replaced by a text, each by its line.
    EXPECT_EQ(entries.size(), 4u);
    // Each key is prefixed by its kind, message: or uuid:.
    EXPECT_TRUE(index.contains("message:m1"));
    EXPECT_TRUE(index.contains("uuid:u3"));
    // A line key is the file path and the line's number, counted from 1.
    EXPECT_TRUE(index.contains(file.string() + ":5"));
    EXPECT_TRUE(index.contains(file.string() + ":6"));
}

}  // namespace mivora
