// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { initI18n } from "../../i18n";
import { installBrowserStubs } from "../../testing/browserStubs";
import type { AgentUsageOverview } from "./usageTypes";

const bridge = vi.hoisted(() => ({ invoke: vi.fn() }));
vi.mock("../../bridge", () => ({ invoke: bridge.invoke }));

import { HomeView } from "./HomeView";
import { UsageHistorySection } from "./UsageHistorySection";

const overview = (totalTokens: number): AgentUsageOverview => ({
    lastComputedDate: "2025-01-08",
    summary: {
        totalTokens, totalMessages: 4, peakDailyTokens: totalTokens, longestSessionMs: 60_000, currentStreakDays: 1,
        longestStreakDays: 2, totalSessions: 2, activeDays: 2, totalDays: 3, favoriteModel: "claude-x", peakHour: 9,
        estimatedTokens: 0, undatedTokens: 0, tokenDataIncomplete: false,
    },
    tokenBreakdown: { inputTokens: totalTokens, outputTokens: 0, cacheReadTokens: 0, cacheCreationTokens: 0, reasoningOutputTokens: 0, otherTokens: 0, totalTokens },
    heatmap: [{ date: "2025-01-07", tokenCount: totalTokens }],
    dailyActivity: [{ date: "2025-01-07", messageCount: 4, sessionCount: 2 }],
    dailyModelTokens: [{ date: "2025-01-07", tokensByModel: { "claude-x": totalTokens } }],
    providers: [
        { agent: "claude", label: "Claude", capability: "full", source: "", totalTokens, totalSessions: 2, totalMessages: 4, activeDays: 2, favoriteModel: "claude-x", lastError: null, estimatedTokens: 0, undatedTokens: 0, tokenDataIncomplete: false },
        { agent: "codex", label: "Codex", capability: "partial", source: "", totalTokens: 0, totalSessions: 0, totalMessages: 0, activeDays: 0, favoriteModel: null, lastError: "Codex 用量同步锁已损坏", estimatedTokens: 0, undatedTokens: 0, tokenDataIncomplete: false },
    ],
});

beforeAll(() => {
    initI18n();
    installBrowserStubs();
});

afterEach(() => {
    cleanup();
    bridge.invoke.mockReset();
});

describe("HomeView", () => {
    beforeEach(() => {
        let calls = 0;
        bridge.invoke.mockImplementation(async (command: string) => {
            if (command !== "get_agent_usage_overview") throw new Error(`unexpected ${command}`);
            calls += 1;
            if (calls === 2) throw new Error("disk on fire");
            return overview(calls === 1 ? 1500 : 2500);
        });
    });

    it("shows the figures, the labelled heatmap and the sources, and keeps them through a failed refresh", async () => {
        const { container } = render(<HomeView />);
        await waitFor(() => expect(container.querySelector('[data-card="totalTokens"]')?.getAttribute("data-value")).toBe("1500"));
        expect(container.querySelectorAll(".mivora-usage-heatmap rect")).toHaveLength(182);
        const cell = container.querySelector('rect[data-date="2025-01-07"]')!;
        expect(cell.getAttribute("data-level")).toBe("1");
        expect(cell.getAttribute("aria-label")).toContain("2025-01-07");
        expect(container.querySelector("[data-usage-sources]")?.textContent).toContain("Codex");

        fireEvent.click(container.querySelector('[data-action="refresh-usage"]')!);
        await waitFor(() => expect(container.querySelector('[data-usage-state="refresh-failed"]')).not.toBeNull());
        expect(container.querySelector('[data-card="totalTokens"]')?.getAttribute("data-value")).toBe("1500");

        window.dispatchEvent(new Event("mivora:agent-usage-history-changed"));
        await waitFor(() => expect(container.querySelector('[data-card="totalTokens"]')?.getAttribute("data-value")).toBe("2500"));
        expect(container.querySelector("[data-usage-state]")).toBeNull();
    });
});

describe("UsageHistorySection", () => {
    it("shows the ledger's status and rebuilds the chosen scope", async () => {
        bridge.invoke.mockImplementation(async (command: string, args?: { scope?: string }) => {
            if (command === "get_agent_usage_storage_status") return { agent: "codex", retainedSessions: 3, lastSyncedAtMs: null, clearedAtMs: null, lastError: null };
            if (command === "rebuild_agent_usage_history") return { agent: "codex", retainedSessions: args?.scope === "all" ? 5 : 4, lastSyncedAtMs: 1, clearedAtMs: null, lastError: "warned" };
            throw new Error(`unexpected ${command}`);
        });
        const changed = vi.fn();
        window.addEventListener("mivora:agent-usage-history-changed", changed);
        const { container } = render(<UsageHistorySection />);
        await waitFor(() => expect(container.querySelector('[data-usage-status="retained"]')?.textContent).toContain("3"));
        fireEvent.click(container.querySelector('[data-action="usage-rebuild"]')!);
        await waitFor(() => expect(container.querySelector('[data-usage-status="retained"]')?.textContent).toContain("4"));
        expect(bridge.invoke).toHaveBeenCalledWith("rebuild_agent_usage_history", { scope: "codex" });
        expect(changed).toHaveBeenCalledTimes(1);
        expect(screen.getByText(/warned/)).toBeTruthy();
        window.removeEventListener("mivora:agent-usage-history-changed", changed);
    });
});
