/*
 * Drives build_codex_session_snapshot with Codex session logs assembled line by line from small
 * JSON builders, and checks how many turns and tokens it keeps. The cases cover a turn reported
 * both as a usage record and as a token-count event, restarts of the running total, forks,
 * compaction markers, the clear cut-off and overflow in the restart test. Separate tests check the
 * lenient token-count reader. They also check codex_line_may_carry_usage, a text prefilter that
 * lets lines skip parsing, whose verdict must never hide a line that a full parse would have
 * counted.
 */
#include <gtest/gtest.h>

#include "features/agent_usage/codex_session_log.hpp"
#include "usage_fixture.hpp"

namespace mivora {
namespace {
using testing::at;
using testing::ScopedEnv;

// Parameters take output before cached, but the JSON lists input, cached, output and reasoning in
// that order; omitted counts are written as 0.
std::string usage(std::uint64_t input, std::uint64_t output, std::uint64_t cached = 0, std::uint64_t reasoning = 0) {
    return fmt::format(R"({{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{},"reasoning_output_tokens":{}}})",
                       input, cached, output, reasoning);
}
std::string meta(const char* id, const char* forked_from = nullptr, const char* fork_time = nullptr) {
    if (forked_from)
        return fmt::format(R"({{"type":"session_meta","payload":{{"id":"{}","forked_from_id":"{}","timestamp":"{}"}}}})", id,
                           forked_from, fork_time) + "\n";
    return fmt::format(R"({{"type":"session_meta","payload":{{"id":"{}"}}}})", id) + "\n";
}
std::string model(const char* name) {
    return fmt::format(R"({{"type":"turn_context","payload":{{"model":"{}"}}}})", name) + "\n";
}
// An empty total or last leaves that key out, and the comma is added only when both are present,
// so either can be tested alone.
std::string count(const char* when, const std::string& total, const std::string& last) {
    std::string info = "{";
    if (!total.empty()) info += R"("total_token_usage":)" + total;
    if (!last.empty()) info += std::string(total.empty() ? "" : ",") + R"("last_token_usage":)" + last;
    info += "}";
    return fmt::format(R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{}}}}})", when, info) +
           "\n";
}
// turn is this response's own usage; a non-empty thread adds the running thread_token_usage key.
std::string record(const char* when, const char* response, const std::string& turn, const std::string& thread = "") {
    return fmt::format(R"({{"timestamp":"{}","type":"token_usage_record","payload":{{"response_id":"{}","usage":{}{}}}}})", when,
                       response, turn, thread.empty() ? "" : R"(,"thread_token_usage":)" + thread) +
           "\n";
}
std::string compacted(const char* when) {
    return fmt::format(R"({{"timestamp":"{}","type":"compacted","payload":{{}}}})", when) + "\n";
}

struct Expect {
    std::uint64_t messages;
    std::uint64_t tokens;
};

class CodexSessionLog : public ::testing::Test {
protected:
    ScopedEnv tz{"TZ", "UTC"};
    // cleared, when set, is the clear cut-off in milliseconds, passed straight to the builder;
    // tokens are compared as the total over all models.
    static void check(const std::string& log, Expect want, std::optional<std::int64_t> cleared = std::nullopt) {
        auto stats = build_codex_session_snapshot(log, cleared);
        EXPECT_EQ(stats.total_messages, want.messages);
        EXPECT_EQ(model_usage_total(stats.model_usage), want.tokens);
    }
};

TEST_F(CodexSessionLog, ATurnReportedTwiceCountsOnce) {
    // The usage record and the token-count event 200 ms later describe the same turn with equal
    // totals, so it yields one message of 100+10 = 110 tokens.
    auto log = meta("s1") + model("gpt-5") +
               record("2025-04-01T10:00:00.000Z", "r1", usage(100, 10), usage(100, 10)) +
               count("2025-04-01T10:00:00.200Z", usage(100, 10), usage(100, 10));
    auto stats = build_codex_session_snapshot(log, std::nullopt);
    EXPECT_EQ(stats.total_messages, 1u);
    EXPECT_EQ(stats.model_usage["gpt-5"].input_tokens, 110u);
    EXPECT_FALSE(stats.token_data_incomplete);
    EXPECT_EQ(stats.total_sessions, 1u);
}

