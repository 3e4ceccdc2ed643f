import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RecoverySaver } from "./recoverySaver";
import type { WorkspaceRecoveryPayload } from "./recoveryPayload";
import { emptyWorkspace } from "../../workspace/workspace";

function payload(updatedAt: number, name = "a"): WorkspaceRecoveryPayload {
    return { version: 1, projectPath: "/p", updatedAt, sessions: [{ id: name } as never], workspace: emptyWorkspace(), editorViews: {}, diffs: {} };
}

interface Deferred {
    resolve(): void;
    reject(error: unknown): void;
}

function harness() {
    let current: WorkspaceRecoveryPayload | null = payload(1);
    const calls: Array<{ payload: WorkspaceRecoveryPayload; done: Deferred }> = [];
    const errors: string[] = [];
    let clock = 1;
    const saver = new RecoverySaver({
        build: () => (current === null ? null : { ...current, updatedAt: clock++ }),
        save: (_path, sent) =>
            new Promise<void>((resolve, reject) => {
                calls.push({ payload: sent, done: { resolve, reject } });
            }),
        onError: (message) => errors.push(message),
    });
    return {
        saver,
        calls,
        errors,
        set(next: WorkspaceRecoveryPayload | null) {
            current = next;
        },
    };
}

beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
});

describe("RecoverySaver", () => {
    it("saves 750 ms after the last change, once for a burst", async () => {
        const h = harness();
        h.saver.notify();
        await vi.advanceTimersByTimeAsync(500);
        h.saver.notify();
        await vi.advanceTimersByTimeAsync(749);
        expect(h.calls).toHaveLength(0);
        await vi.advanceTimersByTimeAsync(1);
        expect(h.calls).toHaveLength(1);
    });

    it("sends nothing while the payload equals the last one but for its time", async () => {
        const h = harness();
        h.saver.notify();
        await vi.advanceTimersByTimeAsync(750);
        h.calls[0]!.done.resolve();
        h.saver.notify();
        await vi.advanceTimersByTimeAsync(750);
        expect(h.calls).toHaveLength(1);
        h.set(payload(1, "b"));
        h.saver.notify();
        await vi.advanceTimersByTimeAsync(750);
        expect(h.calls).toHaveLength(2);
    });

    it("sends nothing while no payload may be built (phase not ready)", async () => {
        const h = harness();
        h.set(null);
        h.saver.notify();
        await vi.advanceTimersByTimeAsync(2000);
        await h.saver.flush();
        expect(h.calls).toHaveLength(0);
    });

    it("runs one save at a time, the next after the one in flight", async () => {
        const h = harness();
        h.saver.notify();
        await vi.advanceTimersByTimeAsync(750);
        h.set(payload(1, "b"));
        h.saver.notify();
        await vi.advanceTimersByTimeAsync(750);
        expect(h.calls).toHaveLength(1);
        h.calls[0]!.done.resolve();
        await vi.advanceTimersByTimeAsync(0);
        expect(h.calls.map((call) => call.payload.sessions[0]!.id)).toEqual(["a", "b"]);
    });

    it("flush sends at once and waits for the last save; a failure rejects it and the next try sends again", async () => {
        const h = harness();
        h.saver.notify();
        let settled: string | null = null;
        const flushed = h.saver.flush().then(
            () => (settled = "ok"),
            (error: unknown) => (settled = String(error)),
        );
        expect(h.saver.pending).toBe(false);
        await vi.advanceTimersByTimeAsync(0);
        expect(h.calls).toHaveLength(1);
        expect(settled).toBeNull();
        h.calls[0]!.done.reject("disk full");
        await flushed;
        expect(settled).toBe("disk full");
        expect(h.errors).toEqual(["disk full"]);
        expect(console.warn).toHaveBeenCalledWith("Could not save workspace recovery", "disk full");

        const again = h.saver.flush();
        await vi.advanceTimersByTimeAsync(0);
        expect(h.calls).toHaveLength(2);
        h.calls[1]!.done.resolve();
        await expect(again).resolves.toBeUndefined();
    });
});
