// Reading a workspace from an untrusted value (browser storage, a recovery payload). Tabs, panes
// and the layout are checked one by one; what is broken is dropped, and a layout that does not
// describe the kept panes is replaced by the single pane "main" holding every kept tab.
import { finiteOr, isRecord, stringList } from "../core/values";
import {
    emptyWorkspace,
    layoutPaneIds,
    MAIN_PANE_ID,
    normalizeWorkspace,
    type LayoutNode,
    type TabKind,
    type Workspace,
    type WorkspacePane,
    type WorkspaceTab,
} from "./workspace";

export const MAX_LAYOUT_DEPTH = 12;

const TAB_KINDS: readonly TabKind[] = ["session", "file", "diff", "settings", "scheduled-tasks", "skill-market"];

/** A tab record in its full form, or null when it is not one. */
export function parseTab(id: string, value: unknown): WorkspaceTab | null {
    if (!isRecord(value) || value.id !== id || id === "") return null;
    if (typeof value.kind !== "string" || !(TAB_KINDS as readonly string[]).includes(value.kind)) return null;
    const tab: WorkspaceTab = {
        id,
        kind: value.kind as TabKind,
        resourceId: typeof value.resourceId === "string" ? value.resourceId : id,
        title: typeof value.title === "string" ? value.title : id,
        closable: typeof value.closable === "boolean" ? value.closable : true,
        pinned: value.pinned === true,
        dirty: value.dirty === true,
        preview: value.preview === true,
        createdAt: finiteOr(value.createdAt, 0),
        lastActivatedAt: finiteOr(value.lastActivatedAt, 0),
    };
    if (typeof value.markdownViewMode === "string") tab.markdownViewMode = value.markdownViewMode;
    return tab;
}

/** A layout tree, or null when it is malformed, nests splits deeper than `maxDepth` or has a ratio
 * outside 0 to 1. */
export function parseLayout(value: unknown, maxDepth = MAX_LAYOUT_DEPTH, depth = 0): LayoutNode | null {
    if (!isRecord(value)) return null;
    if (value.type === "pane") return typeof value.paneId === "string" && value.paneId !== "" ? { type: "pane", paneId: value.paneId } : null;
    if (value.type !== "split" || depth >= maxDepth) return null;
    if (value.direction !== "horizontal" && value.direction !== "vertical") return null;
    if (typeof value.ratio !== "number" || !Number.isFinite(value.ratio) || value.ratio < 0 || value.ratio > 1) return null;
    const first = parseLayout(value.first, maxDepth, depth + 1);
    const second = parseLayout(value.second, maxDepth, depth + 1);
    if (first === null || second === null) return null;
    return { type: "split", direction: value.direction, ratio: value.ratio, first, second };
}

export interface WorkspaceLimits {
    maxTabs?: number;
    maxPanes?: number;
    /** Decides on each well-formed tab: the tab to keep (possibly changed) or null to drop it. */
    acceptTab?: (tab: WorkspaceTab) => WorkspaceTab | null;
}

export interface ParsedWorkspace {
    workspace: Workspace;
    /** The stored layout did not describe the kept panes and was replaced. */
    layoutReplaced: boolean;
}

/** Reads a workspace, or null when the value is not a workspace at all. */
export function parseWorkspace(value: unknown, limits: WorkspaceLimits = {}): ParsedWorkspace | null {
    if (!isRecord(value) || !isRecord(value.tabsById) || !isRecord(value.panesById)) return null;
    const maxTabs = limits.maxTabs ?? Number.POSITIVE_INFINITY;
    const maxPanes = limits.maxPanes ?? Number.POSITIVE_INFINITY;

    const tabs: Record<string, WorkspaceTab> = {};
    let tabCount = 0;
    for (const [id, raw] of Object.entries(value.tabsById)) {
        if (tabCount >= maxTabs) break;
        const parsed = parseTab(id, raw);
        const accepted = parsed === null ? null : limits.acceptTab ? limits.acceptTab(parsed) : parsed;
        if (accepted === null) continue;
        tabs[id] = accepted;
        tabCount += 1;
    }

    // Panes in stored order, each tab held once; panes left without tabs are not kept.
    const panes: Record<string, WorkspacePane> = {};
    const held = new Set<string>();
    const allKeptTabs: string[] = [];
    let paneCount = 0;
    for (const [id, raw] of Object.entries(value.panesById)) {
        if (paneCount >= maxPanes) break;
        if (!isRecord(raw) || raw.id !== id || id === "") continue;
        const tabIds = stringList(raw.tabIds).filter((tabId) => tabs[tabId] !== undefined && !held.has(tabId));
        for (const tabId of tabIds) held.add(tabId);
        allKeptTabs.push(...tabIds);
        if (tabIds.length === 0) continue;
        const history = stringList(raw.history).filter((tabId) => tabIds.includes(tabId));
        const activeTabId = typeof raw.activeTabId === "string" && tabIds.includes(raw.activeTabId) ? raw.activeTabId : null;
        panes[id] = { id, tabIds, activeTabId, history };
        paneCount += 1;
    }
    for (const id of Object.keys(tabs)) if (!held.has(id)) delete tabs[id];
    if (allKeptTabs.length === 0) return { workspace: emptyWorkspace(), layoutReplaced: false };

    const root = isRecord(value.layout) ? parseLayout(value.layout.root) : null;
    const leaves = root === null ? [] : layoutPaneIds(root);
    const kept = Object.keys(panes);
    const covers = root !== null && leaves.length === kept.length && new Set(leaves).size === leaves.length && leaves.every((id) => panes[id] !== undefined);
    const focusedTabId = typeof value.focusedTabId === "string" && tabs[value.focusedTabId] !== undefined ? value.focusedTabId : null;

    if (!covers) {
        const activeTabId = focusedTabId ?? allKeptTabs[0]!;
        const main: WorkspacePane = { id: MAIN_PANE_ID, tabIds: allKeptTabs, activeTabId, history: [activeTabId] };
        const workspace = normalizeWorkspace({
            tabsById: tabs,
            panesById: { [MAIN_PANE_ID]: main },
            layout: { root: { type: "pane", paneId: MAIN_PANE_ID } },
            activePaneId: MAIN_PANE_ID,
            focusedTabId,
        });
        return { workspace, layoutReplaced: true };
    }
    const activePaneId = typeof value.activePaneId === "string" && panes[value.activePaneId] !== undefined ? value.activePaneId : kept[0]!;
    const workspace = normalizeWorkspace({ tabsById: tabs, panesById: panes, layout: { root: root! }, activePaneId, focusedTabId });
    return { workspace, layoutReplaced: false };
}

/** A workspace held in browser storage, repaired; null when the value is not one. */
export function parseStoredWorkspace(value: unknown): Workspace | null {
    return parseWorkspace(value)?.workspace ?? null;
}
