import { describe, expect, it } from "vitest";
import {
    activateTab,
    closeOtherTabs,
    closeTab,
    diffTabId,
    diffTitle,
    dragRatio,
    newFileDocument,
    openDiffTab,
    openFileTab,
    reorderTab,
    setSplitRatio,
    updateTab,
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

    it("closing the active tab falls back to the most recent one, avoiding the settings tab", () => {
        let ws = withTabs("a", SETTINGS_TAB_ID, "b", "c");
        ws = activateTab(ws, "a", 5);
        ws = activateTab(ws, SETTINGS_TAB_ID, 6);
        ws = activateTab(ws, "c", 7);
        ws = closeTab(ws, "c");
        expect(ws.panesById.main!.activeTabId).toBe("a");
        expectInvariants(ws);
    });

    it("falls back to the pane's last tab when its history has none left", () => {
        let ws = withTabs("a", "b", "c");
        ws = { ...ws, panesById: { main: { ...ws.panesById.main!, history: ["c"], activeTabId: "c" } } };
        expect(closeTab(ws, "c").panesById.main!.activeTabId).toBe("b");
    });

    it("shows an opened settings tab, and falls back to it only when the pane has no other tab", () => {
        let ws = withTabs("a", SETTINGS_TAB_ID);
        expect(ws.panesById.main!.activeTabId).toBe(SETTINGS_TAB_ID);
        ws = activateTab(ws, "a", 5);
        expect(ws.panesById.main!.activeTabId).toBe("a");
        expect(closeTab(ws, "a").panesById.main!.activeTabId).toBe(SETTINGS_TAB_ID);
        // A pane whose active tab is gone skips the settings tab.
        const lost = { ...ws, panesById: { main: { ...ws.panesById.main!, activeTabId: "gone" } } };
        expect(normalizeWorkspace(lost).panesById.main!.activeTabId).toBe("a");
    });

    it("returns to the single empty pane when the last tab closes", () => {
        const ws = splitTab(withTabs("a", "b"), "b", "right", "main", "pane-2", 5);
        expect(closeTab(closeTab(ws, "a"), "b")).toEqual(emptyWorkspace());
    });

    it("closing the last tab of a non-main pane removes the pane and its split", () => {
        let ws = splitTab(withTabs("a", "b", "c"), "c", "down", "main", "pane-2", 9);
        ws = splitTab(ws, "b", "right", "main", "pane-3", 10);
        ws = closeTab(ws, "c");
        expect(ws.layout.root).toEqual({
            type: "split",
            direction: "horizontal",
            ratio: 0.5,
            first: { type: "pane", paneId: "main" },
            second: { type: "pane", paneId: "pane-3" },
        });
        expect(ws.panesById["pane-2"]).toBeUndefined();
        expectInvariants(ws);
    });

    it("closes a tab held by two panes from one pane only", () => {
        let ws = splitTab(withTabs("a", "b"), "b", "right", "main", "pane-2", 3);
        ws = { ...ws, panesById: { ...ws.panesById, main: { ...ws.panesById.main!, tabIds: ["a", "b"] } } };
        const closed = closeTab(ws, "b", "main");
        expect(closed.panesById.main!.tabIds).toEqual(["a"]);
        expect(closed.tabsById.b).toBeDefined();
        expect(closeTab(ws, "b").tabsById.b).toBeUndefined();
    });

    it.each([
        ["left", "horizontal", "pane-2", "main"],
        ["right", "horizontal", "main", "pane-2"],
        ["up", "vertical", "pane-2", "main"],
        ["down", "vertical", "main", "pane-2"],
    ] as const)("splitting %s makes a %s split with %s first", (side, direction, first, second) => {
        const ws = splitTab(withTabs("a", "b", "c"), "c", side, "main", "pane-2", 9);
        expect(ws.layout.root).toEqual({ type: "split", direction, ratio: 0.5, first: { type: "pane", paneId: first }, second: { type: "pane", paneId: second } });
        expect(ws.activePaneId).toBe("pane-2");
        expect(ws.panesById["pane-2"]!.tabIds).toEqual(["c"]);
        expect(ws.panesById.main!.tabIds).toEqual(["a", "b"]);
        expectInvariants(ws);
    });

    it("does not split a pane's only tab; a new tab goes into the new pane instead", () => {
        const one = withTabs("a");
        expect(splitTab(one, "a", "right", "main", "pane-2", 2)).toBe(one);
        const ws = splitPaneWithTab(one, "main", tab("t-new"), "right", "pane-2", 3);
        expect(ws.panesById["pane-2"]!.tabIds).toEqual(["t-new"]);
        expectInvariants(ws);
    });

    it.each([
        ["c", "a", "before", ["c", "a", "b"]],
        ["a", "c", "after", ["b", "c", "a"]],
        ["a", "b", "before", ["a", "b", "c"]],
        ["b", "b", "after", ["a", "b", "c"]],
    ] as const)("reorders %s %s %s", (moved, target, side, order) => {
        const ws = reorderTab(withTabs("a", "b", "c"), moved, target, side);
        expect(ws.panesById.main!.tabIds).toEqual(order);
    });

    it("moves a tab into another pane next to a tab, fixing the source pane and pruning it when empty", () => {
        let ws = splitTab(withTabs("a", "b", "c"), "c", "right", "main", "pane-2", 9);
        ws = activateTab(ws, "b", 10);
        ws = moveTab(ws, "b", "main", "pane-2", "c", "before", 11);
        expect(ws.panesById["pane-2"]!.tabIds).toEqual(["b", "c"]);
        expect(ws.panesById["pane-2"]!.activeTabId).toBe("b");
        expect(ws.panesById.main!.activeTabId).toBe("a");
        expect(ws.activePaneId).toBe("pane-2");
        expectInvariants(ws);
        ws = moveTab(ws, "c", "pane-2", "main", null, "after", 12);
        expect(ws.panesById.main!.tabIds).toEqual(["a", "c"]);
        ws = moveTab(ws, "b", "pane-2", "main", "a", "after", 13);
        expect(ws.layout.root).toEqual({ type: "pane", paneId: "main" });
        expect(ws.panesById.main!.tabIds).toEqual(["a", "b", "c"]);
        expectInvariants(ws);
    });

    it("closes the other tabs of a pane only", () => {
        let ws = splitTab(withTabs("a", "b", "c"), "c", "right", "main", "pane-2", 5);
        ws = closeOtherTabs(ws, "a");
        expect(Object.keys(ws.tabsById).sort()).toEqual(["a", "c"]);
        expectInvariants(ws);
    });
});

