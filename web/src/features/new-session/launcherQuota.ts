// How much of an agent's quota remains, as the new-session dialog shows it: a whole percent from 0
// to 100, or null when the snapshot says nothing usable. Only snapshots with status "ok" count.
import { isFiniteNumber, isRecord } from "../../core/values";
import type { AgentId } from "../../agents/agentProfiles";

export type QuotaAgent = "claude" | "codex" | "antigravity" | "qoder";

export const QUOTA_AGENTS: readonly QuotaAgent[] = ["claude", "codex", "antigravity", "qoder"];

export function isQuotaAgent(agentId: AgentId): agentId is QuotaAgent {
    return (QUOTA_AGENTS as readonly string[]).includes(agentId);
}

const clampRound = (value: number) => Math.min(100, Math.max(0, Math.round(value)));

function smallest(values: number[]): number | null {
    return values.length === 0 ? null : clampRound(Math.min(...values));
}

/** Claude and Codex: the smallest 100 - usedPercent over the quota windows (the named session and
 * weekly windows included). */
function windowsRemaining(snapshot: Record<string, unknown>): number | null {
    const windows = [...(Array.isArray(snapshot.quotaWindows) ? snapshot.quotaWindows : []), snapshot.session, snapshot.weekly];
    const remaining = windows.flatMap((window) => (isRecord(window) && isFiniteNumber(window.usedPercent) ? [100 - window.usedPercent] : []));
    return smallest(remaining);
}

/** Antigravity: the smallest remainingPercent of its model windows. */
function antigravityRemaining(snapshot: Record<string, unknown>): number | null {
    const windows = Array.isArray(snapshot.windows) ? snapshot.windows : [];
    return smallest(windows.flatMap((window) => (isRecord(window) && isFiniteNumber(window.remainingPercent) ? [window.remainingPercent] : [])));
}

/** Qoder: 100 - totalUsagePercentage, else 100 - the user quota's percentage. */
function qoderRemaining(snapshot: Record<string, unknown>): number | null {
    if (isFiniteNumber(snapshot.totalUsagePercentage)) return clampRound(100 - snapshot.totalUsagePercentage);
    const quota = snapshot.userQuota;
    if (isRecord(quota) && isFiniteNumber(quota.percentage)) return clampRound(100 - quota.percentage);
    return null;
}

export function remainingPercent(agentId: QuotaAgent, snapshot: unknown): number | null {
    if (!isRecord(snapshot) || snapshot.status !== "ok") return null;
    switch (agentId) {
        case "claude":
        case "codex":
            return windowsRemaining(snapshot);
        case "antigravity":
            return antigravityRemaining(snapshot);
        case "qoder":
            return qoderRemaining(snapshot);
    }
}
