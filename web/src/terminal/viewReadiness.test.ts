import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { markTerminalViewGone, markTerminalViewReady, waitForTerminalView } from "./viewReadiness";

beforeEach(() => {
    vi.useFakeTimers();
});

afterEach(() => {
    vi.useRealTimers();
});

describe("terminal view readiness", () => {
    it("resolves at once for a ready view and when a view becomes ready", async () => {
        markTerminalViewReady("a");
        await expect(waitForTerminalView("a")).resolves.toBeUndefined();
        markTerminalViewGone("a");
        const waiting = waitForTerminalView("a");
        await vi.advanceTimersByTimeAsync(14_000);
        markTerminalViewReady("a");
        await expect(waiting).resolves.toBeUndefined();
        markTerminalViewGone("a");
    });

    it("rejects after 15 s without a view", async () => {
        const waiting = waitForTerminalView("b");
        const check = expect(waiting).rejects.toThrow("Terminal view did not become ready");
        await vi.advanceTimersByTimeAsync(15_000);
        await check;
    });

    it("counts two views of one session separately", async () => {
        markTerminalViewReady("c");
        markTerminalViewReady("c");
        markTerminalViewGone("c");
        await expect(waitForTerminalView("c", 10)).resolves.toBeUndefined();
        markTerminalViewGone("c");
        const check = expect(waitForTerminalView("c", 10)).rejects.toThrow("Terminal view did not become ready");
        await vi.advanceTimersByTimeAsync(10);
        await check;
    });

    it("stops waiting when aborted", async () => {
        const abort = new AbortController();
        const waiting = waitForTerminalView("d", 15_000, abort.signal);
        abort.abort(new Error("tab closed"));
        await expect(waiting).rejects.toThrow("tab closed");
    });
});
