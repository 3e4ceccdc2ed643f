import { describe, expect, it } from "vitest";
import type { WorkspaceSession } from "../sessions/sessionTypes";
import { programLabel, sidebarSessionItems } from "./sidebarItems";

const session = (id: string, patch: Partial<WorkspaceSession> = {}): WorkspaceSession => ({
    id,
    path: "/p",
    name: id,
    createdAt: 1,
    agentId: "codex",
    isActive: true,
    status: "running",
    statusRevision: 1,
    ...patch,
});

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
        const items = sidebarSessionItems([
            session("live", { unreadCount: 2 }),
            session("idle", { isActive: false, status: "waiting" }),
            session("failed", { isActive: false, status: "error" }),
            session("old", { archived: true }),
            session("docked", { presentation: "auxiliary" }),
        ]);
        expect(items).toEqual([
            { id: "live", name: "live", agentLabel: "Codex", status: "running", unread: true },
            { id: "idle", name: "idle", agentLabel: "Codex", status: "stopped", unread: false },
            { id: "failed", name: "failed", agentLabel: "Codex", status: "error", unread: false },
        ]);
    });
});
