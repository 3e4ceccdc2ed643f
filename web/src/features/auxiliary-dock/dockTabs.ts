// The auxiliary dock's tabs: the task monitor (always there, never closed), and per project its side
// files, side terminals and side agent tasks. Every function here is pure and returns a state that
// keeps these invariants:
// - the task monitor tab exists exactly once and has no project;
// - every other tab belongs to one project, and ids are unique;
// - a project holds at most one preview file tab;
// - a project's active tab is one of its own tabs or the task monitor.
// Closing only ever touches the tabs of the project the window shows.

export type DockTabKind = "file" | "terminal" | "task" | "task-monitor";

export interface DockTab {
    id: string;
    kind: DockTabKind;
    /** The project the tab belongs to; null for the task monitor. */
    projectPath: string | null;
    /** The file path, or the session id of a terminal or task. */
    resourceId: string;
    title: string;
    /** A preview file tab is replaced by the next preview of its project; pinning keeps it. */
    preview: boolean;
}

export interface DockState {
    open: boolean;
    tabs: DockTab[];
    /** The shown tab per project; absent means the task monitor. */
    activeTabIdByProject: Record<string, string>;
}

export const TASK_MONITOR_TAB_ID = "task-monitor";

export const TASK_MONITOR_TAB: DockTab = { id: TASK_MONITOR_TAB_ID, kind: "task-monitor", projectPath: null, resourceId: TASK_MONITOR_TAB_ID, title: "", preview: false };

export function emptyDockState(): DockState {
    return { open: false, tabs: [TASK_MONITOR_TAB], activeTabIdByProject: {} };
}

export function dockFileTabId(path: string): string {
    return `dock-file:${path.replace(/\\/g, "/").replace(/\/{2,}/g, "/")}`;
}

export function dockFileTab(projectPath: string, path: string, title: string, preview: boolean): DockTab {
    return { id: dockFileTabId(path), kind: "file", projectPath, resourceId: path, title, preview };
}

export function dockSessionTab(projectPath: string, session: { id: string; name: string }, kind: "terminal" | "task"): DockTab {
    return { id: session.id, kind, projectPath, resourceId: session.id, title: session.name, preview: false };
}

/** The tabs shown for a project: the task monitor first, then the project's own in their order. */
export function visibleDockTabs(state: DockState, projectPath: string | null): DockTab[] {
    return state.tabs.filter((tab) => tab.kind === "task-monitor" || (projectPath !== null && tab.projectPath === projectPath));
}

export function activeDockTab(state: DockState, projectPath: string | null): DockTab {
    const id = projectPath === null ? undefined : state.activeTabIdByProject[projectPath];
    const tab = id === undefined ? undefined : state.tabs.find((entry) => entry.id === id && entry.projectPath === projectPath);
    return tab ?? TASK_MONITOR_TAB;
}

function withActive(state: DockState, projectPath: string | null, tabId: string): DockState {
    if (projectPath === null) return state;
    const activeTabIdByProject = { ...state.activeTabIdByProject };
    if (tabId === TASK_MONITOR_TAB_ID) delete activeTabIdByProject[projectPath];
    else activeTabIdByProject[projectPath] = tabId;
    return { ...state, activeTabIdByProject };
}

/** Opens (or shows) a tab of `projectPath`, opens the dock and makes the tab the project's active
 * one. A preview file replaces the project's other preview file tab; an open that is not a preview
 * pins an existing preview tab. A tab of another project with the same id is left alone. */
export function openDockTab(state: DockState, projectPath: string, tab: DockTab): DockState {
    if (tab.kind === "task-monitor") return activateDockTab({ ...state, open: true }, projectPath, TASK_MONITOR_TAB_ID);
    const placed: DockTab = { ...tab, projectPath };
    const existing = state.tabs.find((entry) => entry.id === placed.id && entry.projectPath === projectPath);
    let tabs: DockTab[];
    if (existing !== undefined) {
        tabs = state.tabs.map((entry) => (entry === existing ? { ...entry, preview: entry.preview && placed.preview } : entry));
    } else {
        const oldPreview = placed.kind === "file" && placed.preview ? state.tabs.findIndex((entry) => entry.projectPath === projectPath && entry.kind === "file" && entry.preview) : -1;
        tabs = [...state.tabs];
        if (oldPreview >= 0) tabs.splice(oldPreview, 1, placed);
        else tabs.push(placed);
    }
    return withActive({ ...state, open: true, tabs }, projectPath, placed.id);
}

