// The window's workspace: tabs in panes, panes in a binary split tree. Every function here is pure
// and returns a workspace that keeps the invariants (see `normalizeWorkspace`).

export type TabKind = "session" | "file" | "diff" | "settings" | "scheduled-tasks" | "skill-market";

export interface WorkspaceTab {
    id: string;
    kind: TabKind;
    resourceId: string;
    title: string;
    closable: boolean;
    pinned: boolean;
    dirty: boolean;
    preview: boolean;
    createdAt: number;
    lastActivatedAt: number;
    markdownViewMode?: string;
}

export interface WorkspacePane {
    id: string;
    tabIds: string[];
    activeTabId: string | null;
    /** Tab ids, most recently activated last, no duplicates. */
    history: string[];
}

export type SplitDirection = "horizontal" | "vertical";
export type LayoutNode =
    | { type: "pane"; paneId: string }
    | { type: "split"; direction: SplitDirection; ratio: number; first: LayoutNode; second: LayoutNode };

export interface Workspace {
    tabsById: Record<string, WorkspaceTab>;
    panesById: Record<string, WorkspacePane>;
    layout: { root: LayoutNode };
    activePaneId: string;
    focusedTabId: string | null;
}

export const MAIN_PANE_ID = "main";
export const LAUNCHER_WORKSPACE_KEY = "__launcher__";
export const SETTINGS_TAB_ID = "__settings__";
export const SCHEDULED_TASKS_TAB_ID = "__scheduled_tasks__";
export const SKILL_MARKETPLACE_TAB_ID = "__skill_marketplace__";

export function emptyWorkspace(): Workspace {
    return {
        tabsById: {},
        panesById: { [MAIN_PANE_ID]: { id: MAIN_PANE_ID, tabIds: [], activeTabId: null, history: [] } },
        layout: { root: { type: "pane", paneId: MAIN_PANE_ID } },
        activePaneId: MAIN_PANE_ID,
        focusedTabId: null,
    };
}

export function newPaneId(now: number = Date.now(), random: () => number = Math.random): string {
    let suffix = "";
    for (let i = 0; i < 6; i += 1) suffix += Math.floor(random() * 36).toString(36);
    return `pane-${now}-${suffix}`;
}

export function normalizeTabPath(path: string): string {
    return path.replace(/\\/g, "/").replace(/\/{2,}/g, "/");
}

export function fileTabId(path: string): string {
    return `file:${normalizeTabPath(path)}`;
}

export type DiffSource = { kind: "staged" } | { kind: "worktree" } | { kind: "commit"; revision: string };

export function diffTabId(source: DiffSource, path: string): string {
    const prefix = source.kind === "commit" ? `commit:${source.revision}` : source.kind;
    return `git-diff:${prefix}:${path}`;
}

