import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
    buildTaskMonitorSnapshot,
    TASK_MONITOR_CLOSE_REQUEST,
    TASK_MONITOR_PROJECT_CLOSE_REQUEST,
    TASK_MONITOR_REQUEST,
    TASK_MONITOR_SNAPSHOT,
    monitorProjects,
    monitorSummary,
    TaskMonitorSync,
    type MonitorInput,
    type MonitorProject,
    type TaskMonitorSnapshot,
} from "./taskMonitor";
import { closeMonitoredProject, navigateToTask, type TaskMonitorActions } from "./TaskMonitorView";
import { emptyWorkspace, openTab, sessionTab, splitTab, type Workspace } from "../../workspace/workspace";
import type { WorkspaceSession } from "../sessions/sessionTypes";

function session(id: string, extra: Partial<WorkspaceSession> = {}): WorkspaceSession {
    return { id, path: "/p", name: `n-${id}`, createdAt: 1, agentId: "claude", isActive: true, status: "running", statusRevision: 0, ...extra };
}

function workspaceOf(...ids: string[]): Workspace {
    return ids.reduce((ws, id, i) => openTab(ws, sessionTab({ id, name: `tab-${id}` }, i), i), emptyWorkspace());
}

describe("buildTaskMonitorSnapshot", () => {
    it("lists agent tabs once each, pane by pane, with the status rules", () => {
        const ws = splitTab(workspaceOf("a", "b", "c", "d", "e", "f", "g"), "b", "right", "main", "pane-2", 9);
        const sessions = [
            session("a", { status: "waiting" }),
            session("b", { status: "error", isActive: false }),
            session("c", { status: "completed", isActive: false }),
            session("d", { status: "running", isActive: false }),
            session("e", { agentId: "powershell" }),
            session("f", { archived: true }),
        ];
        const snapshot = buildTaskMonitorSnapshot("main", "/p", ws, sessions);
        expect(snapshot).toEqual({
            windowLabel: "main",
            projectPath: "/p",
            tabs: [
                { id: "a", paneId: "main", name: "tab-a", agentId: "claude", status: "waiting" },
                { id: "c", paneId: "main", name: "tab-c", agentId: "claude", status: "completed" },
                { id: "d", paneId: "main", name: "tab-d", agentId: "claude", status: "idle" },
                { id: "b", paneId: "pane-2", name: "tab-b", agentId: "claude", status: "error" },
            ],
        });
    });

    it("uses an empty project path without a project", () => {
        expect(buildTaskMonitorSnapshot("main", null, emptyWorkspace(), [])).toEqual({ windowLabel: "main", projectPath: "", tabs: [] });
    });
});

describe("TaskMonitorSync", () => {
    let handlers: Map<string, (payload: unknown) => void>;
    let emit: ReturnType<typeof vi.fn<(event: string, payload?: unknown) => Promise<void>>>;
    let snapshot: TaskMonitorSnapshot;
    let sync: TaskMonitorSync;
    const onCloseTab = vi.fn();
    const onCloseProject = vi.fn();

    beforeEach(async () => {
        vi.useFakeTimers();
        handlers = new Map();
        emit = vi.fn(async () => undefined);
        snapshot = { windowLabel: "main", projectPath: "/p", tabs: [] };
        onCloseTab.mockReset();
        onCloseProject.mockReset();
        sync = new TaskMonitorSync({
            windowLabel: () => "main",
            snapshot: () => snapshot,
            emit,
            listen: async (event, handler) => {
                handlers.set(event, handler);
                return () => handlers.delete(event);
            },
            onCloseTab,
            onCloseProject,
        });
        await sync.start();
    });

    afterEach(() => {
        sync.dispose();
        vi.useRealTimers();
    });

    const sent = () => emit.mock.calls.filter(([event]) => event === TASK_MONITOR_SNAPSHOT).length;

    it("announces itself at start, answers every request and sends 80 ms after the last change", async () => {
        expect(sent()).toBe(1);
        expect(emit).toHaveBeenCalledWith(TASK_MONITOR_REQUEST);
        handlers.get(TASK_MONITOR_REQUEST)!(undefined);
        handlers.get(TASK_MONITOR_REQUEST)!(undefined);
        expect(sent()).toBe(3);
        snapshot = { ...snapshot, tabs: [{ id: "a", paneId: "main", name: "a", agentId: "codex", status: "idle" }] };
        sync.notifyChange();
        await vi.advanceTimersByTimeAsync(50);
        sync.notifyChange();
        await vi.advanceTimersByTimeAsync(79);
        expect(sent()).toBe(3);
        await vi.advanceTimersByTimeAsync(1);
        expect(sent()).toBe(4);
        expect(emit).toHaveBeenLastCalledWith(TASK_MONITOR_SNAPSHOT, snapshot);
    });

    it("keeps the latest snapshot of every window by label", () => {
        handlers.get(TASK_MONITOR_SNAPSHOT)!({ windowLabel: "project:1", projectPath: "/q", tabs: [] });
        handlers.get(TASK_MONITOR_SNAPSHOT)!({ windowLabel: "project:1", projectPath: "/q", tabs: [{ id: "x", paneId: "main", name: "x", agentId: "pi", status: "idle" }] });
        handlers.get(TASK_MONITOR_SNAPSHOT)!({ windowLabel: 7 });
        expect([...sync.all.keys()].sort()).toEqual(["main", "project:1"]);
        expect(sync.all.get("project:1")!.tabs).toHaveLength(1);
    });

    it("acts only on close requests naming this window", () => {
        handlers.get(TASK_MONITOR_CLOSE_REQUEST)!({ windowLabel: "project:1", tabId: "a" });
        handlers.get(TASK_MONITOR_CLOSE_REQUEST)!({ windowLabel: "main", tabId: "a" });
        handlers.get(TASK_MONITOR_PROJECT_CLOSE_REQUEST)!({ windowLabel: "project:1", projectPath: "/p" });
        handlers.get(TASK_MONITOR_PROJECT_CLOSE_REQUEST)!({ windowLabel: "main", projectPath: "/p" });
        expect(onCloseTab.mock.calls).toEqual([["a"]]);
        expect(onCloseProject.mock.calls).toEqual([["/p"]]);
    });
});

