// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { initI18n } from "../../i18n";
import { PaneTabBar, paneDropTargetProps, TAB_DRAG_TYPE, tabMenuEntries, type PaneTabBarProps, type PaneTabItem } from "./PaneTabBar";
import { boxEverything, contextMenuEntry, FakeDataTransfer, fireDrag, installBrowserStubs } from "../../testing/browserStubs";

beforeAll(() => {
    initI18n();
    installBrowserStubs();
});

let unbox: (() => void) | null = null;
afterEach(() => {
    cleanup();
    unbox?.();
    unbox = null;
});

const TABS: PaneTabItem[] = [
    { id: "s1", kind: "session", title: "Claude" },
    { id: "file:/p/a.ts", kind: "file", title: "a.ts", dirty: true },
    { id: "__settings__", kind: "settings", title: "设置" },
];

function renderBar(overrides: Partial<PaneTabBarProps> = {}) {
    const props: PaneTabBarProps = {
        paneId: "main",
        tabs: TABS,
        activeTabId: "s1",
        hasProject: true,
        closeShortcut: "Ctrl+W",
        onActivate: vi.fn(),
        onClose: vi.fn(),
        onCloseOthers: vi.fn(),
        onCloseAll: vi.fn(),
        onRestart: vi.fn(),
        onSplit: vi.fn(),
        onOpenInFileManager: vi.fn(),
        onReorder: vi.fn(),
        onMove: vi.fn(),
        ...overrides,
    };
    render(<PaneTabBar {...props} />);
    return props;
}

const tab = (id: string) => screen.getAllByRole("tab").find((element) => element.getAttribute("data-tab-id") === id)!;

describe("the tab context menu's entries", () => {
    const entries = (item: Pick<PaneTabItem, "kind" | "starting">, count: number, hasProject: boolean) =>
        Object.fromEntries(tabMenuEntries(item, count, hasProject).map((entry) => [entry.action, entry.disabled ? "off" : "on"]));

    it.each([
        ["a session tab among others", { kind: "session" }, 2, true, { restart: "on", close: "on", "close-others": "on", "close-all": "on", "split-right": "on", "split-down": "on", "open-in-file-manager": "on" }],
        ["a starting session, alone, no project", { kind: "session", starting: true }, 1, false, { restart: "off", close: "on", "close-others": "off", "close-all": "on", "split-right": "off", "split-down": "off", "open-in-file-manager": "on" }],
        ["a file tab", { kind: "file" }, 3, true, { close: "on", "close-others": "on", "close-all": "on", "split-right": "on", "split-down": "on", "open-in-file-manager": "on" }],
        ["a diff tab", { kind: "diff" }, 2, true, { close: "on", "close-others": "on", "close-all": "on", "split-right": "on", "split-down": "on" }],
        ["the settings tab without a project", { kind: "settings" }, 1, false, { close: "on", "close-others": "off", "close-all": "on", "split-right": "off", "split-down": "off" }],
    ] as const)("%s", (_name, item, count, hasProject, expected) => {
        expect(entries(item, count, hasProject)).toEqual(expected);
    });
});

describe("PaneTabBar", () => {
    it("shows the tabs with their state; clicking activates, the close button only closes", () => {
        const props = renderBar();
        expect(screen.getAllByRole("tab").map((element) => element.getAttribute("aria-selected"))).toEqual(["true", "false", "false"]);
        expect(tab("file:/p/a.ts").querySelector(".mivora-tab-dirty")).not.toBeNull();
        fireEvent.click(tab("file:/p/a.ts"));
        expect(props.onActivate).toHaveBeenCalledWith("file:/p/a.ts");
        fireEvent.click(tab("s1").querySelector('[data-action="close-tab"]')!);
        expect(props.onClose).toHaveBeenCalledWith("s1");
        expect(props.onActivate).toHaveBeenCalledTimes(1);
    });

    it("splits from the pane's buttons with its active tab, and not without a project", () => {
        const props = renderBar();
        fireEvent.click(document.querySelector('[data-action="split-right"]')!);
        fireEvent.click(document.querySelector('[data-action="split-down"]')!);
        expect(props.onSplit).toHaveBeenNthCalledWith(1, "s1", "right");
        expect(props.onSplit).toHaveBeenNthCalledWith(2, "s1", "down");
        cleanup();
        const without = renderBar({ hasProject: false });
        fireEvent.click(document.querySelector('[data-action="split-right"]')!);
        expect((document.querySelector('[data-action="split-down"]') as HTMLButtonElement).disabled).toBe(true);
        expect(without.onSplit).not.toHaveBeenCalled();
    });

    it("says so when the pane is empty", () => {
        renderBar({ tabs: [], activeTabId: null });
        expect(screen.queryAllByRole("tab")).toHaveLength(0);
        expect(screen.getByText("此窗格中没有标签页")).toBeTruthy();
    });

    const menuEntry = (tabId: string, action: string) => contextMenuEntry(tab(tabId), action);

    it("runs the context menu's entries for the tab it was opened on", async () => {
        const props = renderBar();
        expect(await menuEntry("file:/p/a.ts", "restart")).toBeNull();
        expect((await menuEntry("file:/p/a.ts", "close"))!.textContent).toContain("Ctrl+W");
        fireEvent.click((await menuEntry("file:/p/a.ts", "split-down"))!);
        expect(props.onSplit).toHaveBeenCalledWith("file:/p/a.ts", "down");
        fireEvent.click((await menuEntry("file:/p/a.ts", "close-all"))!);
        expect(props.onCloseAll).toHaveBeenCalledWith("main");
        fireEvent.click((await menuEntry("s1", "open-in-file-manager"))!);
        expect(props.onOpenInFileManager).toHaveBeenCalledWith("s1");
        fireEvent.click((await menuEntry("s1", "restart"))!);
        expect(props.onRestart).toHaveBeenCalledWith("s1");
        expect(props.onActivate).not.toHaveBeenCalled();
    });

    it("does not run disabled entries", async () => {
        const props = renderBar({ tabs: [{ id: "s1", kind: "session", title: "Claude", starting: true }] });
        fireEvent.click((await menuEntry("s1", "restart"))!);
        fireEvent.click((await menuEntry("s1", "close-others"))!);
        expect(props.onRestart).not.toHaveBeenCalled();
        expect(props.onCloseOthers).not.toHaveBeenCalled();
    });
});

