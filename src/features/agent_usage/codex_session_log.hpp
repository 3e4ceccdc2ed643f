#pragma once
// Turns one Codex session log into the session's usage snapshot.
//
// Codex reports a turn's tokens twice over: per-turn "token_usage_record" lines and "token_count"
// events carrying running totals. The interpreter reconciles the two: repeated totals, restarts of
// the counters, inherited totals of a forked log, compactions and turns reported both ways are
// each counted once. Lines it cannot use are skipped; it never fails on content.
#include <optional>
#include <string_view>

#include "features/agent_usage/usage_stats.hpp"

namespace mivora {

struct CodexTokenUsage {
    std::uint64_t input = 0, cached = 0, cache_write = 0, output = 0, reasoning = 0, total = 0;
};

CodexTokenUsage read_codex_token_usage(const json& usage);
std::optional<std::string> read_codex_model_name(const json& payload);

// False only for a line that cannot be any record the interpreter uses: its text holds none of the
// record names it acts on ("session_meta", "turn_context", "compacted", "token_usage_record",
// "token_count") and no "\u00" escape that could spell one. Such lines are passed over unparsed.
bool codex_line_may_carry_usage(std::string_view line);

// Feeds lines in file order; `finish` gives the snapshot. `cleared_at_ms` drops turns at or before
// the clear cut-off.
class CodexSessionLogReader {
public:
    explicit CodexSessionLogReader(std::optional<std::int64_t> cleared_at_ms);
    ~CodexSessionLogReader();
    CodexSessionLogReader(const CodexSessionLogReader&) = delete;
    CodexSessionLogReader& operator=(const CodexSessionLogReader&) = delete;
    void add_line(std::string_view line);
    AggregatedTranscriptStats finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The whole log text at once (tests, small logs).
AggregatedTranscriptStats build_codex_session_snapshot(std::string_view log_text,
                                                       std::optional<std::int64_t> cleared_at_ms);

}  // namespace mivora
