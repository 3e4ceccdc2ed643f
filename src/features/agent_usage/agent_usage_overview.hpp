#pragma once
// The all-agents usage overview and the usage-history commands.
//
// Each agent is read on its own: a store that fails gives that provider's `lastError` with zero
// counts and leaves the others untouched; the overview itself never fails. Nothing is cached
// between calls; the Codex ledger is the only persistent store.
#include <functional>
#include <vector>

#include "database/database.hpp"
#include "features/agent_usage/antigravity_usage.hpp"
#include "features/agent_usage/usage_overview.hpp"
#include "ipc/command_table.hpp"

namespace mivora {

// Where each agent's store is read; tests replace single readers.
struct AgentUsageReaders {
    std::function<Result<AggregatedTranscriptStats>()> claude;
    std::function<Result<AggregatedTranscriptStats>()> opencode;
    std::function<AntigravityUsageStats()> antigravity;
    std::function<Result<AggregatedTranscriptStats>()> qoder;
    std::function<Result<AggregatedTranscriptStats>()> pi;
};

// The readers over the user's real folders and the environment.
AgentUsageReaders default_agent_usage_readers();

AgentUsageOverview compute_agent_usage_overview(const Result<AggregatedTranscriptStats>& codex,
                                                const AgentUsageReaders& readers, UsageInstant now);

// The job of get_agent_usage_overview: the Codex ledger sync under the sync lock, then the overview.
AgentUsageOverview agent_usage_overview_job(Database& database, const AgentUsageReaders& readers, UsageInstant now);

// The Claude-only overview; a broken Claude store is its error.
Result<AgentUsageOverview> build_claude_usage_overview(UsageInstant now);

void register_agent_usage_commands(ipc::CommandTable& table);

}  // namespace mivora
