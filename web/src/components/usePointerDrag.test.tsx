// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installBrowserStubs } from "../testing/browserStubs";
import { usePointerDrag } from "./usePointerDrag";

function Handle({ onPosition }: { onPosition(x: number, y: number): void }) {
    const beginDrag = usePointerDrag("test-dragging");
    return <div role="separator" onPointerDown={(event) => beginDrag(event, onPosition)} />;
}

/** Animation frames run only when the test says so; a cancelled one never runs. */
let frames: Array<FrameRequestCallback | null>;

beforeAll(installBrowserStubs);

beforeEach(() => {
    frames = [];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal("cancelAnimationFrame", (id: number) => {
        frames[id - 1] = null;
    });
});

afterEach(() => {
    cleanup();
    vi.unstubAllGlobals();
});

function runFrames() {
    for (const [index, frame] of frames.entries()) {
        frames[index] = null;
        frame?.(0);
    }
}

const pointer = (type: string, x: number, y = 0) => window.dispatchEvent(new MouseEvent(type, { clientX: x, clientY: y }));

describe("usePointerDrag", () => {
    it("marks the body while dragging and ends with the release's own position", () => {
        const onPosition = vi.fn();
        render(<Handle onPosition={onPosition} />);
        fireEvent.pointerDown(screen.getByRole("separator"), { button: 0, clientX: 1 });
        expect(document.body.classList.contains("test-dragging")).toBe(true);
        pointer("pointermove", 10, 5);
        pointer("pointermove", 20, 6);
        pointer("pointerup", 30, 7);
        // The frame armed by the moves was dropped: the release applied at once.
        runFrames();
        expect(onPosition.mock.calls).toEqual([[30, 7]]);
        expect(document.body.classList.contains("test-dragging")).toBe(false);
        pointer("pointermove", 40);
        runFrames();
        expect(onPosition).toHaveBeenCalledTimes(1);
    });

    it.each<[string, () => void]>([
        ["a cancelled pointer", () => pointer("pointercancel", 50)],
        ["the component going away", () => cleanup()],
    ])("%s stops the drag without applying the pending position", (_name, end) => {
        const onPosition = vi.fn();
        render(<Handle onPosition={onPosition} />);
        fireEvent.pointerDown(screen.getByRole("separator"), { button: 0, clientX: 1 });
        pointer("pointermove", 10);
        end();
        runFrames();
        pointer("pointerup", 60);
        expect(onPosition).not.toHaveBeenCalled();
        expect(document.body.classList.contains("test-dragging")).toBe(false);
    });

    it("a new drag replaces one still running", () => {
        const first = vi.fn();
        const second = vi.fn();
        const { rerender } = render(<Handle onPosition={first} />);
        fireEvent.pointerDown(screen.getByRole("separator"), { button: 0, clientX: 1 });
        pointer("pointermove", 10);
        rerender(<Handle onPosition={second} />);
        fireEvent.pointerDown(screen.getByRole("separator"), { button: 0, clientX: 2 });
        pointer("pointermove", 20);
        runFrames();
        pointer("pointerup", 30);
        expect(first).not.toHaveBeenCalled();
        expect(second.mock.calls).toEqual([[20, 0], [30, 0]]);
    });
});