// Worked cases: in the restart case the total falls from 1000 to 110, below 980 and by 890, more
// than twice the 110 turn, so both turns count, giving 1110. In the dip case 990 stays above 980,
// so its 5-token last is not added. In the baseline case 500 is a starting point and only the
// growth to 600 counts.
TEST_F(CodexSessionLog, RepeatsRestartsAndRecordRules) {
    struct Case {
        const char* name;
        std::string log;
        Expect want;
    } cases[] = {
        {"a repeated total is not counted again",
         count("2025-04-01T10:00:00Z", usage(100, 10), usage(100, 10)) +
             count("2025-04-01T10:00:05Z", usage(100, 10), usage(100, 10)),
         {1, 110}},
        {"a drop to below 98% and by more than twice the turn is a restart",
         count("2025-04-01T10:00:00Z", usage(1000, 0), usage(1000, 0)) +
             count("2025-04-01T10:01:00Z", usage(100, 10), usage(100, 10)),
         {2, 1110}},
        {"a small dip is not a restart",
         count("2025-04-01T10:00:00Z", usage(1000, 0), usage(1000, 0)) +
             count("2025-04-01T10:01:00Z", usage(990, 0), usage(5, 0)),
         {1, 1000}},
        {"totals alone count their growth",
         count("2025-04-01T10:00:00Z", usage(100, 0), "") + count("2025-04-01T10:01:00Z", usage(150, 20), ""),
         {2, 170}},
        {"a record seen twice or with no tokens is not counted",
         record("2025-04-01T10:00:00Z", "r1", usage(10, 1)) + record("2025-04-01T10:00:01Z", "r1", usage(10, 1)) +
             record("2025-04-01T10:00:02Z", "r2", usage(0, 0)),
         {1, 11}},
        {"last with no input and output but a total is a baseline",
         count("2025-04-01T10:00:00Z", usage(500, 0),
               R"({"input_tokens":0,"output_tokens":0,"total_tokens":7})") +
             count("2025-04-01T10:01:00Z", usage(600, 0), ""),
         {1, 100}},
        {"a log cut off in the middle of a line keeps what came before",
         count("2025-04-01T10:00:00Z", usage(100, 0), usage(100, 0)) + R"({"timestamp":"2025-04-01T10:0)",
         {1, 100}},
        {"lines that are not records are skipped",
         "garbage\n[1]\n{\"type\":5,\"payload\":{}}\n{\"type\":\"event_msg\"}\n", {0, 0}},
    };
    // SCOPED_TRACE tags a failure with the case name, since all cases go through the same check
    // call.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check(c.log, c.want);
    }
}

TEST_F(CodexSessionLog, CompactedTurnsLeaveLaterRunningTotals) {
    // After the compaction marker, r2 reports a turn of 50 with a thread total of 150. The
    // token-count event's total of 50 matches that turn, so it is not added again and the log
    // gives 100+50.
    auto log = record("2025-04-01T10:00:00Z", "r1", usage(100, 0), usage(100, 0)) + compacted("2025-04-01T10:00:01Z") +
               record("2025-04-01T10:05:00Z", "r2", usage(50, 0), usage(150, 0)) +
               count("2025-04-01T10:05:00.300Z", usage(50, 0), usage(50, 0));
    auto stats = build_codex_session_snapshot(log, std::nullopt);
    EXPECT_EQ(stats.total_messages, 2u);
    EXPECT_EQ(model_usage_total(stats.model_usage), 150u);
}

TEST_F(CodexSessionLog, AForkedLogDoesNotCountItsInheritedTotals) {
    // The first total after the fork, 5000+100, is treated as inherited; only the growth to
    // 5100+120 counts, giving 120 tokens in one message.
    auto log = meta("child", "parent", "2025-04-01T09:00:00Z") +
               count("2025-04-01T09:00:01Z", usage(5000, 100), "") +
               count("2025-04-01T09:10:00Z", usage(5100, 120), "");
    auto stats = build_codex_session_snapshot(log, std::nullopt);
    EXPECT_EQ(stats.total_messages, 1u);
    EXPECT_EQ(model_usage_total(stats.model_usage), 120u);
    // No turn_context line names a model, so the tokens fall under "unknown".
    EXPECT_EQ(stats.model_usage.begin()->first, "unknown");
}

TEST_F(CodexSessionLog, TheClearCutOffDropsTurnsAtOrBeforeIt) {
    auto when = at("2025-04-01T10:00:00Z");
    auto log = count("2025-04-01T10:00:00Z", usage(100, 0), usage(100, 0));
    // A turn stamped exactly at the cut-off is dropped; with the cut-off one millisecond earlier
    // the turn is kept.
    check(log, {0, 0}, usage_instant_ms(when));
    check(log, {1, 100}, usage_instant_ms(when) - 1);
}

TEST_F(CodexSessionLog, HugeRunningTotalsDoNotOverflowTheRestartTest) {
    // sum5 × 100 of these totals exceeds 64 bits; a wrapped product would call the dip a restart.
    const std::uint64_t big = 400'000'000'000'000'000ULL;
    // 4×10^17 times 100 is 4×10^19, past the 64-bit maximum of about 1.8×10^19. The second total
    // is only 10 lower, far under 2%, so only the first turn's 1 token counts.
    auto log = count("2025-04-01T10:00:00Z", usage(big, 0), usage(1, 0)) +
               count("2025-04-01T10:01:00Z", usage(big - 10, 0), usage(5, 0));
    check(log, {1, 1});
}

