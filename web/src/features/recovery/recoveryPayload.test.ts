import { describe, expect, it } from "vitest";
import { buildRecoveryPayload, payloadComparisonText, validateRecoveryPayload, MAX_RECOVERY_SESSIONS } from "./recoveryPayload";
import { emptyWorkspace, fileTab, openTab, sessionTab, splitTab, type Workspace } from "../../workspace/workspace";

const P = "/work/proj";

function session(id: string, extra: Record<string, unknown> = {}) {
    return { id, path: P, name: `name-${id}`, createdAt: 1, agentId: "claude", isActive: true, status: "running", statusRevision: 0, ...extra };
}

function workspaceOf(...ids: string[]): Workspace {
    return ids.reduce((ws, id, i) => openTab(ws, id.startsWith("/") ? fileTab(id, false, i) : sessionTab({ id, name: id }, i), i), emptyWorkspace());
}

function payload(extra: Record<string, unknown> = {}) {
    return {
        version: 1,
        projectPath: P,
        updatedAt: 100,
        sessions: [session("s1"), session("s2")],
        workspace: workspaceOf("s1", "s2"),
        editorViews: {},
        diffs: {},
        ...extra,
    };
}

describe("validateRecoveryPayload", () => {
    it.each([
        ["version 2", { version: 2 }],
        ["another project", { projectPath: "/work/other" }],
        ["no workspace", { workspace: null }],
        ["sessions not a list", { sessions: {} }],
        ["no time", { updatedAt: "soon" }],
    ])("ignores a payload with %s", (_name, change) => {
        expect(validateRecoveryPayload(payload(change), P)).toBeNull();
    });

    it("keeps sessions inactive, stops the running ones and keeps the other statuses", () => {
        const result = validateRecoveryPayload(payload({ sessions: [session("s1"), session("s2", { status: "completed", isActive: true })] }), P)!;
        expect(result.payload.sessions.map((s) => [s.id, s.isActive, s.status])).toEqual([
            ["s1", false, "stopped"],
            ["s2", false, "completed"],
        ]);
    });

    it.each([
        ["of another project", { path: "/elsewhere" }],
        ["with an unknown agent", { agentId: "gemini" }],
        ["in the dock", { presentation: "auxiliary" }],
        ["in the bottom runner", { presentation: "bottom-runner" }],
        ["archived", { archived: true }],
        ["with an empty id", { id: "" }],
        ["with a 257-character id", { id: "x".repeat(257) }],
        ["without a name", { name: 7 }],
        ["without a creation time", { createdAt: null }],
    ])("drops a session %s and its tab", (_name, change) => {
        const bad = { ...session("s2"), ...change };
        const ws = workspaceOf("s1", bad.id === "" ? "s2" : (bad.id as string));
        const result = validateRecoveryPayload(payload({ sessions: [session("s1"), bad], workspace: ws }), P)!;
        expect(result.payload.sessions.map((s) => s.id)).toEqual(["s1"]);
        expect(Object.keys(result.payload.workspace.tabsById)).toEqual(["s1"]);
    });

    it("accepts a 256-character id, a plain shell and a session without agent", () => {
        const long = "y".repeat(256);
        const sessions = [session(long), session("sh", { agentId: "powershell" }), session("none", { agentId: undefined })];
        const result = validateRecoveryPayload(payload({ sessions, workspace: workspaceOf(long, "sh", "none") }), P)!;
        expect(result.payload.sessions).toHaveLength(3);
    });

    it("keeps at most 200 sessions", () => {
        const sessions = Array.from({ length: MAX_RECOVERY_SESSIONS + 5 }, (_, i) => session(`s${i}`));
        expect(validateRecoveryPayload(payload({ sessions }), P)!.payload.sessions).toHaveLength(MAX_RECOVERY_SESSIONS);
    });

    it("normalises tabs and drops the kinds that are not restored", () => {
        let ws = workspaceOf("s1", "/work/proj/a.ts");
        ws = {
            ...ws,
            tabsById: {
                ...ws.tabsById,
                "file:/work/proj/a.ts": { ...ws.tabsById["file:/work/proj/a.ts"]!, dirty: true, preview: true, closable: false },
                __skill_marketplace__: { ...ws.tabsById.s1!, id: "__skill_marketplace__", kind: "skill-market", resourceId: "__skill_marketplace__" },
            },
            panesById: { main: { ...ws.panesById.main!, tabIds: [...ws.panesById.main!.tabIds, "__skill_marketplace__"] } },
        };
        const result = validateRecoveryPayload(payload({ workspace: ws }), P)!;
        expect(Object.keys(result.payload.workspace.tabsById)).toEqual(["s1", "file:/work/proj/a.ts"]);
        expect(result.payload.workspace.tabsById["file:/work/proj/a.ts"]).toMatchObject({ dirty: false, preview: false, closable: true });
    });

    it("replaces a layout naming a pane without kept tabs by one pane main with all kept tabs in order", () => {
        let ws = splitTab(workspaceOf("s1", "s2", "gone"), "s2", "right", "main", "pane-2", 5);
        ws = splitTab(ws, "gone", "down", "main", "pane-3", 6);
        const result = validateRecoveryPayload(payload({ workspace: ws }), P)!;
        expect(result.layoutReplaced).toBe(true);
        expect(result.payload.workspace.layout.root).toEqual({ type: "pane", paneId: "main" });
        expect(Object.keys(result.payload.workspace.panesById)).toEqual(["main"]);
        expect(result.payload.workspace.panesById.main!.tabIds).toEqual(["s1", "s2"]);
    });

    it("keeps a layout that covers exactly the kept panes", () => {
        const ws = splitTab(workspaceOf("s1", "s2"), "s2", "right", "main", "pane-2", 5);
        const result = validateRecoveryPayload(payload({ workspace: ws }), P)!;
        expect(result.layoutReplaced).toBe(false);
        expect(result.payload.workspace).toEqual(ws);
    });

    it.each([
        ["a ratio above 1", (ws: Workspace) => ({ ...ws, layout: { root: { ...(ws.layout.root as object), ratio: 1.5 } } })],
        ["a pane listed twice", (ws: Workspace) => ({ ...ws, layout: { root: { ...(ws.layout.root as object), second: { type: "pane", paneId: "main" } } } })],
    ])("replaces a layout with %s", (_name, breakLayout) => {
        const ws = splitTab(workspaceOf("s1", "s2"), "s2", "right", "main", "pane-2", 5);
        const result = validateRecoveryPayload(payload({ workspace: breakLayout(ws) }), P)!;
        expect(result.layoutReplaced).toBe(true);
        expect(result.payload.workspace.panesById.main!.tabIds).toEqual(["s1", "s2"]);
    });

    it.each([
        [12, false],
        [13, true],
    ])("a chain of %d splits is replaced: %s", (depth, replaced) => {
        const ids = Array.from({ length: depth + 1 }, (_, i) => `s${i}`);
        let ws = workspaceOf(...ids);
        for (let i = 1; i <= depth; i++) ws = splitTab(ws, `s${i}`, "right", "main", `pane-${i}`, i);
        const sessions = ids.map((id) => session(id));
        const result = validateRecoveryPayload(payload({ sessions, workspace: ws }), P)!;
        expect(Object.keys(ws.panesById)).toHaveLength(depth + 1);
        expect(result.layoutReplaced).toBe(replaced);
        expect(Object.keys(result.payload.workspace.panesById)).toHaveLength(replaced ? 1 : depth + 1);
    });

    it("keeps editor views only for open files and with valid positions, and drops diff tabs without an entry", () => {
        const diffId = "git-diff:staged:src/a.ts";
        let ws = workspaceOf("s1", "/work/proj/a.ts");
        ws = openTab(ws, { ...ws.tabsById.s1!, id: diffId, kind: "diff", resourceId: diffId }, 9);
        ws = openTab(ws, { ...ws.tabsById.s1!, id: "git-diff:staged:b", kind: "diff", resourceId: "git-diff:staged:b" }, 10);
        const result = validateRecoveryPayload(
            payload({
                workspace: ws,
                editorViews: {
                    "/work/proj/a.ts": { lineNumber: 3, column: 1, scrollTop: 0, scrollLeft: 0 },
                    "/work/proj/closed.ts": { lineNumber: 3, column: 1, scrollTop: 0, scrollLeft: 0 },
                },
                diffs: { [diffId]: { path: "src/a.ts", name: "a.ts", staged: true }, stray: { path: "x", name: "x", staged: false } },
            }),
            P,
        )!;
        expect(Object.keys(result.payload.editorViews)).toEqual(["/work/proj/a.ts"]);
        expect(Object.keys(result.payload.diffs)).toEqual([diffId]);
        expect(result.payload.workspace.tabsById["git-diff:staged:b"]).toBeUndefined();

        const bad = validateRecoveryPayload(payload({ workspace: ws, editorViews: { "/work/proj/a.ts": { lineNumber: 0, column: 1, scrollTop: 0, scrollLeft: 0 } } }), P)!;
        expect(bad.payload.editorViews).toEqual({});
    });
});

describe("buildRecoveryPayload", () => {
    it("takes only the sessions with tabs and compares without the time", () => {
        const source = { projectPath: P, workspace: workspaceOf("s1"), sessions: [session("s1"), session("s2")] as never, editorViews: {}, diffs: {}, now: 5 };
        const built = buildRecoveryPayload(source);
        expect(built.sessions.map((s) => s.id)).toEqual(["s1"]);
        expect(built.sessions[0]).toMatchObject({ isActive: false, status: "stopped" });
        expect(payloadComparisonText(built)).toBe(payloadComparisonText(buildRecoveryPayload({ ...source, now: 99 })));
        expect(validateRecoveryPayload(JSON.parse(JSON.stringify(built)), P)!.payload).toEqual(built);
    });
});
