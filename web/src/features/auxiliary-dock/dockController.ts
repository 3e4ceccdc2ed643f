// The auxiliary dock of one window: its tab state (dockTabs.ts) and the flows that act on it.
// Closing follows one order for close, close others and close all: ask when a tab holds an active
// session; save every file tab (one failure stops the whole close, nothing is closed); end the
// sessions' processes; then remove the tabs and their sessions. Tabs of other projects than the
// shown one are never touched.
import { createStore, type StoreApi } from "zustand/vanilla";
import type { WorkspaceSession } from "../sessions/sessionTypes";
import {
    activateDockTab,
    closeNeedsConfirmation,
    dockCloseTargets,
    dockFileTab,
    dockSessionTab,
    emptyDockState,
    openDockTab,
    pinDockTab,
    removeDockTabs,
    renameDockTab,
    TASK_MONITOR_TAB_ID,
    type DockCloseScope,
    type DockState,
    type DockTab,
} from "./dockTabs";

export interface DockDeps {
    /** The project the window shows now. */
    currentProject(): string | null;
    sessions: {
        get(id: string): WorkspaceSession | undefined;
        update(id: string, patch: Partial<WorkspaceSession>): void;
        remove(id: string): void;
    };
    /** Ends the session's terminal (close_pty). */
    closePty(sessionId: string): Promise<unknown>;
    /** Ends what the session's agent left behind (cleanup_session_process). */
    cleanupSessionProcess(sessionId: string): Promise<unknown>;
    /** "auxiliaryDock.closeProcessesTitle": true to go on. */
    confirmCloseProcesses(count: number): Promise<boolean>;
    /** Saves a file's unsaved text; resolves false (or rejects) when it could not be saved. */
    saveFile(projectPath: string, path: string): Promise<boolean>;
    /** "auxiliaryDock.saveBeforeCloseFailed" for this file. */
    notifySaveFailed(path: string, error: unknown): void;
    /** Opens a file as a kept tab of the workspace. */
    openInWorkspace(path: string): void;
    fileName(path: string): string;
}

export class AuxiliaryDockController {
    readonly state: StoreApi<DockState>;
    private closing = false;

    constructor(private readonly deps: DockDeps) {
        this.state = createStore<DockState>()(() => emptyDockState());
    }

    private change(update: (state: DockState) => DockState): void {
        const before = this.state.getState();
        const after = update(before);
        if (after !== before) this.state.setState(after, true);
    }

    toggle(): void {
        this.change((state) => ({ ...state, open: !state.open }));
    }

    setOpen(open: boolean): void {
        this.change((state) => (state.open === open ? state : { ...state, open }));
    }

    activate(tabId: string): void {
        const project = this.deps.currentProject();
        this.change((state) => activateDockTab(state, project, tabId));
    }

    showTaskMonitor(): void {
        this.activate(TASK_MONITOR_TAB_ID);
    }

    /** Opens a project file in the dock (a preview unless `keep`). */
    openFile(path: string, keep = false): void {
        const project = this.deps.currentProject();
        if (project === null) return;
        this.change((state) => openDockTab(state, project, dockFileTab(project, path, this.deps.fileName(path), !keep)));
    }

    pin(tabId: string): void {
        const project = this.deps.currentProject();
        this.change((state) => pinDockTab(state, project, tabId));
    }

    /** A session made for the dock: a plain shell becomes a "terminal" tab, an agent a "task" tab. */
    addSession(session: WorkspaceSession, kind: "terminal" | "task"): void {
        this.change((state) => openDockTab(state, session.path, dockSessionTab(session.path, session, kind)));
    }

    /** The tab showing this session, if the dock has one. */
    sessionTab(sessionId: string): DockTab | undefined {
        return this.state.getState().tabs.find((tab) => (tab.kind === "terminal" || tab.kind === "task") && tab.resourceId === sessionId);
    }

    /** Brings a dock session forward (a notification or the task monitor asked for it). */
    showSession(sessionId: string): boolean {
        const tab = this.sessionTab(sessionId);
        if (tab === undefined || tab.projectPath !== this.deps.currentProject()) return false;
        this.change((state) => activateDockTab({ ...state, open: true }, tab.projectPath, tab.id));
        return true;
    }

