import { describe, expect, it, vi } from "vitest";
import { RestoreQueue } from "./restoreQueue";

function harness(enabled = { value: true }) {
    const started: string[] = [];
    const finishers = new Map<string, () => void>();
    const signals = new Map<string, AbortSignal>();
    const queue = new RestoreQueue({
        enabled: () => enabled.value,
        run: (id, signal) => {
            started.push(id);
            signals.set(id, signal);
            return new Promise<void>((resolve) => finishers.set(id, resolve));
        },
    });
    const finish = async (id: string) => {
        finishers.get(id)?.();
        // Let the queue's settlement chain run.
        for (let i = 0; i < 5; i++) await Promise.resolve();
    };
    const settle = async () => {
        for (let i = 0; i < 5; i++) await Promise.resolve();
    };
    return { queue, started, signals, finish, settle, enabled };
}

describe("restore queue", () => {
    it("runs two entries at a time, in the queue's order, without duplicates", async () => {
        const { queue, started, finish, settle } = harness();
        queue.set(["focused", "active", "focused", "other-1", "other-2"]);
        await settle();
        expect(started).toEqual(["focused", "active"]);
        await finish("active");
        expect(started).toEqual(["focused", "active", "other-1"]);
        await finish("focused");
        await finish("other-1");
        await finish("other-2");
        expect(started).toEqual(["focused", "active", "other-1", "other-2"]);
    });

    it("takes nothing while disabled and starts when resumed", async () => {
        const { queue, started, settle, enabled } = harness({ value: false });
        queue.set(["a", "b", "c"]);
        await settle();
        expect(started).toEqual([]);
        enabled.value = true;
        queue.resume();
        await settle();
        expect(started).toEqual(["a", "b"]);
    });

    it("stops taking entries when it turns disabled and empties on an empty list", async () => {
        const { queue, started, finish, enabled } = harness();
        queue.set(["a", "b", "c", "d"]);
        enabled.value = false;
        await finish("a");
        expect(started).toEqual(["a", "b"]);
        enabled.value = true;
        queue.set([]);
        await finish("b");
        expect(started).toEqual(["a", "b"]);
    });

    it("aborts the attempt of a session whose tab disappeared and drops waiting entries", async () => {
        const { queue, started, signals, settle, finish } = harness();
        queue.set(["a", "b", "c"]);
        await settle();
        queue.abort("a");
        queue.abort("c");
        expect(signals.get("a")?.aborted).toBe(true);
        expect(queue.isPending("c")).toBe(false);
        await finish("a");
        await finish("b");
        expect(started).toEqual(["a", "b"]);
    });

    it("does not queue again a session being restored, and survives a failing attempt", async () => {
        const warn = vi.fn();
        const started: string[] = [];
        const queue = new RestoreQueue({
            enabled: () => true,
            warn,
            run: async (id) => {
                started.push(id);
                if (id === "bad") throw new Error("boom");
            },
        });
        queue.set(["bad", "ok"]);
        queue.set(["bad", "ok", "next"]);
        for (let i = 0; i < 10; i++) await Promise.resolve();
        expect(started).toEqual(["bad", "ok", "next"]);
        expect(warn).toHaveBeenCalledWith("Could not restore terminal session:", expect.any(Error));
    });

    it("aborts everything when disposed", async () => {
        const { queue, signals, started, settle, finish } = harness();
        queue.set(["a", "b", "c"]);
        await settle();
        queue.dispose();
        expect([...signals.values()].every((signal) => signal.aborted)).toBe(true);
        await finish("a");
        expect(started).toEqual(["a", "b"]);
    });
});
