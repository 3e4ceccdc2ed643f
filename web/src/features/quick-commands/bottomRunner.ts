// The bottom runner of one window: its run tabs per project and the runs themselves. A run is an
// ephemeral session shown only in the runner (presentation "bottom-runner") whose shell types the
// wrapped command line (see runnerTabs.ts). Starts are guarded per command: a second start of a
// command while one waits is ignored.
import { create } from "zustand";
import type { WorkspaceSession } from "../sessions/sessionTypes";
import { addRunnerTab, isLive, tabAfterExit, wrapRunnerCommand, type RunnerTab } from "./runnerTabs";

export const RUNNER_DEFAULT_HEIGHT = 260;
export const RUNNER_MIN_HEIGHT = 120;
export const RUNNER_MAX_HEIGHT = 650;
const STORAGE_KEY = "mivora-bottom-runner-storage";

/** The log search of one run's terminal. The counters grow with each request: a new value of
 * `request` runs the search in `direction`, a new value of `focus` puts the cursor in its field. */
export interface RunnerSearch {
    open: boolean;
    query: string;
    resultIndex: number;
    resultCount: number;
    request: number;
    focus: number;
    direction: "next" | "previous";
}

export interface BottomRunnerState {
    open: boolean;
    height: number;
    maximized: boolean;
    autoScroll: boolean;
    wordWrap: boolean;
    colorizeLogs: boolean;
    tabsByProject: Record<string, RunnerTab[]>;
    activeTabIdByProject: Record<string, string | null>;
    searchBySession: Record<string, RunnerSearch>;
}

/** The height kept within 120 px and min(650 px, window height - 220 px); 0 (closed) in a window
 * lower than 350 px. */
export function clampRunnerHeight(height: number, windowHeight: number): number {
    if (windowHeight < 350) return 0;
    return Math.round(Math.min(Math.max(height, RUNNER_MIN_HEIGHT), Math.min(RUNNER_MAX_HEIGHT, windowHeight - 220)));
}

/** Space kept for the title bar, a sliver of the workspace and the status bar when maximised. */
export const RUNNER_MAXIMIZED_MARGIN = 120;

/** The panel's height: the kept height within its limits, or nearly the whole window when
 * maximised; 0 (closed, not maximised) in a window lower than 350 px. */
export function runnerPanelHeight(height: number, maximized: boolean, windowHeight: number): number {
    if (windowHeight < 350) return 0;
    if (maximized) return Math.max(RUNNER_MIN_HEIGHT, Math.round(windowHeight - RUNNER_MAXIMIZED_MARGIN));
    return clampRunnerHeight(height, windowHeight);
}

/** The height a drag of the top edge gives: the start height plus how far the pointer went up. */
export function draggedRunnerHeight(startHeight: number, startY: number, pointerY: number, windowHeight: number): number {
    return clampRunnerHeight(startHeight + startY - pointerY, windowHeight);
}

const NO_SEARCH: RunnerSearch = { open: false, query: "", resultIndex: -1, resultCount: 0, request: 0, focus: 0, direction: "next" };

export function runnerSearchOf(sessionId: string): RunnerSearch {
    return useBottomRunner.getState().searchBySession[sessionId] ?? NO_SEARCH;
}

export function patchRunnerSearch(sessionId: string, change: (search: RunnerSearch) => Partial<RunnerSearch>): void {
    useBottomRunner.setState((state) => {
        const current = state.searchBySession[sessionId] ?? NO_SEARCH;
        return { searchBySession: { ...state.searchBySession, [sessionId]: { ...current, ...change(current) } } };
    });
}

/** Opens the run's search (or focuses it again). */
export function openRunnerSearch(sessionId: string): void {
    patchRunnerSearch(sessionId, (search) => ({ open: true, focus: search.focus + 1 }));
}

/** Looks for the query again, forwards or backwards. */
export function requestRunnerSearch(sessionId: string, direction: "next" | "previous"): void {
    patchRunnerSearch(sessionId, (search) => ({ direction, request: search.request + 1 }));
}

export function closeRunnerSearch(sessionId: string): void {
    patchRunnerSearch(sessionId, () => ({ open: false, resultIndex: -1, resultCount: 0 }));
}