    /** True when the session's tab is the one the dock shows. */
    shows(sessionId: string): boolean {
        const state = this.state.getState();
        const project = this.deps.currentProject();
        if (!state.open || project === null) return false;
        const id = state.activeTabIdByProject[project];
        return id !== undefined && this.sessionTab(sessionId)?.id === id;
    }

    /** Session tabs carry their session's name. */
    followNames(names: ReadonlyMap<string, string>): void {
        for (const tab of this.state.getState().tabs) {
            const name = tab.kind === "terminal" || tab.kind === "task" ? names.get(tab.resourceId) : undefined;
            if (name !== undefined && name !== tab.title) this.change((state) => renameDockTab(state, tab.id, name));
        }
    }

    /** Saves a dock file and opens it as a kept workspace tab; the dock goes back to the task
     * monitor. The file's dock tab closes with it. */
    async openInWorkspace(tabId: string): Promise<void> {
        const project = this.deps.currentProject();
        const tab = this.state.getState().tabs.find((entry) => entry.id === tabId && entry.projectPath === project);
        if (project === null || tab === undefined || tab.kind !== "file") return;
        if (!(await this.trySave(project, tab.resourceId))) return;
        this.deps.openInWorkspace(tab.resourceId);
        this.change((state) => activateDockTab(removeDockTabs(state, project, [tab.id]), project, TASK_MONITOR_TAB_ID));
    }

    /** Close, close others or close all; resolves false when the user or a failed save stopped it. */
    async close(scope: DockCloseScope): Promise<boolean> {
        if (this.closing) return false;
        const project = this.deps.currentProject();
        const targets = dockCloseTargets(this.state.getState(), project, scope);
        if (project === null || targets.length === 0) return true;
        this.closing = true;
        try {
            const live = (id: string) => this.deps.sessions.get(id);
            if (closeNeedsConfirmation(targets, live)) {
                const count = targets.filter((tab) => (tab.kind === "terminal" || tab.kind === "task") && live(tab.resourceId)?.isActive === true).length;
                if (!(await this.deps.confirmCloseProcesses(count))) return false;
            }
            for (const tab of targets) {
                if (tab.kind === "file" && !(await this.trySave(project, tab.resourceId))) return false;
            }
            // The window may have switched project while the question was open: only the tabs of
            // the project that was asked about go.
            for (const tab of targets) {
                if (tab.kind === "terminal" || tab.kind === "task") await this.endSession(tab.resourceId);
            }
            this.change((state) => removeDockTabs(state, project, targets.map((tab) => tab.id)));
            return true;
        } finally {
            this.closing = false;
        }
    }

    private async trySave(projectPath: string, path: string): Promise<boolean> {
        try {
            if (await this.deps.saveFile(projectPath, path)) return true;
            this.deps.notifySaveFailed(path, null);
        } catch (error) {
            this.deps.notifySaveFailed(path, error);
        }
        return false;
    }

    /** An active session's terminal is closed and its left-over agent processes ended before the
     * session goes; an inactive one only loses its exit code and its record. */
    private async endSession(sessionId: string): Promise<void> {
        const session = this.deps.sessions.get(sessionId);
        if (session?.isActive === true || session?.status === "starting") {
            await this.deps.closePty(sessionId).catch((error: unknown) => console.warn("Could not close the side terminal:", error));
            await this.deps.cleanupSessionProcess(sessionId).catch((error: unknown) => console.warn("Could not end the side session's processes:", error));
        }
        if (session !== undefined) {
            this.deps.sessions.update(sessionId, { exitCode: null });
            this.deps.sessions.remove(sessionId);
        }
    }

    /** The session left the store elsewhere (archived, closed from the task monitor): its tab goes. */
    dropSession(sessionId: string): void {
        const tab = this.sessionTab(sessionId);
        if (tab === undefined || tab.projectPath === null) return;
        this.change((state) => removeDockTabs(state, tab.projectPath!, [tab.id]));
    }

    /** The session tabs whose session no longer exists in its project. */
    pruneMissing(exists: (projectPath: string, sessionId: string) => boolean): void {
        for (const tab of this.state.getState().tabs) {
            if ((tab.kind === "terminal" || tab.kind === "task") && tab.projectPath !== null && !exists(tab.projectPath, tab.resourceId)) {
                this.change((state) => removeDockTabs(state, tab.projectPath!, [tab.id]));
            }
        }
    }
}