TEST(CodexTokenUsage, CountsAreReadLenientlyAndClamped) {
    // " 100 " is trimmed and read, 20.9 is cut to 20 and -3 is clamped to 0; total is input plus
    // output, 100+20.
    auto u = read_codex_token_usage(json::parse(
        R"({"input_tokens":" 100 ","cache_read_input_tokens":150,"cache_write_input_tokens":9,"output_tokens":20.9,"reasoning_output_tokens":-3})"));
    EXPECT_EQ(u.input, 100u);
    EXPECT_EQ(u.cached, 100u);  // at most the input
    EXPECT_EQ(u.cache_write, 0u);
    EXPECT_EQ(u.output, 20u);
    EXPECT_EQ(u.reasoning, 0u);
    EXPECT_EQ(u.total, 120u);
}

}  // namespace
// Lines passed over unparsed must be lines the interpreter would not have used: each case is one
// line after a fixed session start, with whether the text check lets it through and the tokens the
// whole log then counts.
TEST_F(CodexSessionLog, OnlyLinesThatCannotCarryUsageArePassedOverUnparsed) {
    struct Case {
        const char* name;
        std::string line;
        bool may_carry;
        std::uint64_t tokens;
    };
    // The last_token_usage shared by the cases holds 40 input and 2 output, so a line that counts
    // adds 42.
    const std::string last = R"("info":{"last_token_usage":{"input_tokens":40,"output_tokens":2}})";
    const Case cases[] = {
        {"plain token count", R"({"timestamp":"2025-04-01T10:00:00Z","type":"event_msg","payload":{"type":"token_count",)" + last + "}}",
         true, 42},
        {"odd spacing", "{ \"timestamp\" : \"2025-04-01T10:00:00Z\" ,\t\"type\"\t:\"event_msg\",\r\"payload\" : { \"type\" : \"token_count\" , " +
                            last + " } }",
         true, 42},
        {"escaped letter in the record name",
         R"({"timestamp":"2025-04-01T10:00:00Z","type":"event_msg","payload":{"type":"token\u005fcount",)" + last + "}}", true, 42},
        {"escaped key and upper-case hex digits",
         R"({"timestamp":"2025-04-01T10:00:00Z","\u0074ype":"event_msg","payload":{"type":"tok\u0045n_count",)" + last + "}}", true,
         0},  // "tokEn_count" is not a token count: parsed, not counted
        {"escaped type of a usage record",
         R"({"timestamp":"2025-04-01T10:00:00Z","type":"token\u005Fusage\u005frecord","payload":{"response_id":"r9","usage":{"input_tokens":7}}})",
         true, 7},
        {"trimmed payload type", R"({"timestamp":"2025-04-01T10:00:00Z","type":"event_msg","payload":{"type":" token_count ",)" + last + "}}",
         true, 42},
        {"agent message", R"({"timestamp":"2025-04-01T10:00:00Z","type":"event_msg","payload":{"type":"agent_message","message":"hi"}})",
         false, 0},
        {"response item with usage-like keys",
         R"({"timestamp":"2025-04-01T10:00:00Z","type":"response_item","payload":{"usage":{"input_tokens":5},"total_token_usage":{}}})", false,
         0},
        {"escapes of other characters only", R"({"type":"response_item","payload":{"text":"a\nb\"c\\d\u263a"}})", false, 0},
        {"escaped backslash before u00", R"({"type":"response_item","payload":{"text":"C:\\u00dir"}})", true, 0},
        {"name only inside a text", R"({"type":"response_item","payload":{"text":"the token_count event"}})", true, 0},
        {"not JSON", "token_count but not JSON", true, 0},
        {"empty", "", false, 0},
    };
    // Every case with tokens must have may_carry true; a true verdict on a line that yields 0
    // tokens only costs a parse.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(codex_line_may_carry_usage(c.line), c.may_carry);
        auto stats = build_codex_session_snapshot(meta("s1") + c.line + "\n", std::nullopt);
        EXPECT_EQ(model_usage_total(stats.model_usage), c.tokens);
    }
}

// A line passed over still counts as a line: a compaction marker applies to the record on the line
// directly before it only. Here it does not, so the running total of the second record still
// matches the token-count event of the same turn and that turn counts once.
TEST_F(CodexSessionLog, PassedOverLinesKeepTheLineNumbers) {
    // The response_item line sits between r1 and the compaction marker, so the marker does not
    // follow r1 directly.
    auto log = meta("s1") + record("2025-04-01T10:00:00Z", "r1", usage(100, 10), usage(100, 10)) +
               R"({"type":"response_item","payload":{"text":"between"}})" "\n" + compacted("2025-04-01T10:00:01Z") +
               record("2025-04-01T10:01:00Z", "r2", usage(100, 10), usage(200, 20)) +
               count("2025-04-01T10:01:05Z", usage(200, 20), usage(100, 10));
    // Two turns of 110 each; the final token-count event repeats r2's turn and adds nothing.
    check(log, {2, 220});
}

}  // namespace mivora