function storedPreferences(): Pick<BottomRunnerState, "height" | "wordWrap" | "colorizeLogs"> {
    const defaults = { height: RUNNER_DEFAULT_HEIGHT, wordWrap: false, colorizeLogs: true };
    try {
        const raw = globalThis.localStorage?.getItem(STORAGE_KEY);
        if (!raw) return defaults;
        const value = JSON.parse(raw) as Record<string, unknown>;
        return {
            height: typeof value.height === "number" && Number.isFinite(value.height) ? value.height : defaults.height,
            wordWrap: typeof value.wordWrap === "boolean" ? value.wordWrap : defaults.wordWrap,
            colorizeLogs: typeof value.colorizeLogs === "boolean" ? value.colorizeLogs : defaults.colorizeLogs,
        };
    } catch {
        return defaults;
    }
}

export const useBottomRunner = create<BottomRunnerState>(() => ({
    open: false,
    maximized: false,
    autoScroll: true,
    tabsByProject: {},
    activeTabIdByProject: {},
    searchBySession: {},
    ...storedPreferences(),
}));

export function setRunnerPreferences(patch: Partial<Pick<BottomRunnerState, "height" | "wordWrap" | "colorizeLogs">>): void {
    useBottomRunner.setState(patch);
    const { height, wordWrap, colorizeLogs } = useBottomRunner.getState();
    try {
        globalThis.localStorage?.setItem(STORAGE_KEY, JSON.stringify({ height, wordWrap, colorizeLogs }));
    } catch {
        // Storage may be unavailable; the preferences then last for this window only.
    }
}

export interface RunRequest {
    projectPath: string;
    commandId: string;
    label: string;
    command: string;
    shell: string;
}

export interface RunnerDeps {
    sessions: {
        add(session: WorkspaceSession): void;
        update(id: string, patch: Partial<WorkspaceSession>): void;
        remove(id: string): void;
    };
    /** The project the window shows now. */
    currentProject(): string | null;
    waitForView(sessionId: string): Promise<void>;
    spawn(args: { sessionId: string; projectPath: string; startupCommand: string; shell: string; label: string }): Promise<unknown>;
    close(sessionId: string): Promise<unknown>;
    removeOutput(sessionId: string): Promise<unknown>;
    recordUse(projectPath: string, commandId: string): void;
    notifyError(error: unknown): void;
    now(): number;
    newId(): string;
}

function tabsOf(projectPath: string): RunnerTab[] {
    return useBottomRunner.getState().tabsByProject[projectPath] ?? [];
}

function setTabs(projectPath: string, tabs: RunnerTab[], active?: string | null): void {
    useBottomRunner.setState((state) => ({
        tabsByProject: { ...state.tabsByProject, [projectPath]: tabs },
        activeTabIdByProject: active === undefined ? state.activeTabIdByProject : { ...state.activeTabIdByProject, [projectPath]: active },
    }));
}

function patchTab(projectPath: string, tabId: string, change: (tab: RunnerTab) => RunnerTab): void {
    setTabs(
        projectPath,
        tabsOf(projectPath).map((tab) => (tab.id === tabId ? change(tab) : tab)),
    );
}

function runnerSession(tab: RunnerTab, createdAt: number): WorkspaceSession {
    return {
        id: tab.sessionId,
        path: tab.projectPath,
        name: tab.commandLabel,
        createdAt,
        agentId: tab.shell,
        isActive: false,
        status: "starting",
        statusRevision: 0,
        unreadCount: 0,
        pinned: false,
        archived: false,
        ephemeral: true,
        hasPromptHistory: false,
        presentation: "bottom-runner",
        titleSource: "manual",
        launchConfigSnapshot: null,
        agentSessionId: null,
        workspaceRestorePending: false,
        exitCode: null,
    } as WorkspaceSession;
}

export class BottomRunnerController {
    private readonly starting = new Set<string>();
    private readonly stopping = new Set<string>();

    constructor(private readonly deps: RunnerDeps) {}

    /** Runs a command in the runner: a tab of the same command is shown (and started again when it
     * finished); otherwise a new tab starts. */
    async run(request: RunRequest): Promise<void> {
        const key = `${request.projectPath}\n${request.commandId}`;
        if (this.starting.has(key)) return;
        const existing = tabsOf(request.projectPath).find((tab) => tab.commandId === request.commandId);
        if (existing !== undefined) {
            useBottomRunner.setState((state) => ({ open: true, activeTabIdByProject: { ...state.activeTabIdByProject, [request.projectPath]: existing.id } }));
            if (isLive(existing)) {
                if (existing.status === "running") this.deps.recordUse(request.projectPath, request.commandId);
                return;
            }
            await this.closeTab(request.projectPath, existing.id);
        }
        if (this.deps.currentProject() !== request.projectPath) return;
        this.starting.add(key);
        try {
            await this.start(request);
        } finally {
            this.starting.delete(key);
        }
    }

