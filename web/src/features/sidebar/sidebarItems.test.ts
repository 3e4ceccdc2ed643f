import { describe, expect, it } from "vitest";
import type { WorkspaceSession } from "../sessions/sessionTypes";
import { DAY_MS, programLabel, relativeTime, sidebarSessionGroups, sidebarSessionItem } from "./sidebarItems";

const NOW = 100 * DAY_MS;

const session = (id: string, patch: Partial<WorkspaceSession> = {}): WorkspaceSession => ({
    id,
    path: "/p",
    name: id,
    createdAt: NOW - DAY_MS,
    agentId: "codex",
    isActive: true,
    status: "running",
    statusRevision: 1,
    ...patch,
});

const rule = { activeSessionId: null, staleSessionDays: 7, now: NOW };
const ids = (groups: ReturnType<typeof sidebarSessionGroups>) => ({ pinned: groups.pinned.map((s) => s.id), recent: groups.recent.map((s) => s.id), stale: groups.stale.map((s) => s.id) });

describe("the sidebar's session list", () => {
    // The labels the list has always shown; two agents are named shorter than their product.
    it.each([
        ["claude", "Claude Code"],
        ["codex", "Codex"],
        ["antigravity", "Antigravity"],
        ["opencode", "OpenCode"],
        ["qoder", "Qoder"],
        ["pi", "Pi"],
        ["powershell", "Shell"],
        ["cmd", "sh"],
        ["copilot", "copilot"],
        [null, ""],
    ])("labels %j as %j", (agentId, label) => {
        expect(programLabel(agentId)).toBe(label);
    });

    it("lists the workspace's sessions that are not archived, stopped unless active or finished", () => {
        const items = sidebarSessionGroups(
            [
                session("live", { unreadCount: 2 }),
                session("idle", { isActive: false, status: "waiting" }),
                session("failed", { isActive: false, status: "error" }),
                session("old", { archived: true }),
                session("docked", { presentation: "auxiliary" }),
            ],
            rule,
        ).recent;
        expect(items.map(({ id, status, unreadCount }) => ({ id, status, unreadCount }))).toEqual([
            { id: "live", status: "running", unreadCount: 2 },
            { id: "idle", status: "stopped", unreadCount: 0 },
            { id: "failed", status: "error", unreadCount: 0 },
        ]);
    });

    it("groups pinned, recent and stale sessions, newest first with ties by creation", () => {
        const old = NOW - 8 * DAY_MS;
        const groups = sidebarSessionGroups(
            [
                session("pinned-old", { pinned: true, isActive: false, createdAt: old }),
                session("recent-a", { createdAt: NOW - 3000, lastActivityAt: NOW - 1000 }),
                session("recent-b", { createdAt: NOW - 2000 }),
                session("tie-older", { createdAt: NOW - 5000, lastActivityAt: NOW - 1500 }),
                session("tie-newer", { createdAt: NOW - 4000, lastActivityAt: NOW - 1500 }),
                session("stale", { isActive: false, status: "completed", createdAt: old }),
                // exactly seven days is stale; an activity before the creation does not count
                session("stale-edge", { isActive: false, createdAt: NOW - 7 * DAY_MS, lastActivityAt: NOW - 10 * DAY_MS - 1 }),
                // running, active or with a recent activity: not stale however old
                session("running-old", { status: "waiting", createdAt: old }),
                session("active-old", { isActive: false, createdAt: old - 1 }),
                session("touched", { isActive: false, createdAt: old - 2, lastActivityAt: NOW - DAY_MS }),
            ],
            { ...rule, activeSessionId: "active-old" },
        );
        expect(ids(groups)).toEqual({
            pinned: ["pinned-old"],
            recent: ["recent-a", "tie-newer", "tie-older", "recent-b", "touched", "running-old", "active-old"],
            stale: ["stale-edge", "stale"],
        });
    });

    it.each([0, -1])("with staleSessionDays %d nothing is stale", (days) => {
        const groups = sidebarSessionGroups([session("ancient", { isActive: false, createdAt: 0 })], { ...rule, staleSessionDays: days });
        expect(ids(groups)).toEqual({ pinned: [], recent: ["ancient"], stale: [] });
    });

    it("offers retry and the failure entry as the session's titles and attention say", () => {
        const item = sidebarSessionItem(session("s", { temporaryTitle: "t", unreadCount: 3.7 }), new Set(["s"]));
        expect(item).toMatchObject({ unreadCount: 3, openFailure: true, titleRetry: { shown: true, enabled: true, lastError: null } });
        expect(sidebarSessionItem(session("s", { manualTitle: "m" })).titleRetry).toEqual({ shown: false });
    });

    it.each([
        [0, { key: "sidebar.relativeTime.justNow" }],
        [59_999, { key: "sidebar.relativeTime.justNow" }],
        [60_000, { key: "sidebar.relativeTime.minutes", count: 1 }],
        [3_599_999, { key: "sidebar.relativeTime.minutes", count: 59 }],
        [3_600_000, { key: "sidebar.relativeTime.hours", count: 1 }],
        [DAY_MS * 3 + 5, { key: "sidebar.relativeTime.days", count: 3 }],
        [-5000, { key: "sidebar.relativeTime.justNow" }],
    ])("%d ms ago reads %j", (elapsed, expected) => {
        expect(relativeTime(NOW - elapsed, NOW)).toEqual(expected);
    });
});
