// @vitest-environment jsdom
import type { ITheme, Terminal } from "@xterm/xterm";
import { describe, expect, it } from "vitest";
import { installSelectionOverlay, selectionRowRects, type BufferCellRange } from "./selectionOverlay";

const range = (sx: number, sy: number, ex: number, ey: number): BufferCellRange => ({ start: { x: sx, y: sy }, end: { x: ex, y: ey } });

describe("the selection's row rectangles", () => {
    // A screen of 4 rows x 10 columns.
    it.each([
        ["within one row", range(2, 5, 7, 5), 3, [{ row: 2, column: 2, width: 5 }]],
        [
            "across a line wrapped over three rows: to the end, whole, from the start",
            range(6, 3, 4, 5),
            3,
            [
                { row: 0, column: 6, width: 4 },
                { row: 1, column: 0, width: 10 },
                { row: 2, column: 0, width: 4 },
            ],
        ],
        [
            "starting above the scrolled screen: clipped to its top row",
            range(8, 1, 3, 4),
            3,
            [
                { row: 0, column: 0, width: 10 },
                { row: 1, column: 0, width: 3 },
            ],
        ],
        [
            "running past the screen's bottom",
            range(5, 5, 2, 9),
            3,
            [
                { row: 2, column: 5, width: 5 },
                { row: 3, column: 0, width: 10 },
            ],
        ],
        ["made backwards", range(4, 4, 1, 3), 3, [{ row: 0, column: 1, width: 9 }, { row: 1, column: 0, width: 4 }]],
        ["ending at the first column of the next row", range(3, 3, 0, 4), 3, [{ row: 0, column: 3, width: 7 }]],
        ["of a row's full width, end column at the edge", range(0, 6, 10, 6), 3, [{ row: 3, column: 0, width: 10 }]],
        ["scrolled out of view", range(0, 0, 5, 2), 3, []],
        ["empty", range(4, 4, 4, 4), 3, []],
    ])("%s", (_name, selection, viewportY, rects) => {
        expect(selectionRowRects(selection, viewportY, 4, 10)).toEqual(rects);
    });
});

/** An emulator with the events, selection and theme the overlay uses, on a 100 x 40 px screen. */
function fakeTerminal() {
    const listeners = { selection: [] as Array<() => void>, scroll: [] as Array<() => void>, resize: [] as Array<() => void>, render: [] as Array<() => void> };
    const on = (list: Array<() => void>) => (listener: () => void) => {
        list.push(listener);
        return { dispose: () => list.splice(list.indexOf(listener), 1) };
    };
    const element = document.createElement("div");
    const screen = document.createElement("div");
    screen.className = "xterm-screen";
    Object.defineProperty(screen, "clientWidth", { value: 100 });
    Object.defineProperty(screen, "clientHeight", { value: 40 });
    element.appendChild(screen);
    const state = { selection: undefined as BufferCellRange | undefined, viewportY: 0, themes: [] as ITheme[] };
    const term = {
        element,
        cols: 10,
        rows: 4,
        buffer: { active: { get viewportY() { return state.viewportY; } } },
        options: { set theme(theme: ITheme) { state.themes.push(theme); } },
        getSelectionPosition: () => state.selection,
        onSelectionChange: on(listeners.selection),
        onScroll: on(listeners.scroll),
        onResize: on(listeners.resize),
        onRender: on(listeners.render),
    };
    const frames: Array<() => void> = [];
    const schedule = (callback: () => void) => {
        frames.push(callback);
        return () => frames.splice(frames.indexOf(callback), 1);
    };
    const runFrames = () => frames.splice(0).forEach((frame) => frame());
    const boxes = () => [...screen.querySelectorAll(".mivora-terminal-selection-overlay > div")].map((box) => (box as HTMLElement).style.cssText);
    return { term: term as unknown as Terminal, state, listeners, frames, schedule, runFrames, boxes, screen };
}

describe("the selection overlay", () => {
    it("hides the emulator's selection colours and draws the selection once per frame, following scrolls", () => {
        const fake = fakeTerminal();
        const container = document.createElement("div");
        const overlay = installSelectionOverlay(fake.term, container, { background: "#111111", selectionBackground: "#ff0000" }, fake.schedule);
        expect(fake.state.themes.at(-1)).toEqual({ background: "#111111", selectionBackground: "#00000000", selectionInactiveBackground: "#00000000" });

        fake.runFrames();
        fake.state.selection = range(6, 1, 4, 2);
        for (const list of [fake.listeners.selection, fake.listeners.render, fake.listeners.resize]) list.forEach((listener) => listener());
        expect(fake.frames).toHaveLength(1);
        fake.runFrames();
        expect(fake.boxes()).toEqual(["left: 60px; top: 10px; width: 40px; height: 10px;", "left: 0px; top: 20px; width: 40px; height: 10px;"]);

        fake.state.viewportY = 2;
        fake.listeners.scroll.forEach((listener) => listener());
        fake.runFrames();
        expect(fake.boxes()).toEqual(["left: 0px; top: 0px; width: 40px; height: 10px;"]);

        // A new theme keeps the selection transparent.
        overlay.setTheme({ background: "#222222" });
        expect(fake.state.themes.at(-1)?.selectionBackground).toBe("#00000000");
        overlay.dispose();
        expect(fake.screen.querySelector(".mivora-terminal-selection-overlay")).toBeNull();
        expect(Object.values(fake.listeners).every((list) => list.length === 0)).toBe(true);
    });

    it.each([["Shift", { shiftKey: true }], ["Alt", { altKey: true }]])("gives the emulator's own selection while %s starts it, until a plain one", (_key, modifier) => {
        const fake = fakeTerminal();
        const container = document.createElement("div");
        const overlay = installSelectionOverlay(fake.term, container, { selectionBackground: "#ff0000" }, fake.schedule);
        fake.state.selection = range(0, 0, 5, 0);
        container.dispatchEvent(new MouseEvent("mousedown", { button: 0, bubbles: true, ...modifier }));
        fake.runFrames();
        expect(overlay.native).toBe(true);
        expect(fake.state.themes.at(-1)).toEqual({ selectionBackground: "#ff0000" });
        expect(fake.boxes()).toEqual([]);

        container.dispatchEvent(new MouseEvent("mousedown", { button: 0, bubbles: true }));
        fake.runFrames();
        expect(overlay.native).toBe(false);
        expect(fake.state.themes.at(-1)?.selectionBackground).toBe("#00000000");
        expect(fake.boxes()).toHaveLength(1);
        overlay.dispose();
    });
});
