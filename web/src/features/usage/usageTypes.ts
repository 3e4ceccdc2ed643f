// The records of the usage commands, as the back end writes them.

export interface AgentUsageTokenBreakdown {
    inputTokens: number;
    outputTokens: number;
    cacheReadTokens: number;
    cacheCreationTokens: number;
    reasoningOutputTokens: number;
    otherTokens: number;
    totalTokens: number;
}

export interface AgentUsageOverviewSummary {
    totalTokens: number;
    totalMessages: number;
    peakDailyTokens: number;
    longestSessionMs: number;
    currentStreakDays: number;
    longestStreakDays: number;
    totalSessions: number;
    activeDays: number;
    totalDays: number;
    favoriteModel: string | null;
    peakHour: number | null;
    estimatedTokens: number;
    undatedTokens: number;
    tokenDataIncomplete: boolean;
}

export interface AgentUsageProviderSummary {
    agent: string;
    label: string;
    capability: string;
    source: string;
    totalTokens: number;
    totalSessions: number;
    totalMessages: number;
    activeDays: number;
    favoriteModel: string | null;
    lastError: string | null;
    estimatedTokens: number;
    undatedTokens: number;
    tokenDataIncomplete: boolean;
}

export interface AgentUsageOverview {
    lastComputedDate: string | null;
    summary: AgentUsageOverviewSummary;
    tokenBreakdown: AgentUsageTokenBreakdown;
    heatmap: { date: string; tokenCount: number }[];
    dailyActivity: { date: string; messageCount: number; sessionCount: number }[];
    dailyModelTokens: { date: string; tokensByModel: Record<string, number> }[];
    providers: AgentUsageProviderSummary[];
}

export interface AgentUsageStorageStatus {
    agent: string;
    retainedSessions: number;
    lastSyncedAtMs: number | null;
    clearedAtMs: number | null;
    lastError: string | null;
}

export type UsageHistoryScope = "codex" | "all";
