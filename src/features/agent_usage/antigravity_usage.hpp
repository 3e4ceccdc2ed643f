#pragma once
// Antigravity's local usage: exact token counts from the generation records of its conversation
// databases ("antigravity*/conversations/*.db", protocol-buffer blobs), and, for conversations
// without generation records, message activity from their transcripts with token estimates kept
// apart from the exact totals.
//
// The databases are opened read-only. What a database yielded is kept in a process-wide cache and
// reused while the file and its write-ahead log keep their size and modification time. The reader
// never fails: every problem sets `incomplete`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "features/agent_usage/usage_stats.hpp"

namespace mivora {

struct AntigravityUsageStats {
    AggregatedTranscriptStats stats;
    bool has_transcript_estimates = false;
    bool incomplete = false;
};

std::optional<std::string_view> proto_message_field(std::string_view bytes, std::uint64_t number);
std::optional<std::string> proto_text_field(std::string_view bytes, std::uint64_t number);
std::uint64_t proto_varint_field(std::string_view bytes, std::uint64_t number);
std::optional<std::int64_t> proto_timestamp_seconds(std::optional<std::string_view> bytes);

std::optional<std::string> normalize_model_label(std::string_view text);
std::uint64_t estimate_text_tokens(std::string_view text);
std::uint64_t estimate_json_tokens(const json* value);

AntigravityUsageStats read_antigravity_usage_stats(const std::filesystem::path& base);

// MIVORA_ANTIGRAVITY_HOME, ANTIGRAVITY_HOME, GEMINI_HOME (the first set), else ~/.gemini.
std::optional<std::filesystem::path> antigravity_usage_base();

// How many times a database was opened (cache misses), for tests.
std::uint64_t antigravity_database_reads();

}  // namespace mivora
