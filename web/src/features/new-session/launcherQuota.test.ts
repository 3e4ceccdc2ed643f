import { describe, expect, it } from "vitest";
import { remainingPercent, type QuotaAgent } from "./launcherQuota";

const ok = (fields: Record<string, unknown>) => ({ status: "ok", ...fields });

describe("the remaining quota the dialog shows", () => {
    it.each<[string, QuotaAgent, unknown, number | null]>([
        ["Claude: the smallest share left over its windows", "claude", ok({ quotaWindows: [{ usedPercent: 20 }, { usedPercent: 64.4 }], session: null, weekly: null }), 36],
        ["Claude: the named session and weekly windows count too", "claude", ok({ quotaWindows: [], session: { usedPercent: 10 }, weekly: { usedPercent: 90.6 } }), 9],
        ["Codex: rounded", "codex", ok({ quotaWindows: [{ usedPercent: 33.5 }] }), 67],
        ["Codex: overdrawn is kept at 0", "codex", ok({ quotaWindows: [{ usedPercent: 130 }] }), 0],
        ["Codex: no windows is no quota", "codex", ok({ quotaWindows: [] }), null],
        ["Codex: a window without a number is skipped", "codex", ok({ quotaWindows: [{ usedPercent: null }, { usedPercent: 50 }] }), 50],
        ["Antigravity: the smallest remaining percent of its model windows", "antigravity", ok({ windows: [{ remainingPercent: 80 }, { remainingPercent: 12.35 }] }), 12],
        ["Qoder: 100 - the total usage", "qoder", ok({ totalUsagePercentage: 25.2 }), 75],
        ["Qoder: else the user quota's percentage", "qoder", ok({ totalUsagePercentage: null, userQuota: { percentage: 40 } }), 60],
        ["Qoder: nothing to read", "qoder", ok({ totalUsagePercentage: null, userQuota: null }), null],
        ["a Qoder snapshot that is not ok", "qoder", { status: "error", totalUsagePercentage: 10 }, null],
        ["an unavailable Claude snapshot", "claude", { status: "unavailable", quotaWindows: [{ usedPercent: 1 }] }, null],
        ["no snapshot", "codex", null, null],
    ])("%s", (_case, agent, snapshot, expected) => {
        expect(remainingPercent(agent, snapshot)).toBe(expected);
    });
});
