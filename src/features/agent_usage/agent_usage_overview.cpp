/*
 * Builds the usage overview across all agents. One reader runs per agent, each result becomes a
 * provider summary, and every successful result is merged into one combined set of statistics that
 * aggregate_usage_overview totals against now. A reader that fails or throws only marks its own
 * provider with an error and adds nothing to the totals. The full job first syncs the codex ledger
 * under its sync lock and then reads the other agents. The IPC commands registered at the end run
 * these jobs through the shared TaskRuntime and wait for them.
 */
#include "features/agent_usage/agent_usage_overview.hpp"

#include "core/time.hpp"
#include "features/agent_usage/local_store_usage.hpp"
#include "features/agent_usage/usage_local_time.hpp"
#include "features/agent_usage/usage_ledger.hpp"
#include "features/claude_config/claude_usage_stats.hpp"

namespace mivora {

namespace {
// Shared by both overview paths, so the claude provider shows the same source text in each.
constexpr const char* kClaudeSource = "~/.claude/stats-cache.json + ~/.claude/projects/**/*.jsonl";
}  // namespace

AgentUsageReaders default_agent_usage_readers() {
    AgentUsageReaders r;
    r.claude = [] { return read_claude_usage_stats(); };
    r.opencode = [] { return read_opencode_usage_stats(opencode_usage_databases()); };
    // A missing base folder yields empty statistics rather than an error, so the provider shows
    // zero counts and no error.
    r.antigravity = [] {
        auto base = antigravity_usage_base();
        return base ? read_antigravity_usage_stats(*base) : AntigravityUsageStats{};
    };
    r.qoder = [] { return read_qoder_usage_stats(qoder_usage_databases(), qoder_transcript_folders()); };
    // Unlike the antigravity reader, a pi sessions folder that cannot be found becomes the
    // provider's error.
    r.pi = []() -> Result<AggregatedTranscriptStats> {
        auto folder = pi_sessions_folder();
        if (!folder) return fail(folder.error());
        return read_pi_usage_stats(*folder);
    };
    return r;
}

AgentUsageOverview compute_agent_usage_overview(const Result<AggregatedTranscriptStats>& codex,
                                                const AgentUsageReaders& readers, UsageInstant now) {
    AggregatedTranscriptStats combined;
    std::vector<AgentUsageProviderSummary> providers;
    auto add = [&](const char* agent, const char* label, const char* capability, std::string source,
                   const Result<AggregatedTranscriptStats>& stats) {
        // On failure the summary gets empty statistics and the error text, and nothing is merged,
        // so one broken store leaves the combined totals of the others intact.
        if (!stats) {
            providers.push_back(build_usage_provider_summary(agent, label, capability, std::move(source), {}, stats.error()));
            return;
        }
        providers.push_back(build_usage_provider_summary(agent, label, capability, std::move(source), *stats, std::nullopt));
        merge_usage_stats(combined, *stats);
    };
    // An unset reader counts as a successful empty result. Any std::exception a reader throws
    // becomes an error carrying its what() text, and other thrown types are not caught here.
    auto run = [](const std::function<Result<AggregatedTranscriptStats>()>& reader) -> Result<AggregatedTranscriptStats> {
        if (!reader) return AggregatedTranscriptStats{};
        try {
            return reader();
        } catch (const std::exception& ex) {
            return fail(ex.what());
        }
    };
    // The order of these calls is the order of the providers in the overview.
    add("claude", "Claude", "full", kClaudeSource, run(readers.claude));
    // The codex result is computed by the caller, so a failed sync arrives here as an ordinary
    // error.
    add("codex", "Codex", "partial", "Codex homes: sessions/**/*.jsonl + archived_sessions/**/*.jsonl", codex);
    add("opencode", "OpenCode", "partial", "OPENCODE_DB or local opencode/opencode*.db", run(readers.opencode));
    {
        // The antigravity reader returns no Result, so a throw of any type is caught and shown as
        // incomplete statistics with a marker rather than an error. Whatever statistics it has are
        // still merged.
        AntigravityUsageStats antigravity;
        try {
            if (readers.antigravity) antigravity = readers.antigravity();
        } catch (...) {
            antigravity.incomplete = true;
        }
        // The source text mentions transcript estimates only when some were used.
        std::string source = antigravity.has_transcript_estimates
                                 ? "~/.gemini/antigravity*/conversations/*.db + transcript activity (estimates excluded from exact totals)"
                                 : "~/.gemini/antigravity*/conversations/*.db (generation token records)";
        std::optional<std::string> marker;
        if (antigravity.incomplete) marker = "antigravity_usage_incomplete";
        providers.push_back(build_usage_provider_summary("antigravity", "Antigravity CLI", "partial", std::move(source),
                                                         antigravity.stats, marker));
        merge_usage_stats(combined, antigravity.stats);
    }
    add("qoder", "Qoder CLI", "partial",
        "Qoder/QoderCN local.db + ~/.qoder{,-cn}/projects/**/*.jsonl (Token availability varies)", run(readers.qoder));
    add("pi", "Pi", "partial", "~/.pi/agent/sessions/*/*.jsonl (deduplicated assistant, summary and usage entries)",
        run(readers.pi));
    return aggregate_usage_overview(std::move(combined), std::move(providers), now);
}

AgentUsageOverview agent_usage_overview_job(Database& database, const AgentUsageReaders& readers, UsageInstant now) {
    Result<AggregatedTranscriptStats> codex = fail(std::string(kCodexUsageSyncLockPoisoned));
    {
        // The surrounding block releases the sync lock as soon as the ledger sync ends, so the
        // other readers run without it. A lock that cannot be taken becomes the codex provider's
        // error.
        auto lock = lock_codex_usage_sync();
        if (lock) {
            codex = sync_agent_usage_history(database, codex_usage_homes(), now_unix_ms());
        } else {
            codex = fail(lock.error());
        }
    }
    return compute_agent_usage_overview(codex, readers, now);
}

Result<AgentUsageOverview> build_claude_usage_overview(UsageInstant now) {
    auto stats = read_claude_usage_stats();
    // Here a claude error fails the whole call, unlike in the all-agents overview.
    if (!stats) return fail(stats.error());
    auto provider = build_usage_provider_summary("claude", "Claude", "full", kClaudeSource, *stats, std::nullopt);
    return aggregate_usage_overview(std::move(*stats), {std::move(provider)}, now);
}

namespace {

Result<AgentUsageOverview> get_agent_usage_overview(Database& database) {
    // Runs the job on the shared TaskRuntime and blocks for its result.
    return TaskRuntime::shared().run_blocking<AgentUsageOverview>("用量概览任务失败: ", [&database]() -> Result<AgentUsageOverview> {
        return agent_usage_overview_job(database, default_agent_usage_readers(), usage_now());
    });
}

Result<AgentUsageOverview> get_claude_usage_overview() {
    return TaskRuntime::shared().run_blocking<AgentUsageOverview>("Claude 用量概览任务失败: ",
                                                                  [] { return build_claude_usage_overview(usage_now()); });
}

Result<AgentUsageStorageStatus> get_agent_usage_storage_status(Database& database) {
    return TaskRuntime::shared().run_blocking<AgentUsageStorageStatus>(
        "", [&database] { return read_agent_usage_storage_status(database); });
}

Result<AgentUsageStorageStatus> clear_agent_usage_history(std::string scope, Database& database) {
    // scope is captured by copy into the job and passed on as given.
    return TaskRuntime::shared().run_blocking<AgentUsageStorageStatus>(
        "", [&database, scope] { return purge_agent_usage_history(database, scope, now_unix_ms()); });
}

Result<AgentUsageStorageStatus> rebuild_agent_usage_history(std::string scope, Database& database) {
    return TaskRuntime::shared().run_blocking<AgentUsageStorageStatus>("", [&database, scope] {
        // The scope is parsed first, so an unknown scope fails before reset_agent_usage_ledger
        // touches the ledger; the reset still receives the original text.
        if (auto s = parse_usage_history_scope(scope); !s) return Result<AgentUsageStorageStatus>(fail(s.error()));
        return reset_agent_usage_ledger(database, scope, codex_usage_homes(), now_unix_ms());
    });
}

}  // namespace

// Each command name is bound to its handler; state<Database>("database") supplies the shared
// database and arg<std::string>("scope") supplies the caller's scope argument.
void register_agent_usage_commands(ipc::CommandTable& t) {
    using ipc::arg;
    using ipc::state;
    t.async("get_claude_usage_overview", get_claude_usage_overview);
    t.async("get_agent_usage_overview", get_agent_usage_overview, state<Database>("database"));
    t.async("get_agent_usage_storage_status", get_agent_usage_storage_status, state<Database>("database"));
    t.async("clear_agent_usage_history", clear_agent_usage_history, arg<std::string>("scope"), state<Database>("database"));
    t.async("rebuild_agent_usage_history", rebuild_agent_usage_history, arg<std::string>("scope"),
            state<Database>("database"));
}

}  // namespace mivora
