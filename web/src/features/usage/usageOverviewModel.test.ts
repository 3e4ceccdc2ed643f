import { describe, expect, it } from "vitest";
import {
    greetingPeriod,
    heatmapColumns,
    heatmapLevel,
    modelSeries,
    overviewIsStale,
    rangeFigures,
    sourcesLine,
} from "./usageOverviewModel";
import type { AgentUsageOverview, AgentUsageProviderSummary } from "./usageTypes";

function overview(partial: Partial<AgentUsageOverview>): AgentUsageOverview {
    return {
        lastComputedDate: "2025-01-08",
        summary: {
            totalTokens: 9999, totalMessages: 99, peakDailyTokens: 0, longestSessionMs: 0, currentStreakDays: 0,
            longestStreakDays: 0, totalSessions: 9, activeDays: 3, totalDays: 0, favoriteModel: "from-summary",
            peakHour: null, estimatedTokens: 0, undatedTokens: 0, tokenDataIncomplete: false,
        },
        tokenBreakdown: { inputTokens: 0, outputTokens: 0, cacheReadTokens: 0, cacheCreationTokens: 0, reasoningOutputTokens: 0, otherTokens: 0, totalTokens: 0 },
        heatmap: [],
        dailyActivity: [],
        dailyModelTokens: [],
        providers: [],
        ...partial,
    };
}

describe("usage ranges", () => {
    const data = overview({
        dailyModelTokens: [
            { date: "2024-12-01", tokensByModel: { old: 5000 } },
            { date: "2025-01-02", tokensByModel: { a: 100, unknown: 900 } },
            { date: "2025-01-08", tokensByModel: { b: 300, a: 50 } },
        ],
        dailyActivity: [
            { date: "2024-12-01", messageCount: 40, sessionCount: 4 },
            { date: "2025-01-02", messageCount: 2, sessionCount: 1 },
            { date: "2025-01-08", messageCount: 3, sessionCount: 1 },
        ],
    });

    it("all takes the summary; 7 and 30 days sum the days ending at lastComputedDate", () => {
        expect(rangeFigures(data, "all", "2025-01-09")).toMatchObject({ totalTokens: 9999, totalMessages: 99, favoriteModel: "old" });
        // 2025-01-02 .. 2025-01-08: the 2nd is the first of the seven days.
        expect(rangeFigures(data, "7d", "2025-01-09")).toEqual({
            totalTokens: 1350, totalMessages: 5, totalSessions: 2, activeDays: 2, averageDailyTokens: 675, favoriteModel: "b",
        });
        expect(rangeFigures(data, "30d", "2025-01-09").totalTokens).toBe(1350);
        expect(rangeFigures(overview({ dailyModelTokens: [{ date: "2025-01-08", tokensByModel: { unknown: 5 } }] }), "7d", "2025-01-09").favoriteModel).toBe("from-summary");
    });

    it("the models tab leaves out unnamed models and days without tokens", () => {
        const series = modelSeries(data, "30d", "2025-01-09");
        expect(series.models).toEqual(["b", "a"]);
        expect(series.days.map((d) => [d.date, d.total])).toEqual([["2025-01-02", 100], ["2025-01-08", 350]]);
    });
});

describe("the heatmap", () => {
    it("ends with the week of lastComputedDate, marking pending and future days", () => {
        // 2025-01-08 is a Wednesday; today is the Thursday after.
        const columns = heatmapColumns(overview({ heatmap: [{ date: "2025-01-06", tokenCount: 2_000_000 }, { date: "2024-07-07", tokenCount: 1 }] }), "2025-01-09");
        expect(columns).toHaveLength(26);
        const last = columns[25].cells;
        expect(last.map((c) => c.date)).toEqual(["2025-01-05", "2025-01-06", "2025-01-07", "2025-01-08", "2025-01-09", "2025-01-10", "2025-01-11"]);
        expect(last.map((c) => (c.future ? "f" : c.pending ? "p" : "-")).join("")).toBe("----pff");
        expect(last[1].level).toBe(2);
        // The first column starts 181 days before that Saturday, on a Sunday.
        expect(columns[0].cells[0].date).toBe("2024-07-14");
        expect(columns[0].monthLabel).toBe(6);
        expect(columns.filter((c) => c.monthLabel !== null).length).toBeGreaterThanOrEqual(6);
    });

    it("levels follow the token scale", () => {
        expect([0, 1, 999_999, 1_000_000, 5_000_000, 10_000_000, 25_000_000].map(heatmapLevel)).toEqual([0, 1, 1, 2, 3, 4, 5]);
    });
});

describe("refresh and greeting", () => {
    it("fetches when shown and the last fetch is 300 s old", () => {
        expect(overviewIsStale(null, 1000, true)).toBe(true);
        expect(overviewIsStale(0, 299_999, true)).toBe(false);
        expect(overviewIsStale(0, 300_000, true)).toBe(true);
        expect(overviewIsStale(0, 900_000, false)).toBe(false);
    });

    it("greets by the hour", () => {
        expect([4, 5, 10, 11, 12, 13, 17, 18, 23].map(greetingPeriod)).toEqual([
            "evening", "morning", "morning", "noon", "noon", "afternoon", "afternoon", "evening", "evening",
        ]);
    });
});

describe("the sources line", () => {
    const provider = (label: string, extra: Partial<AgentUsageProviderSummary>): AgentUsageProviderSummary => ({
        agent: label.toLowerCase(), label, capability: "partial", source: "", totalTokens: 0, totalSessions: 0, totalMessages: 0,
        activeDays: 0, favoriteModel: null, lastError: null, estimatedTokens: 0, undatedTokens: 0, tokenDataIncomplete: false, ...extra,
    });
    it("names the scope, the partial sources and the unavailable ones", () => {
        const line = sourcesLine([
            provider("Claude", { capability: "full" }),
            provider("Codex", { lastError: "lock", totalTokens: 0 }),
            provider("Qoder", { lastError: "db", totalTokens: 5 }),
            provider("Pi", {}),
        ]);
        expect(line.scope).toEqual(["Claude", "Qoder", "Pi"]);
        expect(line.partial).toEqual(["Qoder", "Pi"]);
        expect(line.unavailable).toEqual(["Codex"]);
    });
});
