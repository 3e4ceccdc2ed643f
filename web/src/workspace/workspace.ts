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
 * the settings tab, else its last tab. */
function nextActiveTab(tabIds: string[], history: string[]): string | null {
    const recent = [...history].reverse().filter((id) => tabIds.includes(id));
    const candidates = [...recent, ...[...tabIds].reverse()];
    return candidates.find((id) => id !== SETTINGS_TAB_ID) ?? candidates[0] ?? null;
}

/** Restores the invariants: panes hold only existing tabs, once each; tabs no pane holds are gone;
 * empty panes are removed from the tree (a split left with one child becomes that child); with no
 * tabs at all the workspace is the single empty pane "main"; active pane, active tabs, histories
 * and the focused tab name things that exist; a pane choosing a new active tab takes the settings
 * tab only when it has no other. */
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
        // A pane that must choose its tab prefers any other over the settings tab; a settings tab
        // the user opened or activated stays shown.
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

/** The pane holding a tab (the first in layout order when several do). */
export function paneOf(workspace: Workspace, tabId: string): WorkspacePane | undefined {
    for (const id of layoutPaneIds(workspace.layout.root)) {
        const pane = workspace.panesById[id];
        if (pane?.tabIds.includes(tabId)) return pane;
    }
    return undefined;
}

/** Whether any pane has a tab. */
export function hasAnyTab(workspace: Workspace): boolean {
    return Object.values(workspace.panesById).some((pane) => pane.tabIds.length > 0);
}

function touch(pane: WorkspacePane, tabId: string): WorkspacePane {
    return { ...pane, activeTabId: tabId, history: [...pane.history.filter((id) => id !== tabId), tabId] };
}

export interface OpenOptions {
    /** The pane to open into (the active pane by default). */
    paneId?: string;
    /** For a preview open: the kinds of the pane's other preview tab that the new one replaces. */
    replacesPreviewOf?: readonly TabKind[];
}

/** Opens a tab (or activates it where it already is). A preview tab replaces the pane's other
 * preview tab of the kinds given (file tabs by default); an open tab stays preview only when both it
 * and this open are preview. */
