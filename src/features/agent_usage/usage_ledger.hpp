#pragma once
// The usage-history ledger: one anonymised snapshot per Codex session in the application database,
// so that the overview still counts sessions whose logs are gone and an unchanged log is not read
// again.
//
// A row names no file, folder, project or Codex session id: its key is a SHA-256 over this
// installation's random salt and the session's label. Every statement is keyed by the agent.
//
// Locks: the process-wide Codex sync lock serialises whole syncs, clears and rebuilds; the
// `Database` lock is taken around each statement group only, never while a log is read, and always
// after the sync lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "features/agent_usage/usage_stats.hpp"

namespace mivora {

inline constexpr std::int64_t kCodexUsageParserVersion = 2;
inline constexpr std::string_view kCodexUsageSyncLockPoisoned = "Codex 用量同步锁已损坏";
inline constexpr std::string_view kInvalidUsageHistoryScope = "无效的用量历史范围";

struct AgentUsageStorageStatus {
    std::string agent = "codex";
    std::uint64_t retained_sessions = 0;
    std::optional<std::int64_t> last_synced_at_ms;
    std::optional<std::int64_t> cleared_at_ms;
    std::optional<std::string> last_error;
};

enum class UsageHistoryScope { Codex, All };
Result<UsageHistoryScope> parse_usage_history_scope(std::string_view scope);

Result<std::unique_lock<std::mutex>> lock_codex_usage_sync();

// The identity of a file or folder for de-duplication: its real path (links resolved), or the
// path as given when it cannot be resolved. Compared exactly; never lower-cased.
std::string usage_path_key(const std::filesystem::path& path);

// Codex homes in order (MIVORA_CODEX_HOME; the private homes "codex-runtime-home/home" of
// MIVORA_USER_DATA_PATH and of the application-data folder; CODEX_HOME or ~/.codex; ~/.codex),
// de-duplicated; then their "sessions" and "archived_sessions" logs, first copy of a label winning.
std::vector<std::filesystem::path> codex_usage_home_folders();
std::vector<std::filesystem::path> codex_usage_log_files(const std::vector<std::filesystem::path>& homes);
std::vector<std::filesystem::path> codex_usage_homes();

// "session:{stem}", or "path:{usage_path_key}" when the stem is empty or not UTF-8.
std::string codex_session_label(const std::filesystem::path& file);

// Brings the ledger up to date from `files` (sync lock held by the caller) and returns the merge of
// every stored Codex snapshot. `now_ms` stamps the rows and the control row.
Result<AggregatedTranscriptStats> sync_agent_usage_history(Database& database,
                                                           const std::vector<std::filesystem::path>& files,
                                                           std::int64_t now_ms);

Result<AgentUsageStorageStatus> read_agent_usage_storage_status(Database& database);

// Deletes the scope's rows and sets the clear cut-off, in one transaction.
Result<AgentUsageStorageStatus> purge_agent_usage_history(Database& database, std::string_view scope,
                                                          std::int64_t now_ms);

// Re-reads every existing log under the kept cut-off, then replaces the scope's rows and the sync
// state in one transaction: a failure at any point leaves the ledger as it was.
Result<AgentUsageStorageStatus> reset_agent_usage_ledger(Database& database, std::string_view scope,
                                                         const std::vector<std::filesystem::path>& files,
                                                         std::int64_t now_ms);

// Test hook: called before each row a rebuild writes; an error ends the rebuild there.
void set_usage_ledger_rebuild_hook(std::function<Unit(std::size_t row)> hook);

}  // namespace mivora

template <>
struct mivora::JsonRecord<mivora::AgentUsageStorageStatus> {
    using R = AgentUsageStorageStatus;
    static constexpr std::string_view name = "AgentUsageStorageStatus";
    static constexpr auto fields = std::make_tuple(
        field("agent", &R::agent), field("retainedSessions", &R::retained_sessions),
        field("lastSyncedAtMs", &R::last_synced_at_ms), field("clearedAtMs", &R::cleared_at_ms),
        field("lastError", &R::last_error));
};
