// What the agents page says of each agent's quota. Of the four readers only Claude's exists in this
// build (get_claude_rate_limits, fed by Claude's status line); the others show their text for "no
// data" until their readers come.
import { isFiniteNumber, isRecord } from "../../../../core/values";
import type { AgentId } from "../../../../agents/agentProfiles";

export interface QuotaRing {
    label: string;
    remainingPercent: number;
}

export type QuotaSummary = { kind: "text"; key: string } | { kind: "rings"; rings: QuotaRing[] };

const remaining = (used: number) => Math.min(100, Math.max(0, Math.round(100 - used)));

/** Claude's rate-limit windows with a usable used percent, named session and weekly first. */
export function claudeRings(snapshot: unknown): QuotaRing[] {
    if (!isRecord(snapshot) || snapshot.status !== "ok") return [];
    const rings: QuotaRing[] = [];
    for (const [label, window] of [["5h", snapshot.session], ["7d", snapshot.weekly]] as const) {
        if (isRecord(window) && isFiniteNumber(window.usedPercent)) rings.push({ label, remainingPercent: remaining(window.usedPercent) });
    }
    if (rings.length > 0) return rings;
    for (const window of Array.isArray(snapshot.quotaWindows) ? snapshot.quotaWindows : []) {
        if (isRecord(window) && isFiniteNumber(window.usedPercent))
            rings.push({ label: typeof window.label === "string" ? window.label : String(window.id ?? ""), remainingPercent: remaining(window.usedPercent) });
    }
    return rings;
}

export interface QuotaInputs {
    installed: boolean | null;
    /** The last answer read for the agent; undefined before the first read ended. */
    snapshot: unknown;
    loading: boolean;
}

export function quotaSummary(agentId: AgentId, inputs: QuotaInputs): QuotaSummary {
    if (inputs.installed === false) return { kind: "text", key: "settings.agents.quota.notInstalled" };
    if (agentId === "opencode" || agentId === "pi") return { kind: "text", key: "settings.agents.quota.unsupported" };
    if (agentId === "claude") {
        if (inputs.snapshot === undefined && inputs.loading) return { kind: "text", key: "settings.agents.quota.loading" };
        const rings = claudeRings(inputs.snapshot);
        return rings.length > 0 ? { kind: "rings", rings } : { kind: "text", key: "settings.agents.quota.startSession" };
    }
    if (agentId === "antigravity") return { kind: "text", key: "settings.agents.quota.startSession" };
    return { kind: "text", key: "settings.agents.quota.unavailable" };
}

/** A new answer replaces the previous one unless it is not "ok" while the previous one was. */
export function keptSnapshot(previous: unknown, next: unknown): unknown {
    const ok = (value: unknown) => isRecord(value) && value.status === "ok";
    return ok(previous) && !ok(next) ? previous : next;
}
