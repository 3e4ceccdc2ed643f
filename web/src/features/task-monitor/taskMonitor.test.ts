import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
    buildTaskMonitorSnapshot,
    TASK_MONITOR_CLOSE_REQUEST,
    TASK_MONITOR_PROJECT_CLOSE_REQUEST,
    TASK_MONITOR_REQUEST,
    TASK_MONITOR_SNAPSHOT,
    TaskMonitorSync,
    type TaskMonitorSnapshot,
} from "./taskMonitor";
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
