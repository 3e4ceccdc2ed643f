import { beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "../../testing/memoryStorage";
import { createAppStore, type AppStoreApi } from "../../stores/appStore";
import type { WorkspaceSession } from "../sessions/sessionTypes";
import { EditorViewRegistry } from "../../workspace/editorViews";
import { restoreOrder, WindowContextApplier } from "./contextApplication";
import { emptyWorkspace, fileTab, LAUNCHER_WORKSPACE_KEY, openTab, sessionTab, SETTINGS_TAB_ID, singleInstanceTab, splitTab, type Workspace } from "../../workspace/workspace";
import type { WindowProjectContext } from "./windowContext";

const P = "/work/proj";
const project = (path = P): WindowProjectContext => ({ windowLabel: "main", mode: "project", projectPath: path, projectName: path.split("/").pop()! });

function session(id: string, extra: Partial<WorkspaceSession> = {}): WorkspaceSession {
    return { id, path: P, name: `name-${id}`, createdAt: 1, agentId: "claude", isActive: false, status: "stopped", statusRevision: 0, ...extra };
}

function workspaceOf(...ids: string[]): Workspace {
    return ids.reduce((ws, id, i) => openTab(ws, id.startsWith("/") ? fileTab(id, false, i) : sessionTab({ id, name: `old-${id}` }, i), i), emptyWorkspace());
}

function payload(sessions: WorkspaceSession[], workspace: Workspace, extra: Record<string, unknown> = {}) {
    return { version: 1, projectPath: P, updatedAt: 1, sessions, workspace, editorViews: {}, diffs: {}, ...extra };
}

function setup(read: (path: string) => Promise<unknown>, enabled = true) {
    const store: AppStoreApi = createAppStore({ getStorage: () => new MemoryStorage() });
    const editorViews = new EditorViewRegistry();
    const queue: string[][] = [];
    const deps = {
        store,
        flushRecovery: vi.fn(async () => undefined),
        restoreEnabled: vi.fn(async () => enabled),
        readRecovery: vi.fn(read),
        editorViews,
        setRestoreQueue: (ids: string[]) => queue.push(ids),
        onProjectShown: vi.fn(),
    };
    return { store, editorViews, queue, deps, applier: new WindowContextApplier(deps) };
}

beforeEach(() => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

describe("WindowContextApplier", () => {
    it("restores the workspace, marks restored sessions pending and queues them focused tab first", async () => {
        let ws = splitTab(workspaceOf("a", "b", "c", "/work/proj/x.ts"), "b", "right", "main", "pane-2", 5);
        ws = openTab(ws, sessionTab({ id: "d", name: "d" }, 6), 6, "pane-2");
        ws = openTab(ws, fileTab("/work/proj/x.ts", false, 7), 7);
        const sessions = ["a", "b", "c", "d"].map((id) => session(id, { status: "running", isActive: true }));
        const views = { "/work/proj/x.ts": { lineNumber: 4, column: 2, scrollTop: 10, scrollLeft: 0 } };
        const { store, queue, editorViews, applier, deps } = setup(async () => payload(sessions, ws, { editorViews: views }));
        store.getState().setProjectSessions(P, [session("a", { name: "kept" }), session("z")]);
        await applier.apply(project());

        const state = store.getState();
        expect(state.currentProject).toEqual({ path: P, name: "proj" });
        expect(state.windowMode).toBe("project");
        expect(state.windowContextReady).toBe(true);
        expect(state.lastProject).toEqual({ path: P, name: "proj" });
        expect(deps.onProjectShown).toHaveBeenCalledWith({ path: P, name: "proj" });
        expect(state.workspaceRecoveryPhase).toBe("ready");
        const restored = state.projectSessions[P]!;
        expect(restored.map((s) => [s.id, s.status, s.isActive, s.workspaceRestorePending ?? false])).toEqual([
            ["a", "stopped", false, true],
            ["z", "stopped", false, false],
            ["b", "stopped", false, true],
            ["c", "stopped", false, true],
            ["d", "stopped", false, true],
        ]);
        // Titles follow the sessions' names.
        expect(state.projectWorkspaces[P]!.tabsById.a!.title).toBe("name-a");
        // The focused tab and main's active tab are the file; pane-2's active tab comes first, then the
        // rest pane by pane.
        expect(queue.at(-1)).toEqual(["d", "a", "c", "b"]);
        expect(editorViews.viewOf("/work/proj/x.ts")).toEqual(views["/work/proj/x.ts"]);
    });

    it("with recovery off keeps only agent sessions that are not ephemeral, and an empty workspace", async () => {
        const sessions = [session("agent"), session("shell", { agentId: "powershell" }), session("temp", { ephemeral: true })];
        const { store, queue, applier } = setup(async () => payload(sessions, workspaceOf("agent", "shell", "temp")), false);
        await applier.apply(project());
        expect(store.getState().projectSessions[P]!.map((s) => s.id)).toEqual(["agent"]);
        expect(store.getState().projectSessions[P]![0]!.workspaceRestorePending).toBeUndefined();
        expect(store.getState().projectWorkspaces[P]).toEqual(emptyWorkspace());
        expect(queue.at(-1)).toEqual([]);
    });

    it("a read failure is logged, sets the phase error and restores no workspace", async () => {
        const { store, queue, applier } = setup(async () => Promise.reject("locked"));
        store.getState().setWorkspace(P, workspaceOf("a"));
        store.getState().setProjectSessions(P, [session("a")]);
        await applier.apply(project());
        expect(console.warn).toHaveBeenCalledWith("Could not read workspace recovery", "locked");
        expect(store.getState().workspaceRecoveryPhase).toBe("error");
        expect(store.getState().projectWorkspaces[P]).toEqual(emptyWorkspace());
        expect(queue.at(-1)).toEqual([]);
    });

    it.each([
        ["a payload of version 2", { version: 2 }],
        ["a payload of another project", { projectPath: "/work/other" }],
    ])("ignores %s and falls back to what the store holds", async (_name, change) => {
        const { store, queue, applier } = setup(async () => ({ ...payload([session("p")], workspaceOf("p")), ...change }));
        store.getState().setWorkspace(P, workspaceOf("a"));
        store.getState().setProjectSessions(P, [session("a")]);
        await applier.apply(project());
        expect(Object.keys(store.getState().projectWorkspaces[P]!.tabsById)).toEqual(["a"]);
        expect(store.getState().projectSessions[P]!.map((s) => s.id)).toEqual(["a"]);
        expect(queue.at(-1)).toEqual(["a"]);
    });

    it("drops restored diff tabs when they cannot be filled again", async () => {
        const diffId = "git-diff:worktree:src/a.ts";
        let ws = workspaceOf("a");
        ws = openTab(ws, { ...ws.tabsById.a!, id: diffId, kind: "diff", resourceId: diffId }, 3);
        const { store, applier } = setup(async () => payload([session("a")], ws, { diffs: { [diffId]: { path: "src/a.ts", name: "a.ts", staged: false } } }));
        await applier.apply(project());
        expect(Object.keys(store.getState().projectWorkspaces[P]!.tabsById)).toEqual(["a"]);
    });

    it("launcher mode empties the window", async () => {
        const { store, applier, queue } = setup(async () => null);
        store.getState().setWorkspace(LAUNCHER_WORKSPACE_KEY, openTab(emptyWorkspace(), singleInstanceTab(SETTINGS_TAB_ID, "设置", 1), 1));
        store.getState().setUnreadCount(3);
        await applier.apply({ windowLabel: "main", mode: "launcher", projectPath: null, projectName: null });
        const state = store.getState();
        expect(state.currentProjectPath).toBeNull();
        expect(state.windowMode).toBe("launcher");
        expect(state.unreadCount).toBe(0);
        expect(state.projectWorkspaces[LAUNCHER_WORKSPACE_KEY]).toEqual(emptyWorkspace());
        expect(queue.at(-1)).toEqual([]);
    });

    it("shares a running call for the same context, does nothing for the applied one, and lets only the newest context land", async () => {
        const reads: Array<(value: unknown) => void> = [];
        const { store, applier, deps } = setup((path) => new Promise((resolve) => reads.push((value) => resolve(value ?? { path }))));
        const first = applier.apply(project());
        const again = applier.apply(project());
        expect(again).toBe(first);
        const other = applier.apply(project("/work/other"));
        await first;
        // The older call stopped at its first wait once the newer one started.
        expect(deps.readRecovery.mock.calls).toEqual([["/work/other"]]);
        await vi.waitFor(() => expect(reads).toHaveLength(1));
        reads[0]!(null);
        await other;
        expect(store.getState().currentProjectPath).toBe("/work/other");
        await applier.apply(project("/work/other"));
        expect(deps.readRecovery).toHaveBeenCalledTimes(1);
        expect(deps.flushRecovery).toHaveBeenCalledTimes(2);
    });
});

describe("restoreOrder", () => {
    it("lists existing session tabs once: focused, each pane's active, then the others pane by pane", () => {
        let ws = splitTab(workspaceOf("a", "b", "c", "d"), "d", "right", "main", "pane-2", 5);
        ws = openTab(ws, sessionTab({ id: "e" }, 6), 6, "pane-2");
        ws = { ...ws, focusedTabId: "b" };
        expect(restoreOrder(ws, new Set(["a", "b", "c", "d", "e"]))).toEqual(["b", "c", "e", "a", "d"]);
        expect(restoreOrder(ws, new Set(["a", "d"]))).toEqual(["a", "d"]);
    });
});