    private async start(request: RunRequest): Promise<void> {
        const uuid = this.deps.newId();
        const now = this.deps.now();
        const tab: RunnerTab = {
            id: `runner:${uuid}`,
            sessionId: uuid,
            commandId: request.commandId,
            commandLabel: request.label,
            commandText: request.command,
            projectPath: request.projectPath,
            shell: request.shell,
            status: "starting",
            exitCode: null,
            startTime: now,
            endTime: null,
        };
        const { tabs, replaced } = addRunnerTab(tabsOf(request.projectPath), tab);
        if (replaced !== null) this.release(replaced);
        setTabs(request.projectPath, tabs, tab.id);
        this.deps.sessions.add(runnerSession(tab, now));
        useBottomRunner.setState({ open: true });
        try {
            await this.deps.waitForView(tab.sessionId);
            await this.deps.spawn({ sessionId: tab.sessionId, projectPath: request.projectPath, startupCommand: wrapRunnerCommand(request.command), shell: request.shell, label: request.label });
        } catch (error) {
            if (!tabsOf(request.projectPath).some((t) => t.id === tab.id)) return;
            patchTab(request.projectPath, tab.id, (t) => ({ ...t, status: "error", exitCode: -1, endTime: this.deps.now() }));
            this.deps.sessions.update(tab.sessionId, { isActive: false, status: "error" });
            this.deps.notifyError(error);
            return;
        }
        // Closed while it started: its process goes too.
        if (!tabsOf(request.projectPath).some((t) => t.id === tab.id)) {
            void this.deps.close(tab.sessionId).catch(() => undefined);
            return;
        }
        this.deps.recordUse(request.projectPath, request.commandId);
        patchTab(request.projectPath, tab.id, (t) => (t.status === "starting" ? { ...t, status: "running" } : t));
        this.deps.sessions.update(tab.sessionId, { isActive: true, status: "running" });
    }

    /** The run's process exited (its terminal view reports it). */
    exited(projectPath: string, tabId: string, code: number | null): void {
        const tab = tabsOf(projectPath).find((t) => t.id === tabId);
        if (tab === undefined) return;
        const next = tabAfterExit(tab, code, this.stopping.has(tab.sessionId), this.deps.now());
        this.stopping.delete(tab.sessionId);
        patchTab(projectPath, tabId, () => next);
        const status = next.status === "error" ? "error" : next.status === "stopped" ? "stopped" : "completed";
        this.deps.sessions.update(tab.sessionId, { isActive: false, status, exitCode: next.exitCode });
    }

    async stop(projectPath: string, tabId: string): Promise<void> {
        const tab = tabsOf(projectPath).find((t) => t.id === tabId);
        if (tab === undefined || !isLive(tab)) return;
        this.stopping.add(tab.sessionId);
        await this.deps.close(tab.sessionId).catch((error: unknown) => console.warn("Could not stop the run:", error));
    }

    async closeTab(projectPath: string, tabId: string): Promise<void> {
        const tabs = tabsOf(projectPath);
        const tab = tabs.find((t) => t.id === tabId);
        if (tab === undefined) return;
        const rest = tabs.filter((t) => t.id !== tabId);
        const active = useBottomRunner.getState().activeTabIdByProject[projectPath];
        setTabs(projectPath, rest, active === tabId ? (rest.at(-1)?.id ?? null) : active);
        if (rest.length === 0) useBottomRunner.setState({ open: false });
        await this.release(tab);
    }

    clearFinished(projectPath: string): void {
        for (const tab of tabsOf(projectPath)) if (!isLive(tab)) void this.closeTab(projectPath, tab.id);
    }

    private async release(tab: RunnerTab): Promise<void> {
        await this.deps.close(tab.sessionId).catch((error: unknown) => console.warn("Could not close the run:", error));
        this.deps.sessions.remove(tab.sessionId);
        useBottomRunner.setState((state) => {
            if (state.searchBySession[tab.sessionId] === undefined) return {};
            const { [tab.sessionId]: _gone, ...rest } = state.searchBySession;
            return { searchBySession: rest };
        });
        await this.deps.removeOutput(tab.sessionId).catch((error: unknown) => console.warn("Failed to remove archived runner output:", error));
    }
}
