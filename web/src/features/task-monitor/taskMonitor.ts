// The task monitor's data: each window publishes a snapshot of its agent tabs, and keeps the latest
// snapshot of every window by label, so any window can list every window's agent tasks and ask the
// owning window to close a tab or its whole project.
import { isAgentId } from "../../agents/agentProfiles";
import type { WorkspaceSession } from "../sessions/sessionTypes";
import { OwnedListeners } from "../../core/ownedListeners";
import { layoutPaneIds, type Workspace } from "../../workspace/workspace";

export const TASK_MONITOR_SNAPSHOT = "mivora-task-monitor-snapshot";
export const TASK_MONITOR_REQUEST = "mivora-task-monitor-request";
export const TASK_MONITOR_CLOSE_REQUEST = "mivora-task-monitor-close-request";
export const TASK_MONITOR_PROJECT_CLOSE_REQUEST = "mivora-task-monitor-project-close-request";
export const TASK_MONITOR_DELAY_MS = 80;

export interface TaskMonitorTab {
    id: string;
    paneId: string;
    name: string;
    agentId: string;
    status: string;
}

export interface TaskMonitorSnapshot {
    windowLabel: string;
    projectPath: string;
    tabs: TaskMonitorTab[];
}

/** The status shown for a session: "error" and "completed" as stored, the session's status while
 * it is active, else "idle". */
export function monitorStatus(session: WorkspaceSession): string {
    if (session.status === "error" || session.status === "completed") return session.status;
    if (session.isActive === true && typeof session.status === "string") return session.status;
    return "idle";
}

/** The window's snapshot: the tabs of agent sessions that are not archived, once each, pane by
 * pane in layout order. */
export function buildTaskMonitorSnapshot(
    windowLabel: string,
    projectPath: string | null,
    workspace: Workspace,
    sessions: readonly WorkspaceSession[],
): TaskMonitorSnapshot {
    const byId = new Map(sessions.map((session) => [session.id, session]));
    const seen = new Set<string>();
    const tabs: TaskMonitorTab[] = [];
    for (const paneId of layoutPaneIds(workspace.layout.root)) {
        const pane = workspace.panesById[paneId];
        if (pane === undefined) continue;
        for (const tabId of pane.tabIds) {
            const tab = workspace.tabsById[tabId];
            if (tab === undefined || tab.kind !== "session" || seen.has(tabId)) continue;
            const session = byId.get(tab.resourceId);
            const agentId = session?.agentId;
            if (session === undefined || session.archived === true || typeof agentId !== "string") continue;
            if (!isAgentId(agentId)) continue;
            seen.add(tabId);
            const name = tab.title !== "" ? tab.title : (session.name ?? tab.id);
            tabs.push({ id: tabId, paneId, name, agentId, status: monitorStatus(session) });
        }
    }
    return { windowLabel, projectPath: projectPath ?? "", tabs };
}

export function parseSnapshot(value: unknown): TaskMonitorSnapshot | null {
    if (value === null || typeof value !== "object") return null;
    const raw = value as Record<string, unknown>;
    if (typeof raw.windowLabel !== "string" || typeof raw.projectPath !== "string" || !Array.isArray(raw.tabs)) return null;
    const tabs: TaskMonitorTab[] = [];
    for (const entry of raw.tabs) {
        if (entry === null || typeof entry !== "object") continue;
        const tab = entry as Record<string, unknown>;
        if ([tab.id, tab.paneId, tab.name, tab.agentId, tab.status].every((field) => typeof field === "string")) {
            tabs.push({ id: tab.id as string, paneId: tab.paneId as string, name: tab.name as string, agentId: tab.agentId as string, status: tab.status as string });
        }
    }
    return { windowLabel: raw.windowLabel, projectPath: raw.projectPath, tabs };
}

export interface TaskMonitorDeps {
    windowLabel(): string;
    /** This window's snapshot now. */
    snapshot(): TaskMonitorSnapshot;
    emit(event: string, payload?: unknown): Promise<void> | void;
    listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
    /** Another window asked this one to close a tab. */
    onCloseTab(tabId: string): void;
    /** Another window asked this one to close its project. */
    onCloseProject(projectPath: string): void;
    /** The snapshots of all windows changed. */
    onSnapshots?(snapshots: ReadonlyMap<string, TaskMonitorSnapshot>): void;
    setTimer?: (callback: () => void, ms: number) => unknown;
    clearTimer?: (handle: unknown) => void;
}

export class TaskMonitorSync {
    private readonly snapshots = new Map<string, TaskMonitorSnapshot>();
    private timer: unknown = null;
    private lastSentText: string | null = null;
    private readonly listeners = new OwnedListeners((event, handler) => this.deps.listen(event, handler));
    private readonly setTimer: (callback: () => void, ms: number) => unknown;
    private readonly clearTimer: (handle: unknown) => void;