describe("file and diff tabs", () => {
    it("a preview file replaces the pane's preview file but not a preview diff; a diff preview replaces both", () => {
        let ws = openFileTab(withTabs("s"), "/p/a.ts", 1);
        ws = openDiffTab(ws, "/p/x.ts", { kind: "worktree" }, 2, true);
        ws = openFileTab(ws, "/p/b.ts", 3);
        expect(ws.panesById.main!.tabIds).toEqual(["s", "git-diff:worktree:/p/x.ts", "file:/p/b.ts"]);
        ws = openDiffTab(ws, "/p/y.ts", { kind: "staged" }, 4, true);
        expect(ws.panesById.main!.tabIds).toEqual(["s", "git-diff:staged:/p/y.ts"]);
        expectInvariants(ws);
    });

    it("keeps permanent tabs and opens diffs permanent by default", () => {
        let ws = openFileTab(emptyWorkspace(), "/p/a.ts", 1, false);
        ws = openDiffTab(ws, "/p/a.ts", { kind: "commit", revision: "0123456789" }, 2);
        ws = openFileTab(ws, "/p/b.ts", 3);
        expect(ws.panesById.main!.tabIds).toEqual(["file:/p/a.ts", "git-diff:commit:0123456789:/p/a.ts", "file:/p/b.ts"]);
        expect(ws.tabsById["git-diff:commit:0123456789:/p/a.ts"]!.title).toBe("a.ts (0123456)");
    });

    it("an open tab stays preview only when both it and the new open are preview", () => {
        let ws = openFileTab(emptyWorkspace(), "/p/a.md", 1);
        expect(ws.tabsById["file:/p/a.md"]).toMatchObject({ preview: true, markdownViewMode: "preview" });
        ws = openFileTab(ws, "/p/a.md", 2);
        expect(ws.tabsById["file:/p/a.md"]!.preview).toBe(true);
        ws = openFileTab(ws, "/p/a.md", 3, false);
        expect(ws.tabsById["file:/p/a.md"]!.preview).toBe(false);
        ws = openFileTab(ws, "/p/a.md", 4);
        expect(ws.tabsById["file:/p/a.md"]!.preview).toBe(false);
    });

    it("editing a preview tab makes it permanent", () => {
        const ws = updateTab(openFileTab(emptyWorkspace(), "/p/a.ts", 1), "file:/p/a.ts", { dirty: true });
        expect(ws.tabsById["file:/p/a.ts"]).toMatchObject({ dirty: true, preview: false });
    });

    it.each([
        [{ kind: "staged" } as const, undefined, "a.ts (索引)"],
        [{ kind: "worktree" } as const, undefined, "a.ts (工作树)"],
        [{ kind: "commit", revision: "abcdef0123" } as const, "HEAD~1", "a.ts (HEAD~1)"],
    ])("diff title for %j", (source, label, title) => expect(diffTitle("src\\a.ts", source, label)).toBe(title));

    it("starts a file document with nothing known", () => {
        expect(newFileDocument("/p/doc.pdf")).toEqual({ path: "/p/doc.pdf", name: "doc.pdf", kind: "pdf", readOnly: false, sizeBytes: null, largeFile: false, modifiedAtMs: null });
    });
});

describe("split ratios", () => {
    const nested = () => splitTab(splitTab(withTabs("a", "b", "c"), "c", "right", "main", "pane-2", 1), "b", "down", "main", "pane-3", 2);

    it("follows the child-index path from the root and clamps to 0.2..0.8", () => {
        let ws = setSplitRatio(nested(), [0], 0.95);
        const root = ws.layout.root as Extract<LayoutNode, { type: "split" }>;
        expect(root.ratio).toBe(0.5);
        expect((root.first as Extract<LayoutNode, { type: "split" }>).ratio).toBe(0.8);
        ws = setSplitRatio(ws, [], 0.05);
        expect((ws.layout.root as Extract<LayoutNode, { type: "split" }>).ratio).toBe(0.2);
    });

    it("ignores a path that names no split", () => {
        const ws = nested();
        expect(setSplitRatio(ws, [1], 0.3)).toBe(ws);
        expect(setSplitRatio(ws, [0, 0, 1], 0.3)).toBe(ws);
    });

    it.each([
        [0.1, 1000, 0.32],
        [0.9, 1000, 0.68],
        [0.5, 1000, 0.5],
        [0.1, 600, 0.1],
    ])("dragging to %d in %d px gives %d", (ratio, size, expected) => expect(dragRatio(ratio, size)).toBeCloseTo(expected));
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