const IMAGE_EXTENSIONS = new Set(["png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "ico"]);
const TEXT_EXTENSIONS = new Set(
    "txt md json js jsx ts tsx rs css scss html htm xml yml yaml toml sh ps1 bat env log csv sql py java go c cpp h hpp".split(" "),
);

export function fileKind(path: string): "pdf" | "image" | "text" | "binary" {
    const name = normalizeTabPath(path).split("/").pop() ?? "";
    const dot = name.lastIndexOf(".");
    const extension = dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
    if (extension === "pdf") return "pdf";
    if (IMAGE_EXTENSIONS.has(extension)) return "image";
    if (TEXT_EXTENSIONS.has(extension)) return "text";
    return "binary";
}

/** The pane ids of a layout, first to last. */
export function layoutPaneIds(node: LayoutNode): string[] {
    return node.type === "pane" ? [node.paneId] : [...layoutPaneIds(node.first), ...layoutPaneIds(node.second)];
}

function pruneLayout(node: LayoutNode, keep: (paneId: string) => boolean): LayoutNode | null {
    if (node.type === "pane") return keep(node.paneId) ? node : null;
    const first = pruneLayout(node.first, keep);
    const second = pruneLayout(node.second, keep);
    if (first === null) return second;
    if (second === null) return first;
    return first === node.first && second === node.second ? node : { ...node, first, second };
}

/** The tab a pane shows next: the most recent of its history still there, preferring any tab over
 * the settings tab, else its first tab. */
function nextActiveTab(tabIds: string[], history: string[]): string | null {
    const recent = [...history].reverse().filter((id) => tabIds.includes(id));
    const candidates = [...recent, ...tabIds];
    return candidates.find((id) => id !== SETTINGS_TAB_ID) ?? candidates[0] ?? null;
}

/** Restores the invariants: panes hold only existing tabs, once each; tabs no pane holds are gone;
 * empty panes are removed from the tree (a split left with one child becomes that child); with no
 * tabs at all the workspace is the single empty pane "main"; active pane, active tabs, histories
 * and the focused tab name things that exist. */
export function normalizeWorkspace(workspace: Workspace): Workspace {
    const seen = new Set<string>();
    const panes: Record<string, WorkspacePane> = {};
    const ordered = layoutPaneIds(workspace.layout.root).filter((id, index, all) => all.indexOf(id) === index && workspace.panesById[id]);
    for (const paneId of ordered) {
        const pane = workspace.panesById[paneId]!;
        const tabIds: string[] = [];
        for (const id of pane.tabIds) {
            if (workspace.tabsById[id] === undefined || seen.has(id)) continue;
            seen.add(id);
            tabIds.push(id);
        }
        if (tabIds.length === 0) continue;
        const history = pane.history.filter((id, index, all) => tabIds.includes(id) && all.lastIndexOf(id) === index);
        const activeTabId = pane.activeTabId !== null && tabIds.includes(pane.activeTabId) ? pane.activeTabId : nextActiveTab(tabIds, history);
        panes[paneId] = { id: paneId, tabIds, activeTabId, history };
    }
    if (Object.keys(panes).length === 0) return emptyWorkspace();
    const tabs: Record<string, WorkspaceTab> = {};
    for (const id of seen) tabs[id] = workspace.tabsById[id]!;
    const root = pruneLayout(workspace.layout.root, (id) => panes[id] !== undefined)!;
    const activePaneId = panes[workspace.activePaneId] !== undefined ? workspace.activePaneId : layoutPaneIds(root)[0]!;
    const focusedTabId =
        workspace.focusedTabId !== null && tabs[workspace.focusedTabId] !== undefined ? workspace.focusedTabId : panes[activePaneId]!.activeTabId;
    return { tabsById: tabs, panesById: panes, layout: { root }, activePaneId, focusedTabId };
}

function paneOf(workspace: Workspace, tabId: string): WorkspacePane | undefined {
    return Object.values(workspace.panesById).find((pane) => pane.tabIds.includes(tabId));
}

function touch(pane: WorkspacePane, tabId: string): WorkspacePane {
    return { ...pane, activeTabId: tabId, history: [...pane.history.filter((id) => id !== tabId), tabId] };
}

/** Opens a tab (or activates it where it already is). A preview tab replaces the pane's earlier
 * preview tab. */
export function openTab(workspace: Workspace, tab: WorkspaceTab, now: number, paneId: string = workspace.activePaneId): Workspace {
    const existing = paneOf(workspace, tab.id);
    if (existing !== undefined) return activateTab(workspace, tab.id, now);
    const target = workspace.panesById[paneId] ?? workspace.panesById[workspace.activePaneId]!;
    let tabIds = [...target.tabIds];
    const tabs = { ...workspace.tabsById };
    if (tab.preview) {
        const oldPreview = tabIds.find((id) => tabs[id]?.preview);
        if (oldPreview !== undefined) {
            tabIds = tabIds.map((id) => (id === oldPreview ? tab.id : id));
            delete tabs[oldPreview];
        }
    }
    if (!tabIds.includes(tab.id)) tabIds.push(tab.id);
    tabs[tab.id] = { ...tab, lastActivatedAt: now };
    const pane = touch({ ...target, tabIds }, tab.id);
    return normalizeWorkspace({
        ...workspace,
        tabsById: tabs,
        panesById: { ...workspace.panesById, [pane.id]: pane },
        activePaneId: pane.id,
        focusedTabId: tab.id,
    });
}

export function activateTab(workspace: Workspace, tabId: string, now: number): Workspace {
    const pane = paneOf(workspace, tabId);
    if (pane === undefined) return workspace;
    return normalizeWorkspace({
        ...workspace,
        tabsById: { ...workspace.tabsById, [tabId]: { ...workspace.tabsById[tabId]!, lastActivatedAt: now } },
        panesById: { ...workspace.panesById, [pane.id]: touch(pane, tabId) },
        activePaneId: pane.id,
        focusedTabId: tabId,
    });
}

/** Makes a preview tab permanent (editing it does the same). */
export function promoteTab(workspace: Workspace, tabId: string): Workspace {
    const tab = workspace.tabsById[tabId];
    if (tab === undefined || !tab.preview) return workspace;
    return { ...workspace, tabsById: { ...workspace.tabsById, [tabId]: { ...tab, preview: false } } };
}

export function closeTabs(workspace: Workspace, tabIds: Iterable<string>): Workspace {
    const closing = new Set(tabIds);
    const panes: Record<string, WorkspacePane> = {};
    for (const pane of Object.values(workspace.panesById)) {
        const kept = pane.tabIds.filter((id) => !closing.has(id));
        panes[pane.id] = { ...pane, tabIds: kept, activeTabId: pane.activeTabId !== null && closing.has(pane.activeTabId) ? null : pane.activeTabId };
    }
    const tabs = { ...workspace.tabsById };
    for (const id of closing) delete tabs[id];
    return normalizeWorkspace({ ...workspace, tabsById: tabs, panesById: panes });
}

export function closeTab(workspace: Workspace, tabId: string): Workspace {
    return closeTabs(workspace, [tabId]);
}

export function closeOtherTabs(workspace: Workspace, tabId: string): Workspace {
    const pane = paneOf(workspace, tabId);
    if (pane === undefined) return workspace;
    return closeTabs(workspace, pane.tabIds.filter((id) => id !== tabId));
}

export function closeAllTabs(workspace: Workspace, paneId: string): Workspace {
    const pane = workspace.panesById[paneId];
    return pane === undefined ? workspace : closeTabs(workspace, pane.tabIds);
}

/** Moves a tab into `targetPaneId` before `beforeTabId` (at the end when null). */
export function moveTab(workspace: Workspace, tabId: string, targetPaneId: string, beforeTabId: string | null, now: number): Workspace {
    const source = paneOf(workspace, tabId);
    const target = workspace.panesById[targetPaneId];
    if (source === undefined || target === undefined || beforeTabId === tabId) return workspace;
    const panes = { ...workspace.panesById };
    panes[source.id] = { ...source, tabIds: source.tabIds.filter((id) => id !== tabId), activeTabId: source.activeTabId === tabId ? null : source.activeTabId };
    const base = panes[targetPaneId]!;
    const tabIds = base.tabIds.filter((id) => id !== tabId);
    const index = beforeTabId === null ? -1 : tabIds.indexOf(beforeTabId);
    tabIds.splice(index < 0 ? tabIds.length : index, 0, tabId);
    panes[targetPaneId] = touch({ ...base, tabIds }, tabId);
    const moved = normalizeWorkspace({ ...workspace, panesById: panes, activePaneId: targetPaneId, focusedTabId: tabId });
    return activateTab(moved, tabId, now);
}

function replaceLeaf(node: LayoutNode, paneId: string, replacement: LayoutNode): LayoutNode {
    if (node.type === "pane") return node.paneId === paneId ? replacement : node;
    return { ...node, first: replaceLeaf(node.first, paneId, replacement), second: replaceLeaf(node.second, paneId, replacement) };
}

/** Splits the pane holding `tabId` and moves the tab into the new pane (right of it for
 * "horizontal", below for "vertical"). A pane with a single tab cannot give it away; the caller
 * opens a new terminal in a new pane instead (`splitPaneWithTab`). */
export function splitTab(workspace: Workspace, tabId: string, direction: SplitDirection, newId: string, now: number): Workspace {
    const source = paneOf(workspace, tabId);
    if (source === undefined || source.tabIds.length < 2 || workspace.panesById[newId] !== undefined) return workspace;
    const withPane = addSplitPane(workspace, source.id, direction, newId);
    return moveTab(withPane, tabId, newId, null, now);
}

/** Splits `paneId` and opens `tab` in the new pane. */
export function splitPaneWithTab(workspace: Workspace, paneId: string, tab: WorkspaceTab, direction: SplitDirection, newId: string, now: number): Workspace {
    if (workspace.panesById[paneId] === undefined || workspace.panesById[newId] !== undefined) return workspace;
    const withPane = addSplitPane(workspace, paneId, direction, newId);
    const opened = openTab(withPane, tab, now, newId);
    return opened;
}

// The new pane is empty until a tab arrives, so the result is not normalised here.
function addSplitPane(workspace: Workspace, paneId: string, direction: SplitDirection, newId: string): Workspace {
    const split: LayoutNode = { type: "split", direction, ratio: 0.5, first: { type: "pane", paneId }, second: { type: "pane", paneId: newId } };
    return {
        ...workspace,
        panesById: { ...workspace.panesById, [newId]: { id: newId, tabIds: [], activeTabId: null, history: [] } },
        layout: { root: replaceLeaf(workspace.layout.root, paneId, split) },
    };
}

/** Sets the ratio of the split found by following `path` ("first"/"second") from the root. */
export function setSplitRatio(workspace: Workspace, path: Array<"first" | "second">, ratio: number): Workspace {
    const clamped = Math.min(1, Math.max(0, ratio));
    const update = (node: LayoutNode, depth: number): LayoutNode => {
        if (node.type !== "split") return node;
        if (depth === path.length) return { ...node, ratio: clamped };
        const side = path[depth]!;
        return { ...node, [side]: update(node[side], depth + 1) };
    };
    return { ...workspace, layout: { root: update(workspace.layout.root, 0) } };
}

/** The divider's new ratio for a key, or null when the key does not move it. */
export function dividerKeyRatio(ratio: number, key: string, shift: boolean): number | null {
    const step = shift ? 0.08 : 0.02;
    let next: number;
    switch (key) {
        case "ArrowLeft":
        case "ArrowUp":
            next = ratio - step;
            break;
        case "ArrowRight":
        case "ArrowDown":
            next = ratio + step;
            break;
        case "Home":
            next = 0.2;
            break;
        case "End":
            next = 0.8;
            break;
        case "Enter":
        case " ":
            next = 0.5;
            break;
        default:
            return null;
    }
    return Math.round(Math.min(1, Math.max(0, next)) * 1000) / 1000;
}

/** The window title for a project name (null in launcher mode). */
export function windowTitle(projectName: string | null): string {
    return projectName === null ? "Mivora" : `Mivora | ${projectName}`;
}

/** The project name a path gives when the context names none: its last segment. */
export function projectNameFromPath(path: string): string {
    const parts = normalizeTabPath(path).split("/").filter((part) => part.length > 0);
    return parts.at(-1) ?? path;
}