    constructor(private readonly deps: TaskMonitorDeps) {
        this.setTimer = deps.setTimer ?? ((callback, ms) => setTimeout(callback, ms));
        this.clearTimer = deps.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>));
    }

    async start(): Promise<void> {
        await this.listeners.listen(TASK_MONITOR_SNAPSHOT, (payload) => {
            const snapshot = parseSnapshot(payload);
            if (snapshot !== null) this.store(snapshot);
        });
        await this.listeners.listen(TASK_MONITOR_REQUEST, () => void this.send(true));
        await this.listeners.listen(TASK_MONITOR_CLOSE_REQUEST, (payload) => {
            const request = payload as { windowLabel?: unknown; tabId?: unknown } | null;
            if (request?.windowLabel === this.deps.windowLabel() && typeof request.tabId === "string") this.deps.onCloseTab(request.tabId);
        });
        await this.listeners.listen(TASK_MONITOR_PROJECT_CLOSE_REQUEST, (payload) => {
            const request = payload as { windowLabel?: unknown; projectPath?: unknown } | null;
            if (request?.windowLabel === this.deps.windowLabel() && typeof request.projectPath === "string") this.deps.onCloseProject(request.projectPath);
        });
        await this.send(true);
        void Promise.resolve(this.deps.emit(TASK_MONITOR_REQUEST)).catch(() => undefined);
    }

    dispose(): void {
        if (this.timer !== null) this.clearTimer(this.timer);
        this.timer = null;
        this.listeners.dispose();
    }

    /** The window's sessions, panes, tabs or project changed: the snapshot goes out 80 ms later. */
    notifyChange(): void {
        if (this.listeners.disposed) return;
        if (this.timer !== null) this.clearTimer(this.timer);
        this.timer = this.setTimer(() => {
            this.timer = null;
            void this.send(false);
        }, TASK_MONITOR_DELAY_MS);
    }

    get all(): ReadonlyMap<string, TaskMonitorSnapshot> {
        return this.snapshots;
    }

    /** Asks the window that owns a tab to close it. */
    requestCloseTab(windowLabel: string, tabId: string): Promise<void> | void {
        return this.deps.emit(TASK_MONITOR_CLOSE_REQUEST, { windowLabel, tabId });
    }

    requestCloseProject(windowLabel: string, projectPath: string): Promise<void> | void {
        return this.deps.emit(TASK_MONITOR_PROJECT_CLOSE_REQUEST, { windowLabel, projectPath });
    }

    private store(snapshot: TaskMonitorSnapshot): void {
        this.snapshots.set(snapshot.windowLabel, snapshot);
        this.deps.onSnapshots?.(this.snapshots);
    }

    private async send(always: boolean): Promise<void> {
        if (this.listeners.disposed) return;
        const snapshot = this.deps.snapshot();
        const text = JSON.stringify(snapshot);
        this.store(snapshot);
        if (!always && text === this.lastSentText) return;
        this.lastSentText = text;
        try {
            await this.deps.emit(TASK_MONITOR_SNAPSHOT, snapshot);
        } catch (error) {
            console.warn("Could not send the task monitor snapshot:", error);
        }
    }
}

// --- What the task monitor lists ---

export interface MonitorProject {
    path: string;
    name: string;
    /** The window that shows the project (null when no window does). */
    windowLabel: string | null;
    current: boolean;
    tabs: TaskMonitorTab[];
}

export interface MonitorSummary {
    projects: number;
    tabs: number;
    running: number;
    completed: number;
    failed: number;
}

function samePath(a: string, b: string): boolean {
    const strip = (path: string) => (path.length > 1 ? path.replace(/\/+$/, "") : path);
    return strip(a) === strip(b);
}

export interface MonitorInput {
    current: { path: string; name: string } | null;
    windowLabel: string;
    /** The current project's tasks, from the live workspace. */
    currentTabs: TaskMonitorTab[];
    recent: ReadonlyArray<{ path: string; name: string }>;
    snapshots: Readonly<Record<string, TaskMonitorSnapshot>>;
    /** The open project windows (list_open_project_windows): label and project path. */
    windows: ReadonlyArray<{ windowLabel: string; projectPath: string | null }>;
    compare?: (a: string, b: string) => number;
}

/** The recent projects plus the current one, once each, ordered by name (locale compare) then
 * path. The current project's tasks come from the live workspace; another project's from the
 * snapshot of the window that shows it. */
export function monitorProjects(input: MonitorInput): MonitorProject[] {
    const compare = input.compare ?? ((a: string, b: string) => a.localeCompare(b));
    const entries: Array<{ path: string; name: string }> = [];
    for (const project of [...(input.current === null ? [] : [input.current]), ...input.recent]) {
        if (!entries.some((entry) => samePath(entry.path, project.path))) entries.push(project);
    }
    const snapshots = Object.values(input.snapshots);
    const projects = entries.map((entry): MonitorProject => {
        if (input.current !== null && samePath(entry.path, input.current.path)) {
            return { path: entry.path, name: entry.name, windowLabel: input.windowLabel, current: true, tabs: input.currentTabs };
        }
        const window = input.windows.find((candidate) => candidate.windowLabel !== input.windowLabel && candidate.projectPath !== null && samePath(candidate.projectPath, entry.path));
        const snapshot =
            (window === undefined ? undefined : input.snapshots[window.windowLabel]) ??
            snapshots.find((candidate) => candidate.windowLabel !== input.windowLabel && candidate.projectPath !== "" && samePath(candidate.projectPath, entry.path) && input.windows.some((open) => open.windowLabel === candidate.windowLabel));
        const label = window?.windowLabel ?? snapshot?.windowLabel ?? null;
        return { path: entry.path, name: entry.name, windowLabel: label, current: false, tabs: snapshot !== undefined && samePath(snapshot.projectPath, entry.path) ? snapshot.tabs : [] };
    });
    return projects.sort((a, b) => compare(a.name, b.name) || (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
}

export function monitorSummary(projects: readonly MonitorProject[]): MonitorSummary {
    const summary: MonitorSummary = { projects: projects.length, tabs: 0, running: 0, completed: 0, failed: 0 };
    for (const project of projects) {
        for (const tab of project.tabs) {
            summary.tabs += 1;
            if (tab.status === "running" || tab.status === "starting") summary.running += 1;
            else if (tab.status === "completed") summary.completed += 1;
            else if (tab.status === "error") summary.failed += 1;
        }
    }
    return summary;
}
