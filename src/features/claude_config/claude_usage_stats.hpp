#pragma once
// Claude's usage statistics: the project transcripts under "projects" (exact, but they may have
// been deleted) combined with the statistics cache (which still knows deleted history). The
// transcripts are the primary source; the cache only supplies what they no longer cover.
//
// Runs on a blocking worker and holds no lock; Claude may append while a transcript is read, and
// whatever lines are readable then are used. Nothing of Claude's is written.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "features/agent_usage/usage_stats.hpp"
#include "features/claude_config/claude_stats_cache.hpp"

namespace mivora {

// One usage entry of a transcript line.
struct TranscriptUsageEntry {
    struct Usage {
        std::string model;
        std::uint64_t input = 0, output = 0, cache_read = 0, cache_creation = 0;
    };
    std::string session_id;  // the transcript path
    std::optional<Usage> usage;
    std::optional<UsageInstant> timestamp;
    bool subagent = false;
};

// Appends the transcripts below `folder`: "*.jsonl" directly inside a project folder of `root`, and
// sub-agent transcripts at any depth. Links are never followed. Fails on the first listing error.
Unit collect_claude_transcripts(const std::filesystem::path& folder, const std::filesystem::path& root,
                                std::vector<std::filesystem::path>& out);

// A file "agent-*.jsonl" with a path component "subagents".
bool is_subagent_transcript(const std::filesystem::path& path);

// Reads one transcript's lines into de-duplicated entries (appended to `entries`, `index` maps an
// entry key to its place). A file that cannot be opened or read, a line that is not JSON, an entry
// without a time and an assistant entry without usage set `incomplete`.
void read_claude_transcript(const std::filesystem::path& path, std::vector<TranscriptUsageEntry>& entries,
                            std::unordered_map<std::string, std::size_t>& index, bool& incomplete);

// Condenses entries; with a cut-off date, dated entries after it are left out entirely.
AggregatedTranscriptStats build_transcript_stats(const std::vector<TranscriptUsageEntry>& entries, bool incomplete,
                                                 const std::optional<std::string>& cutoff);

// Merges the transcripts' statistics with the cache's view of what they no longer cover.
AggregatedTranscriptStats combine_claude_stats(const std::vector<TranscriptUsageEntry>& entries, bool incomplete,
                                               const std::optional<ClaudeStatsCache>& cache);

// The statistics of the Claude folder `claude_dir`.
Result<AggregatedTranscriptStats> read_claude_usage_stats(const std::filesystem::path& claude_dir);
// The same for Claude's configuration folder (CLAUDE_CONFIG_DIR, else ~/.claude).
Result<AggregatedTranscriptStats> read_claude_usage_stats();

}  // namespace mivora