describe("what the task monitor lists", () => {
    const tab = (id: string, status: string) => ({ id, paneId: "main", name: id, agentId: "claude", status });
    const input = (): MonitorInput => ({
        current: { path: "/w/beta", name: "beta" },
        windowLabel: "main",
        currentTabs: [tab("live", "waiting")],
        recent: [
            { path: "/w/alpha-2", name: "alpha" },
            { path: "/w/beta", name: "beta" },
            { path: "/w/Zeta", name: "Zeta" },
            { path: "/w/alpha-1", name: "alpha" },
            { path: "/w/gamma", name: "gamma" },
        ],
        snapshots: {
            main: { windowLabel: "main", projectPath: "/w/beta", tabs: [tab("stale", "idle")] },
            "project:1": { windowLabel: "project:1", projectPath: "/w/alpha-1", tabs: [tab("r", "running"), tab("s", "starting"), tab("c", "completed"), tab("e", "error")] },
            // A window that closed since it last sent its snapshot.
            "project:2": { windowLabel: "project:2", projectPath: "/w/gamma", tabs: [tab("gone", "running")] },
        },
        windows: [
            { windowLabel: "main", projectPath: "/w/beta" },
            { windowLabel: "project:1", projectPath: "/w/alpha-1/" },
        ],
    });

    it("orders the recent projects and the current one by name, then path, each once, with the tasks of the window showing it", () => {
        const projects = monitorProjects(input());
        expect(projects.map((project) => [project.path, project.windowLabel, project.tabs.map((entry) => entry.id)])).toEqual([
            ["/w/alpha-1", "project:1", ["r", "s", "c", "e"]],
            ["/w/alpha-2", null, []],
            ["/w/beta", "main", ["live"]],
            ["/w/gamma", null, []],
            ["/w/Zeta", null, []],
        ]);
        expect(projects.find((project) => project.current)?.path).toBe("/w/beta");
    });

    it("lists the current project even when the recent list does not hold it", () => {
        const projects = monitorProjects({ ...input(), current: { path: "/w/new", name: "new" }, currentTabs: [] });
        expect(projects.map((project) => project.path)).toContain("/w/new");
        expect(projects.find((project) => project.path === "/w/beta")?.current).toBe(false);
    });

    it("counts projects, tabs, running (with starting), completed and failed tasks", () => {
        expect(monitorSummary(monitorProjects(input()))).toEqual({ projects: 5, tabs: 5, running: 2, completed: 1, failed: 1 });
        expect(monitorSummary([])).toEqual({ projects: 0, tabs: 0, running: 0, completed: 0, failed: 0 });
    });
});

describe("acting on the task monitor's entries", () => {
    const project = (current: boolean, windowLabel: string | null): MonitorProject => ({ path: "/w/p", name: "p", windowLabel, current, tabs: [] });
    function actions(focus: () => Promise<boolean>) {
        const calls: string[] = [];
        const value: TaskMonitorActions = {
            refresh: async () => undefined,
            activateTab: (tabId) => void calls.push(`activate ${tabId}`),
            focusProjectWindow: async (path, sessionId) => {
                calls.push(`focus ${path} "${sessionId}"`);
                return focus();
            },
            requestCloseTab: (label, tabId) => void calls.push(`close-tab ${label} ${tabId}`),
            requestCloseProject: (label, path) => void calls.push(`close-project ${label} ${path}`),
        };
        return { calls, value };
    }

    it.each([
        ["the current project's task is activated here", true, async () => true, ['activate t'], 0],
        ["another project's task is shown in its window", false, async () => true, ['focus /w/p "t"'], 0],
        ["a window that does not show it fails", false, async () => false, ['focus /w/p "t"'], 1],
        ["a failing call fails", false, async () => Promise.reject(new Error("x")), ['focus /w/p "t"'], 1],
    ])("clicking: %s", async (_name, current, focus, expected, failures) => {
        const { calls, value } = actions(focus);
        let failed = 0;
        await navigateToTask(project(current, "w"), "t", value, () => (failed += 1));
        expect(calls).toEqual(expected);
        expect(failed).toBe(failures);
    });

    it("closing a project focuses its window with no session, then asks that window to close it", async () => {
        const { calls, value } = actions(async () => true);
        await closeMonitoredProject(project(false, "project:9"), value, () => undefined);
        expect(calls).toEqual(['focus /w/p ""', "close-project project:9 /w/p"]);
        const none = actions(async () => true);
        await closeMonitoredProject(project(false, null), none.value, () => undefined);
        expect(none.calls).toEqual([]);
        // The window went away meanwhile: a failure, and no request.
        const gone = actions(async () => false);
        let failed = 0;
        await closeMonitoredProject(project(false, "project:9"), gone.value, () => (failed += 1));
        expect(gone.calls).toEqual(['focus /w/p ""']);
        expect(failed).toBe(1);
    });
});
