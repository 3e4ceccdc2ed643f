import { describe, expect, it } from "vitest";
import {
    activateTab,
    closeOtherTabs,
    closeTab,
    diffTabId,
    dividerKeyRatio,
    emptyWorkspace,
    fileKind,
    fileTabId,
    layoutPaneIds,
    moveTab,
    newPaneId,
    normalizeWorkspace,
    openTab,
    projectNameFromPath,
    SETTINGS_TAB_ID,
    splitPaneWithTab,
    splitTab,
    windowTitle,
    type LayoutNode,
    type Workspace,
    type WorkspaceTab,
} from "./workspace";

const tab = (id: string, extra: Partial<WorkspaceTab> = {}): WorkspaceTab => ({
    id,
    kind: "session",
    resourceId: id,
    title: id,
    closable: true,
    pinned: false,
    dirty: false,
    preview: false,
    createdAt: 0,
    lastActivatedAt: 0,
    ...extra,
});

function withTabs(...ids: string[]): Workspace {
    return ids.reduce((ws, id, i) => openTab(ws, tab(id), i + 1), emptyWorkspace());
}

/** Every invariant the workspace promises, checked together. */
function expectInvariants(ws: Workspace) {
    const leaves = layoutPaneIds(ws.layout.root);
    expect(new Set(leaves)).toEqual(new Set(Object.keys(ws.panesById)));
    const held = Object.values(ws.panesById).flatMap((pane) => pane.tabIds);
    expect(new Set(held).size).toBe(held.length);
    expect(new Set(held)).toEqual(new Set(Object.keys(ws.tabsById)));
    expect(ws.panesById[ws.activePaneId]).toBeDefined();
    if (held.length === 0) expect(ws).toEqual(emptyWorkspace());
    else for (const pane of Object.values(ws.panesById)) {
        expect(pane.tabIds.length).toBeGreaterThan(0);
        expect(pane.tabIds).toContain(pane.activeTabId);
    }
    const splits = (node: LayoutNode): void => {
        if (node.type === "split") {
            splits(node.first);
            splits(node.second);
        }
    };
    splits(ws.layout.root);
}

describe("tab ids and kinds", () => {
    it.each([
        ["C:\\work\\\\a.ts", "file:C:/work/a.ts"],
        ["/home//me///b.md", "file:/home/me/b.md"],
    ])("file tab id of %s", (path, id) => expect(fileTabId(path)).toBe(id));

    it.each([
        [{ kind: "staged" } as const, "git-diff:staged:src/a.ts"],
        [{ kind: "worktree" } as const, "git-diff:worktree:src/a.ts"],
        [{ kind: "commit", revision: "abc1234" } as const, "git-diff:commit:abc1234:src/a.ts"],
    ])("diff tab id %j", (source, id) => expect(diffTabId(source, "src/a.ts")).toBe(id));

    it.each([
        ["a/B.PDF", "pdf"],
        ["x.SVG", "image"],
        ["main.cpp", "text"],
        [".env", "text"],
        ["Makefile", "binary"],
        ["archive.tar.gz", "binary"],
    ])("%s is %s", (path, kind) => expect(fileKind(path)).toBe(kind));

    it("makes pane ids of milliseconds and six base-36 characters", () => {
        expect(newPaneId(1700, () => 0.999)).toBe("pane-1700-zzzzzz");
        expect(newPaneId()).toMatch(/^pane-\d+-[0-9a-z]{6}$/);
    });

    it.each([
        [null, "Mivora"],
        ["demo", "Mivora | demo"],
    ])("window title for %j", (name, title) => expect(windowTitle(name)).toBe(title));

    it("names a project after its last path segment", () => {
        expect(projectNameFromPath("/home/me/proj/")).toBe("proj");
    });
});