describe("dragging tabs", () => {
    // Every tab is 100 px wide from x = 0: a drop left of 50 lands before it, right of it after.
    const setup = (overrides: Partial<PaneTabBarProps> = {}) => {
        unbox = boxEverything({ left: 0, top: 0, width: 100, height: 30 });
        return renderBar(overrides);
    };

    const startDrag = (tabId: string) => {
        const data = new FakeDataTransfer();
        fireDrag(tab(tabId), "dragStart", data);
        return data;
    };

    it("carries the tab and its pane in a data type of its own", () => {
        setup();
        const data = startDrag("s1");
        expect(data.types).toEqual([TAB_DRAG_TYPE]);
        expect(JSON.parse(data.getData(TAB_DRAG_TYPE))).toEqual({ tabId: "s1", paneId: "main" });
        expect(data.effectAllowed).toBe("move");
    });

    it("reorders within the pane before or after the tab under the pointer", () => {
        const props = setup();
        const data = startDrag("s1");
        expect(fireDrag(tab("__settings__"), "dragOver", data, 20)).toBe(true);
        expect(tab("__settings__").getAttribute("data-drop")).toBe("before");
        fireDrag(tab("__settings__"), "drop", data, 20);
        expect(props.onReorder).toHaveBeenLastCalledWith("s1", "__settings__", "before");
        fireDrag(tab("file:/p/a.ts"), "drop", startDrag("__settings__"), 80);
        expect(props.onReorder).toHaveBeenLastCalledWith("__settings__", "file:/p/a.ts", "after");
        expect(tab("__settings__").hasAttribute("data-drop")).toBe(false);
        expect(props.onMove).not.toHaveBeenCalled();
    });

    it("moves a tab that comes from another pane next to the tab it is dropped on, or to the end", () => {
        const props = setup();
        const data = new FakeDataTransfer();
        data.setData(TAB_DRAG_TYPE, JSON.stringify({ tabId: "t9", paneId: "pane-2" }));
        fireDrag(tab("file:/p/a.ts"), "drop", data, 10);
        expect(props.onMove).toHaveBeenLastCalledWith("t9", "pane-2", "main", "file:/p/a.ts", "before");
        fireDrag(screen.getByRole("tablist"), "drop", data, 500);
        expect(props.onMove).toHaveBeenLastCalledWith("t9", "pane-2", "main", null, "after");
        expect(props.onReorder).not.toHaveBeenCalled();
    });

    it("moves within the pane to the end when dropped on the bar's blank part, and does nothing on itself", () => {
        const props = setup();
        fireDrag(screen.getByRole("tablist"), "drop", startDrag("s1"), 500);
        expect(props.onReorder).toHaveBeenLastCalledWith("s1", "__settings__", "after");
        props.onReorder = vi.fn();
        cleanup();
        const again = setup();
        fireDrag(tab("s1"), "drop", startDrag("s1"), 80);
        fireDrag(screen.getByRole("tablist"), "drop", startDrag("__settings__"), 500);
        expect(again.onReorder).not.toHaveBeenCalled();
        expect(again.onMove).not.toHaveBeenCalled();
    });

    it("refuses drags that carry no tab", () => {
        const props = setup();
        const files = new FakeDataTransfer();
        files.setData("text/plain", "/etc/passwd");
        expect(fireDrag(tab("s1"), "dragOver", files, 10)).toBe(false);
        expect(fireDrag(screen.getByRole("tablist"), "dragOver", files, 10)).toBe(false);
        fireDrag(tab("s1"), "drop", files, 10);
        const broken = new FakeDataTransfer();
        broken.setData(TAB_DRAG_TYPE, "{not json");
        fireDrag(tab("s1"), "drop", broken, 10);
        expect(props.onReorder).not.toHaveBeenCalled();
        expect(props.onMove).not.toHaveBeenCalled();
    });

    it("moves a tab from another pane to the end of the pane whose content it is dropped on", () => {
        const onMove = vi.fn();
        render(<div data-testid="content" {...paneDropTargetProps("pane-2", onMove)} />);
        const content = screen.getByTestId("content");
        const fromMain = new FakeDataTransfer();
        fromMain.setData(TAB_DRAG_TYPE, JSON.stringify({ tabId: "s1", paneId: "main" }));
        expect(fireDrag(content, "dragOver", fromMain)).toBe(true);
        fireDrag(content, "drop", fromMain);
        expect(onMove).toHaveBeenCalledWith("s1", "main", "pane-2", null, "after");
        const fromHere = new FakeDataTransfer();
        fromHere.setData(TAB_DRAG_TYPE, JSON.stringify({ tabId: "s2", paneId: "pane-2" }));
        fireDrag(content, "drop", fromHere);
        const text = new FakeDataTransfer();
        text.setData("text/plain", "hello");
        expect(fireDrag(content, "dragOver", text)).toBe(false);
        expect(onMove).toHaveBeenCalledTimes(1);
    });
});