export function openTab(workspace: Workspace, tab: WorkspaceTab, now: number, paneId: string | OpenOptions = {}): Workspace {
    const options: OpenOptions = typeof paneId === "string" ? { paneId } : paneId;
    const existing = paneOf(workspace, tab.id);
    if (existing !== undefined) {
        const current = workspace.tabsById[tab.id]!;
        const keepPreview = current.preview && tab.preview;
        const updated = keepPreview === current.preview ? workspace : { ...workspace, tabsById: { ...workspace.tabsById, [tab.id]: { ...current, preview: keepPreview } } };
        return activateTab(updated, tab.id, now, existing.id);
    }
    const target = workspace.panesById[options.paneId ?? workspace.activePaneId] ?? workspace.panesById[workspace.activePaneId]!;
    let tabIds = [...target.tabIds];
    const tabs = { ...workspace.tabsById };
    if (tab.preview) {
        const kinds = options.replacesPreviewOf ?? ["file"];
        const replaced = tabIds.filter((id) => tabs[id]?.preview && kinds.includes(tabs[id]!.kind));
        if (replaced.length > 0) {
            tabIds = tabIds.flatMap((id) => (id === replaced[0] ? [tab.id] : replaced.includes(id) ? [] : [id]));
            // A tab another pane still holds stays.
            const elsewhere = new Set(Object.values(workspace.panesById).filter((pane) => pane.id !== target.id).flatMap((pane) => pane.tabIds));
            for (const id of replaced) if (!elsewhere.has(id)) delete tabs[id];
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

/** Activates a tab in a pane (the pane that holds it by default); `null` clears the pane's active
 * tab. */
export function activateTab(workspace: Workspace, tabId: string | null, now: number, paneId?: string): Workspace {
    if (tabId === null) {
        const pane = paneId === undefined ? undefined : workspace.panesById[paneId];
        if (pane === undefined) return workspace;
        return { ...workspace, panesById: { ...workspace.panesById, [pane.id]: { ...pane, activeTabId: null } } };
    }
    const named = paneId === undefined ? undefined : workspace.panesById[paneId];
    const pane = named?.tabIds.includes(tabId) ? named : paneOf(workspace, tabId);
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

/** Changes fields of an open tab (title, dirty flag, Markdown mode). */
export function updateTab(workspace: Workspace, tabId: string, patch: Partial<Omit<WorkspaceTab, "id">>): Workspace {
    const tab = workspace.tabsById[tabId];
    if (tab === undefined) return workspace;
    const dirtyPromotes = patch.dirty === true ? { preview: false } : {};
    return { ...workspace, tabsById: { ...workspace.tabsById, [tabId]: { ...tab, ...patch, ...dirtyPromotes } } };
}

/** Removes tabs from one pane (or from every pane when `paneId` is omitted). A pane whose active
 * tab left shows the most recent remaining tab of its history, else its last tab; a tab no pane
 * holds any more is deleted; empty panes are pruned. */
export function closeTabs(workspace: Workspace, tabIds: Iterable<string>, paneId?: string): Workspace {
    const closing = new Set(tabIds);
    const panes: Record<string, WorkspacePane> = {};
    for (const pane of Object.values(workspace.panesById)) {
        if (paneId !== undefined && pane.id !== paneId) {
            panes[pane.id] = pane;
            continue;
        }
        const kept = pane.tabIds.filter((id) => !closing.has(id));
        const activeTabId = pane.activeTabId !== null && closing.has(pane.activeTabId) ? null : pane.activeTabId;
        panes[pane.id] = { ...pane, tabIds: kept, activeTabId, history: pane.history.filter((id) => !closing.has(id)) };
    }
    const held = new Set(Object.values(panes).flatMap((pane) => pane.tabIds));
    const tabs = { ...workspace.tabsById };
    for (const id of closing) if (!held.has(id)) delete tabs[id];
    const focusedTabId = workspace.focusedTabId !== null && closing.has(workspace.focusedTabId) ? null : workspace.focusedTabId;
    return normalizeWorkspace({ ...workspace, tabsById: tabs, panesById: panes, focusedTabId });
}

export function closeTab(workspace: Workspace, tabId: string, paneId?: string): Workspace {
    return closeTabs(workspace, [tabId], paneId);
}

/** How many panes hold a tab. */
export function paneCountHolding(workspace: Workspace, tabId: string): number {
    return Object.values(workspace.panesById).filter((pane) => pane.tabIds.includes(tabId)).length;
}

export function closeOtherTabs(workspace: Workspace, tabId: string): Workspace {
    const pane = paneOf(workspace, tabId);
    if (pane === undefined) return workspace;
    return closeTabs(workspace, pane.tabIds.filter((id) => id !== tabId), pane.id);
}

export function closeAllTabs(workspace: Workspace, paneId: string): Workspace {
    const pane = workspace.panesById[paneId];
    return pane === undefined ? workspace : closeTabs(workspace, pane.tabIds, paneId);
}

export type DropSide = "before" | "after";

/** Moves a tab within its pane, before or after another tab of that pane. */
export function reorderTab(workspace: Workspace, tabId: string, targetTabId: string, side: DropSide): Workspace {
    if (tabId === targetTabId) return workspace;
    const pane = paneOf(workspace, tabId);
    if (pane === undefined || !pane.tabIds.includes(targetTabId)) return workspace;
    const tabIds = pane.tabIds.filter((id) => id !== tabId);
    const index = tabIds.indexOf(targetTabId) + (side === "after" ? 1 : 0);
    tabIds.splice(index, 0, tabId);
    return { ...workspace, panesById: { ...workspace.panesById, [pane.id]: { ...pane, tabIds } } };
}

/** Moves a tab from one pane into another, next to `neighbourTabId` (at the end when null), and
 * activates it there; the source pane picks its next tab and is pruned when empty. */
export function moveTab(
    workspace: Workspace,
    tabId: string,
    fromPaneId: string,
    toPaneId: string,
    neighbourTabId: string | null,
    side: DropSide,
    now: number,
): Workspace {
    const source = workspace.panesById[fromPaneId];
    const target = workspace.panesById[toPaneId];
    if (source === undefined || target === undefined || !source.tabIds.includes(tabId)) return workspace;
    if (fromPaneId === toPaneId) return neighbourTabId === null ? workspace : reorderTab(workspace, tabId, neighbourTabId, side);
    const panes = { ...workspace.panesById };
    panes[source.id] = {
        ...source,
        tabIds: source.tabIds.filter((id) => id !== tabId),
        activeTabId: source.activeTabId === tabId ? null : source.activeTabId,
        history: source.history.filter((id) => id !== tabId),
    };
    const tabIds = target.tabIds.filter((id) => id !== tabId);
    const at = neighbourTabId === null ? -1 : tabIds.indexOf(neighbourTabId);
    tabIds.splice(at < 0 ? tabIds.length : at + (side === "after" ? 1 : 0), 0, tabId);
    panes[toPaneId] = touch({ ...target, tabIds }, tabId);
    const moved = normalizeWorkspace({ ...workspace, panesById: panes, activePaneId: toPaneId, focusedTabId: tabId });
    return activateTab(moved, tabId, now, toPaneId);
}

function replaceLeaf(node: LayoutNode, paneId: string, replacement: LayoutNode): LayoutNode {
    if (node.type === "pane") return node.paneId === paneId ? replacement : node;
    return { ...node, first: replaceLeaf(node.first, paneId, replacement), second: replaceLeaf(node.second, paneId, replacement) };
}

export type SplitSide = "left" | "right" | "up" | "down";

export function splitDirectionOf(side: SplitSide): SplitDirection {
    return side === "left" || side === "right" ? "horizontal" : "vertical";
}

/** Splits the pane and moves the tab into the new pane (the new pane first for left and up). Only a
 * pane with more than one tab can give one away; the caller opens a new terminal in a new pane
 * instead (`splitPaneWithTab`). */
export function splitTab(workspace: Workspace, tabId: string, side: SplitSide, paneId: string, newId: string, now: number): Workspace {
    const source = workspace.panesById[paneId];
    if (source === undefined || !source.tabIds.includes(tabId) || source.tabIds.length < 2 || workspace.panesById[newId] !== undefined) return workspace;
    const withPane = addSplitPane(workspace, source.id, side, newId);
    return moveTab(withPane, tabId, source.id, newId, null, "after", now);
}

/** Splits `paneId` and opens `tab` in the new pane. */
export function splitPaneWithTab(workspace: Workspace, paneId: string, tab: WorkspaceTab, side: SplitSide, newId: string, now: number): Workspace {
    if (workspace.panesById[paneId] === undefined || workspace.panesById[newId] !== undefined) return workspace;
    const withPane = addSplitPane(workspace, paneId, side, newId);
    return openTab(withPane, tab, now, newId);
}

// The new pane is empty until a tab arrives, so the result is not normalised here.
function addSplitPane(workspace: Workspace, paneId: string, side: SplitSide, newId: string): Workspace {
    const old: LayoutNode = { type: "pane", paneId };
    const added: LayoutNode = { type: "pane", paneId: newId };
    const newFirst = side === "left" || side === "up";
    const split: LayoutNode = {
        type: "split",
        direction: splitDirectionOf(side),
        ratio: 0.5,
        first: newFirst ? added : old,
        second: newFirst ? old : added,
    };
    return {
        ...workspace,
        panesById: { ...workspace.panesById, [newId]: { id: newId, tabIds: [], activeTabId: null, history: [] } },
        layout: { root: replaceLeaf(workspace.layout.root, paneId, split) },
    };
}

export const MIN_SPLIT_RATIO = 0.2;
export const MAX_SPLIT_RATIO = 0.8;

export function clampRatio(ratio: number): number {
    if (!Number.isFinite(ratio)) return 0.5;
    return Math.min(MAX_SPLIT_RATIO, Math.max(MIN_SPLIT_RATIO, ratio));
}

/** Sets the ratio of the split found by following `path` (child indexes: 0 first, 1 second) from
 * the root, clamped to 0.2 to 0.8. A path that does not name a split changes nothing. */
export function setSplitRatio(workspace: Workspace, path: readonly number[], ratio: number): Workspace {
    const clamped = clampRatio(ratio);
    let found = false;
    const update = (node: LayoutNode, depth: number): LayoutNode => {
        if (node.type !== "split") return node;
        if (depth === path.length) {
            found = true;
            return node.ratio === clamped ? node : { ...node, ratio: clamped };
        }
        const side = path[depth] === 0 ? "first" : path[depth] === 1 ? "second" : null;
        if (side === null) return node;
        const child = update(node[side], depth + 1);
        return child === node[side] ? node : { ...node, [side]: child };
    };
    const root = update(workspace.layout.root, 0);
    return found && root !== workspace.layout.root ? { ...workspace, layout: { root } } : workspace;
}

/** The ratio while dragging a divider: when the container is wider than 640 px each side keeps at
 * least 320 px. */
export function dragRatio(ratio: number, containerSize: number): number {
    const MIN_SIDE = 320;
    if (containerSize > 2 * MIN_SIDE) {
        const min = MIN_SIDE / containerSize;
        return Math.min(1 - min, Math.max(min, ratio));
    }
    return Math.min(1, Math.max(0, ratio));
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

// Tabs made from their resources.

/** A tab as it opens: closable, not pinned, nothing unsaved, activated `now`. */
function newTab(id: string, kind: TabKind, resourceId: string, title: string, preview: boolean, now: number): WorkspaceTab {
    return { id, kind, resourceId, title, closable: true, pinned: false, dirty: false, preview, createdAt: now, lastActivatedAt: now };
}

export function sessionTab(session: { id: string; name?: string }, now: number): WorkspaceTab {
    return newTab(session.id, "session", session.id, session.name ?? session.id, false, now);
}

const SINGLE_TABS: Record<string, { kind: TabKind; title: string }> = {
    [SETTINGS_TAB_ID]: { kind: "settings", title: "settings" },
    [SCHEDULED_TASKS_TAB_ID]: { kind: "scheduled-tasks", title: "scheduledTasks" },
    [SKILL_MARKETPLACE_TAB_ID]: { kind: "skill-market", title: "skillMarket" },
};

/** A single-instance tab ("__settings__", "__scheduled_tasks__", "__skill_marketplace__"). */
export function singleInstanceTab(id: typeof SETTINGS_TAB_ID | typeof SCHEDULED_TASKS_TAB_ID | typeof SKILL_MARKETPLACE_TAB_ID, title: string, now: number): WorkspaceTab {
    const known = SINGLE_TABS[id]!;
    return newTab(id, known.kind, id, title, false, now);
}

export function fileName(path: string): string {
    return normalizeTabPath(path).split("/").filter((part) => part !== "").pop() ?? path;
}

export function fileTab(path: string, preview: boolean, now: number): WorkspaceTab {
    const tab = newTab(fileTabId(path), "file", path, fileName(path), preview, now);
    if (path.toLowerCase().endsWith(".md")) tab.markdownViewMode = "preview";
    return tab;
}

/** The text after a diff tab's file name: "索引" (staged), "工作树" (work tree), or the revision's
 * label or its first 7 characters. */
export function diffTitle(path: string, source: DiffSource, revisionLabel?: string): string {
    const suffix = source.kind === "staged" ? "索引" : source.kind === "worktree" ? "工作树" : (revisionLabel ?? source.revision.slice(0, 7));
    return `${fileName(path)} (${suffix})`;
}

export function diffTab(path: string, source: DiffSource, preview: boolean, now: number, revisionLabel?: string): WorkspaceTab {
    const id = diffTabId(source, path);
    return newTab(id, "diff", id, diffTitle(path, source, revisionLabel), preview, now);
}

/** Opens a file: preview by default, replacing the pane's other preview file tab. */
export function openFileTab(workspace: Workspace, path: string, now: number, preview = true): Workspace {
    return openTab(workspace, fileTab(path, preview, now), now, { replacesPreviewOf: ["file"] });
}

/** Opens a diff: permanent unless asked; a preview diff replaces the pane's other preview file or
 * diff tab. */
export function openDiffTab(workspace: Workspace, path: string, source: DiffSource, now: number, preview = false, revisionLabel?: string): Workspace {
    return openTab(workspace, diffTab(path, source, preview, now, revisionLabel), now, { replacesPreviewOf: ["file", "diff"] });
}

/** Keeps only the session tabs of a workspace, with the panes pointing at them. */
export function sessionTabsOnly(workspace: Workspace): Workspace {
    const closing = Object.values(workspace.tabsById).filter((tab) => tab.kind !== "session").map((tab) => tab.id);
    if (closing.length === 0) return workspace;
    const tabsById = Object.fromEntries(Object.entries(workspace.tabsById).filter(([, tab]) => tab.kind === "session"));
    const keep = (id: string | null) => id !== null && id in tabsById;
    const panesById = Object.fromEntries(
        Object.entries(workspace.panesById).map(([id, pane]) => {
            const tabIds = pane.tabIds.filter(keep);
            const history = pane.history.filter(keep);
            return [id, { ...pane, tabIds, history, activeTabId: keep(pane.activeTabId) ? pane.activeTabId : (history.at(-1) ?? tabIds.at(-1) ?? null) }];
        }),
    );
    const normalized = normalizeWorkspace({ ...workspace, tabsById, panesById, focusedTabId: keep(workspace.focusedTabId) ? workspace.focusedTabId : null });
    return { ...normalized, focusedTabId: keep(workspace.focusedTabId) ? workspace.focusedTabId : null };
}

/** The record a file tab's document starts from. */
export interface FileDocument {
    path: string;
    name: string;
    kind: ReturnType<typeof fileKind>;
    readOnly: boolean;
    sizeBytes: number | null;
    largeFile: boolean;
    modifiedAtMs: number | null;
}

export function newFileDocument(path: string): FileDocument {
    return { path, name: fileName(path), kind: fileKind(path), readOnly: false, sizeBytes: null, largeFile: false, modifiedAtMs: null };
}

/** The window title for a project name (null in launcher mode). */
export function windowTitle(projectName: string | null): string {
    return projectName === null ? "Mivora" : `Mivora | ${projectName}`;
}

/** The project name a path gives when the context names none: its last segment. */
export function projectNameFromPath(path: string): string {
    return fileName(path);
}
