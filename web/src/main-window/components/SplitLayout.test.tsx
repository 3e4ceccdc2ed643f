// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import type { LayoutNode } from "../../workspace/workspace";
import { keyRatio, pointerRatio, SplitLayout } from "./SplitLayout";
import { boxEverything, installBrowserStubs } from "../../testing/browserStubs";

beforeAll(installBrowserStubs);

let unbox: (() => void) | null = null;
afterEach(() => {
    cleanup();
    unbox?.();
    unbox = null;
    vi.unstubAllGlobals();
});

const nested: LayoutNode = {
    type: "split",
    direction: "horizontal",
    ratio: 0.5,
    first: { type: "pane", paneId: "main" },
    second: {
        type: "split",
        direction: "vertical",
        ratio: 0.3,
        first: { type: "pane", paneId: "pane-b" },
        second: { type: "pane", paneId: "pane-c" },
    },
};

function renderLayout(root: LayoutNode = nested) {
    const onRatioChange = vi.fn();
    render(<SplitLayout root={root} activePaneId="pane-b" onRatioChange={onRatioChange} renderPane={(paneId) => <span>content of {paneId}</span>} />);
    const [outer, inner] = screen.getAllByRole("separator");
    return { onRatioChange, outer: outer!, inner: inner! };
}

describe("divider ratios", () => {
    it.each([
        // container not wider than 640 px: only the 0.2 to 0.8 limits
        [50, 500, 0.2],
        [450, 500, 0.8],
        [300, 640, 300 / 640],
        [10, 640, 0.2],
        // wider: each side keeps 320 px
        [100, 1000, 0.32],
        [900, 1000, 0.68],
        [500, 1000, 0.5],
        // very wide: the 0.2 limit is the stricter one again
        [100, 2000, 0.2],
        [1990, 2000, 0.8],
        [700, 2000, 0.35],
        // nothing to measure
        [10, 0, 0.5],
    ])("a pointer at %d px of %d px gives %d", (offset, size, expected) => {
        expect(pointerRatio(offset, size)).toBeCloseTo(expected, 6);
    });

    it.each([
        [0.5, "ArrowRight", false, 0.52],
        [0.5, "ArrowDown", false, 0.52],
        [0.5, "ArrowLeft", true, 0.42],
        [0.5, "ArrowUp", false, 0.48],
        [0.6, "Home", false, 0.2],
        [0.3, "End", false, 0.8],
        [0.3, "Enter", false, 0.5],
        [0.7, " ", false, 0.5],
        // never past the limits
        [0.21, "ArrowLeft", false, 0.2],
        [0.78, "ArrowRight", true, 0.8],
        [0.5, "a", false, null],
        [0.5, "Tab", false, null],
    ])("from %d, key %j (shift %s) gives %s", (ratio, key, shift, expected) => {
        const next = keyRatio(ratio, key, shift);
        if (expected === null) expect(next).toBeNull();
        else expect(next).toBeCloseTo(expected, 6);
    });
});

describe("SplitLayout", () => {
    it("draws every pane of the tree in its own pane element, marking the active one", () => {
        renderLayout();
        const panes = document.querySelectorAll(".mivora-pane[data-pane-id]");
        expect([...panes].map((pane) => pane.getAttribute("data-pane-id"))).toEqual(["main", "pane-b", "pane-c"]);
        expect(document.querySelector('.mivora-pane[data-pane-id="pane-b"]')!.getAttribute("data-active")).toBe("true");
        expect(document.querySelector('.mivora-pane[data-pane-id="pane-c"]')!.textContent).toBe("content of pane-c");
        expect(screen.getAllByRole("separator").map((divider) => divider.getAttribute("aria-orientation"))).toEqual(["vertical", "horizontal"]);
    });

    it("moves a divider with the keyboard, reporting the path of its split", () => {
        const { onRatioChange, outer, inner } = renderLayout();
        fireEvent.keyDown(outer, { key: "ArrowRight", shiftKey: true });
        expect(onRatioChange).toHaveBeenLastCalledWith([], 0.58);
        fireEvent.keyDown(inner, { key: "End" });
        expect(onRatioChange).toHaveBeenLastCalledWith([1], 0.8);
        onRatioChange.mockClear();
        // a key that leaves the ratio where it is, and a key that does not move dividers
        fireEvent.keyDown(outer, { key: "Enter" });
        fireEvent.keyDown(outer, { key: "x" });
        expect(onRatioChange).not.toHaveBeenCalled();
    });

    it("applies a pointer drag once per animation frame with the latest position, then stops at release", () => {
        const frames: FrameRequestCallback[] = [];
        vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
        vi.stubGlobal("cancelAnimationFrame", (id: number) => {
            frames[id - 1] = () => undefined;
        });
        // 1004 px wide: the 4 px divider leaves 1000 px to share
        unbox = boxEverything({ left: 100, top: 0, width: 1004, height: 600 });
        const { onRatioChange, outer } = renderLayout();

        fireEvent.pointerDown(outer, { button: 0, clientX: 600 });
        window.dispatchEvent(new MouseEvent("pointermove", { clientX: 500 }));
        window.dispatchEvent(new MouseEvent("pointermove", { clientX: 650 }));
        window.dispatchEvent(new MouseEvent("pointermove", { clientX: 702 }));
        expect(frames).toHaveLength(1);
        expect(onRatioChange).not.toHaveBeenCalled();
        frames[0]!(0);
        expect(onRatioChange).toHaveBeenCalledTimes(1);
        expect(onRatioChange).toHaveBeenLastCalledWith([], 0.6);

        // far to the right: each side keeps 320 of the 1000 px
        window.dispatchEvent(new MouseEvent("pointermove", { clientX: 1050 }));
        window.dispatchEvent(new MouseEvent("pointerup", { clientX: 1080 }));
        expect(onRatioChange).toHaveBeenCalledTimes(2);
        expect(onRatioChange.mock.calls[1]![1]).toBeCloseTo(0.68, 6);
        for (const frame of frames) frame(0);
        window.dispatchEvent(new MouseEvent("pointermove", { clientX: 300 }));
        for (const frame of frames) frame(0);
        expect(onRatioChange).toHaveBeenCalledTimes(2);
    });

    it("ignores secondary buttons and draws out-of-range stored ratios within the limits", () => {
        const { onRatioChange, outer } = renderLayout({ ...nested, ratio: 0.95 } as LayoutNode);
        fireEvent.pointerDown(outer, { button: 2, clientX: 10 });
        window.dispatchEvent(new MouseEvent("pointerup", { clientX: 10 }));
        expect(onRatioChange).not.toHaveBeenCalled();
        expect(outer.getAttribute("aria-valuenow")).toBe("80");
        expect((outer.previousElementSibling as HTMLElement).style.flexBasis).toMatch(/^calc\(.*0\.8.*\)$/);
    });
});
