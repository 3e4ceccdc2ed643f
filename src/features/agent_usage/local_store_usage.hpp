#pragma once
// The usage readers of OpenCode, Qoder and Pi: each agent's own local store, opened read-only
// (SQLite databases with SQLITE_OPEN_READONLY alone), condensed into one AggregatedTranscriptStats.
// Nothing of another tool's is written, created or changed (no journal mode, no tables).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "features/agent_usage/usage_stats.hpp"

namespace mivora {

std::uint64_t json_token_count(const json* value);
bool has_visible_content(const json* value);
std::optional<std::string> opencode_model_label(const json& object);

// Every "*.jsonl" below `folder` (links never followed) under its usage_path_key.
Unit collect_jsonl_files(const std::filesystem::path& folder, std::map<std::string, std::filesystem::path>& out);

// "opencode.db" and "opencode-*.db" files of `folder` (no folders, no links), unsorted.
std::vector<std::filesystem::path> opencode_database_files(const std::filesystem::path& folder);

// OpenCode's databases: OPENCODE_DB (":memory:" none; relative inside the data folder; must
// exist), else the data folder's database files sorted by path.
std::vector<std::filesystem::path> opencode_usage_databases();
Result<AggregatedTranscriptStats> read_opencode_usage_stats(const std::vector<std::filesystem::path>& databases);

// Qoder: the two editions' "local.db" (QODER_DB_PATH / QODER_HOME, else $XDG_CONFIG_HOME/Qoder/…;
// the same with QODER_CN and QoderCN) and the project transcripts of ~/.qoder and ~/.qoder-cn.
std::vector<std::filesystem::path> qoder_usage_databases();
std::vector<std::filesystem::path> qoder_transcript_folders();
Result<AggregatedTranscriptStats> read_qoder_usage_stats(const std::vector<std::filesystem::path>& databases,
                                                         const std::vector<std::filesystem::path>& transcript_folders);

// Pi: PI_CODING_AGENT_SESSION_DIR, else the Pi folder's "sessions".
Result<std::filesystem::path> pi_sessions_folder();
Result<AggregatedTranscriptStats> read_pi_usage_stats(const std::filesystem::path& sessions_folder);

}  // namespace mivora