export function activateDockTab(state: DockState, projectPath: string | null, tabId: string): DockState {
    if (tabId !== TASK_MONITOR_TAB_ID && !state.tabs.some((tab) => tab.id === tabId && tab.projectPath === projectPath)) return state;
    return withActive(state, projectPath, tabId);
}

/** A preview file tab becomes a kept one. */
export function pinDockTab(state: DockState, projectPath: string | null, tabId: string): DockState {
    const tab = state.tabs.find((entry) => entry.id === tabId && entry.projectPath === projectPath);
    if (tab === undefined || !tab.preview) return state;
    return { ...state, tabs: state.tabs.map((entry) => (entry === tab ? { ...entry, preview: false } : entry)) };
}

export function renameDockTab(state: DockState, tabId: string, title: string): DockState {
    if (!state.tabs.some((tab) => tab.id === tabId && tab.title !== title)) return state;
    return { ...state, tabs: state.tabs.map((tab) => (tab.id === tabId && tab.kind !== "task-monitor" ? { ...tab, title } : tab)) };
}

export type DockCloseScope = { kind: "one"; tabId: string } | { kind: "others"; tabId: string } | { kind: "all" };

/** The tabs a close of `scope` takes away: only tabs of `projectPath`, never the task monitor. */
export function dockCloseTargets(state: DockState, projectPath: string | null, scope: DockCloseScope): DockTab[] {
    if (projectPath === null) return [];
    const own = state.tabs.filter((tab) => tab.kind !== "task-monitor" && tab.projectPath === projectPath);
    if (scope.kind === "all") return own;
    if (scope.kind === "one") return own.filter((tab) => tab.id === scope.tabId);
    return own.some((tab) => tab.id === scope.tabId) ? own.filter((tab) => tab.id !== scope.tabId) : [];
}

/** Removes the project's tabs with these ids. When the active tab goes, its right neighbour among
 * the project's remaining tabs is shown (else the left one, else the task monitor). */
export function removeDockTabs(state: DockState, projectPath: string, tabIds: Iterable<string>): DockState {
    const gone = new Set(tabIds);
    const own = state.tabs.filter((tab) => tab.kind !== "task-monitor" && tab.projectPath === projectPath);
    if (!own.some((tab) => gone.has(tab.id))) return state;
    const tabs = state.tabs.filter((tab) => tab.kind === "task-monitor" || tab.projectPath !== projectPath || !gone.has(tab.id));
    const activeId = state.activeTabIdByProject[projectPath];
    let next = { ...state, tabs };
    if (activeId !== undefined && gone.has(activeId)) {
        const index = own.findIndex((tab) => tab.id === activeId);
        const right = own.slice(index + 1).find((tab) => !gone.has(tab.id));
        const left = own.slice(0, index).reverse().find((tab) => !gone.has(tab.id));
        next = withActive(next, projectPath, (right ?? left)?.id ?? TASK_MONITOR_TAB_ID);
    }
    return next;
}

export interface DockSessionView {
    id: string;
    isActive: boolean;
}

/** The close asks first when any terminal or task tab among the targets holds an active session. */
export function closeNeedsConfirmation(targets: readonly DockTab[], session: (id: string) => DockSessionView | undefined): boolean {
    return targets.some((tab) => (tab.kind === "terminal" || tab.kind === "task") && session(tab.resourceId)?.isActive === true);
}

export const DOCK_MIN_WIDTH = 220;
export const DOCK_MAX_WIDTH = 880;
export const TASK_MONITOR_DEFAULT_WIDTH = 300;
const DEFAULT_WIDTH_SHARE = 0.38;

export function clampDockWidth(width: number): number {
    return Math.round(Math.min(DOCK_MAX_WIDTH, Math.max(DOCK_MIN_WIDTH, width)));
}

/** The dock's width for a tab kind: the stored width, else 300 px for the task monitor and 38 % of
 * the window for the others; always within 220 to 880 px. */
export function dockWidth(widths: Readonly<Record<string, number>>, kind: DockTabKind, windowWidth: number): number {
    const stored = widths[kind];
    if (typeof stored === "number" && Number.isFinite(stored)) return clampDockWidth(stored);
    return clampDockWidth(kind === "task-monitor" ? TASK_MONITOR_DEFAULT_WIDTH : windowWidth * DEFAULT_WIDTH_SHARE);
}
