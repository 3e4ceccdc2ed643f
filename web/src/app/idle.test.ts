// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { whenIdleAfterPaint } from "./idle";

// The page's frames and idle moments, run by hand.
let frames: Array<() => void> = [];
let idles: Array<() => void> = [];

beforeEach(() => {
    vi.useFakeTimers();
    frames = [];
    idles = [];
    vi.stubGlobal("requestAnimationFrame", (callback: () => void) => frames.push(callback));
    vi.stubGlobal("cancelAnimationFrame", (id: number) => {
        frames[id - 1] = () => {};
    });
    vi.stubGlobal("requestIdleCallback", (callback: () => void) => idles.push(callback));
    vi.stubGlobal("cancelIdleCallback", (id: number) => {
        idles[id - 1] = () => {};
    });
});

afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
});

function drawFrame() {
    for (const frame of frames.splice(0)) frame?.();
}

function goIdle() {
    for (const idle of idles.splice(0)) idle?.();
}

describe("work after the first frame", () => {
    it("waits for a painted frame and then for an idle moment", () => {
        const task = vi.fn();
        whenIdleAfterPaint(task);
        goIdle();
        vi.advanceTimersByTime(0);
        expect(task).not.toHaveBeenCalled();

        drawFrame();
        expect(task).not.toHaveBeenCalled(); // the frame is not painted yet inside its callback
        vi.advanceTimersByTime(0);
        expect(task).not.toHaveBeenCalled();
        goIdle();
        expect(task).toHaveBeenCalledTimes(1);
    });

    it("does not wait for a frame of a page that draws none", () => {
        const task = vi.fn();
        whenIdleAfterPaint(task);
        vi.advanceTimersByTime(999);
        goIdle();
        expect(task).not.toHaveBeenCalled();
        vi.advanceTimersByTime(1); // the frame is given up for
        vi.advanceTimersByTime(1); // and the step after it
        goIdle();
        expect(task).toHaveBeenCalledTimes(1);
        drawFrame();
        goIdle();
        expect(task).toHaveBeenCalledTimes(1);
    });

    it("without idle callbacks (WebKit), runs shortly after the paint", () => {
        vi.stubGlobal("requestIdleCallback", undefined);
        const task = vi.fn();
        whenIdleAfterPaint(task);
        drawFrame();
        vi.advanceTimersByTime(10);
        expect(task).not.toHaveBeenCalled();
        vi.advanceTimersByTime(100);
        expect(task).toHaveBeenCalledTimes(1);
    });

    it.each([
        ["before the frame", () => {}],
        ["after the frame", () => drawFrame()],
        ["after the paint", () => (drawFrame(), vi.advanceTimersByTime(0))],
    ])("cancelled %s, never runs", (_when, progress) => {
        const task = vi.fn();
        const cancel = whenIdleAfterPaint(task);
        progress();
        cancel();
        drawFrame();
        vi.advanceTimersByTime(2000);
        goIdle();
        expect(task).not.toHaveBeenCalled();
    });
});