describe("workspace changes", () => {
    it("opens tabs in the active pane and activates an open tab instead of adding it twice", () => {
        let ws = withTabs("a", "b");
        ws = openTab(ws, tab("a"), 10);
        expect(ws.panesById.main!.tabIds).toEqual(["a", "b"]);
        expect(ws.panesById.main!.activeTabId).toBe("a");
        expect(ws.panesById.main!.history).toEqual(["b", "a"]);
        expect(ws.tabsById.a!.lastActivatedAt).toBe(10);
        expectInvariants(ws);
    });

    it("replaces the pane's preview tab with the next preview", () => {
        let ws = withTabs("a");
        ws = openTab(ws, tab("file:x", { kind: "file", preview: true }), 2);
        ws = openTab(ws, tab("file:y", { kind: "file", preview: true }), 3);
        expect(ws.panesById.main!.tabIds).toEqual(["a", "file:y"]);
        expect(ws.tabsById["file:x"]).toBeUndefined();
        expectInvariants(ws);
    });

    it("closing the active tab falls back to the most recent one, avoiding the settings tab", () => {
        let ws = withTabs("a", SETTINGS_TAB_ID, "b", "c");
        ws = activateTab(ws, "a", 5);
        ws = activateTab(ws, SETTINGS_TAB_ID, 6);
        ws = activateTab(ws, "c", 7);
        ws = closeTab(ws, "c");
        expect(ws.panesById.main!.activeTabId).toBe("a");
        expectInvariants(ws);
    });

    it("returns to the single empty pane when the last tab closes", () => {
        const ws = splitTab(withTabs("a", "b"), "b", "horizontal", "pane-2", 5);
        expect(closeTab(closeTab(ws, "a"), "b")).toEqual(emptyWorkspace());
    });

    it("splits a tab into a new pane and prunes the split when that pane empties", () => {
        let ws = splitTab(withTabs("a", "b", "c"), "c", "vertical", "pane-2", 9);
        expect(ws.layout.root).toEqual({
            type: "split",
            direction: "vertical",
            ratio: 0.5,
            first: { type: "pane", paneId: "main" },
            second: { type: "pane", paneId: "pane-2" },
        });
        expect(ws.activePaneId).toBe("pane-2");
        expect(ws.panesById["pane-2"]!.tabIds).toEqual(["c"]);
        expectInvariants(ws);
        ws = moveTab(ws, "c", "main", "a", 10);
        expect(ws.layout.root).toEqual({ type: "pane", paneId: "main" });
        expect(ws.panesById.main!.tabIds).toEqual(["c", "a", "b"]);
        expect(ws.activePaneId).toBe("main");
        expectInvariants(ws);
    });

    it("does not split a pane's only tab; a new tab goes into the new pane instead", () => {
        const one = withTabs("a");
        expect(splitTab(one, "a", "horizontal", "pane-2", 2)).toBe(one);
        const ws = splitPaneWithTab(one, "main", tab("t-new"), "horizontal", "pane-2", 3);
        expect(ws.panesById["pane-2"]!.tabIds).toEqual(["t-new"]);
        expectInvariants(ws);
    });

    it("reorders within a pane", () => {
        const ws = moveTab(withTabs("a", "b", "c"), "c", "main", "a", 4);
        expect(ws.panesById.main!.tabIds).toEqual(["c", "a", "b"]);
    });

    it("closes the other tabs of a pane only", () => {
        let ws = splitTab(withTabs("a", "b", "c"), "c", "horizontal", "pane-2", 5);
        ws = closeOtherTabs(ws, "a");
        expect(Object.keys(ws.tabsById).sort()).toEqual(["a", "c"]);
        expectInvariants(ws);
    });
});

describe("normalizeWorkspace", () => {
    it("repairs a workspace that breaks every rule", () => {
        const broken: Workspace = {
            tabsById: { a: tab("a"), orphan: tab("orphan"), b: tab("b") },
            panesById: {
                main: { id: "main", tabIds: ["a", "ghost", "a"], activeTabId: "ghost", history: ["ghost", "a", "a"] },
                "pane-x": { id: "pane-x", tabIds: [], activeTabId: null, history: [] },
                "pane-y": { id: "pane-y", tabIds: ["b", "a"], activeTabId: null, history: [] },
            },
            layout: {
                root: {
                    type: "split",
                    direction: "horizontal",
                    ratio: 0.3,
                    first: { type: "split", direction: "vertical", ratio: 0.5, first: { type: "pane", paneId: "main" }, second: { type: "pane", paneId: "pane-x" } },
                    second: { type: "pane", paneId: "pane-y" },
                },
            },
            activePaneId: "pane-x",
            focusedTabId: "orphan",
        };
        const ws = normalizeWorkspace(broken);
        expect(ws.layout.root).toEqual({ type: "split", direction: "horizontal", ratio: 0.3, first: { type: "pane", paneId: "main" }, second: { type: "pane", paneId: "pane-y" } });
        expect(ws.panesById.main).toEqual({ id: "main", tabIds: ["a"], activeTabId: "a", history: ["a"] });
        expect(ws.panesById["pane-y"]!.tabIds).toEqual(["b"]);
        expect(ws.tabsById.orphan).toBeUndefined();
        expect(ws.activePaneId).toBe("main");
        expect(ws.focusedTabId).toBe("a");
        expectInvariants(ws);
    });
});

describe("dividerKeyRatio", () => {
    it.each([
        [0.5, "ArrowRight", false, 0.52],
        [0.5, "ArrowLeft", true, 0.42],
        [0.99, "ArrowDown", true, 1],
        [0.01, "ArrowUp", false, 0],
        [0.5, "Home", false, 0.2],
        [0.5, "End", false, 0.8],
        [0.3, "Enter", false, 0.5],
        [0.3, " ", false, 0.5],
        [0.3, "a", false, null],
    ])("%d with %j (shift %s) gives %j", (ratio, key, shift, expected) => {
        expect(dividerKeyRatio(ratio, key, shift)).toBe(expected);
    });
});
