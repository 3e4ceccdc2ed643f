import { describe, expect, it, vi } from "vitest";
import { CLIPBOARD_CACHE_STORAGE_KEY, CLIPBOARD_SYNC_RETRY_MS, ClipboardSessionSync } from "./clipboardSessionSync";

function memoryStorage() {
    const items = new Map<string, string>();
    return { getItem: (key: string) => items.get(key) ?? null, setItem: (key: string, value: string) => void items.set(key, value), items };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("the clipboard session bookkeeping", () => {
    it("reports disappeared ids until acknowledged, and retries a failed report after 30 s", async () => {
        const storage = memoryStorage();
        const calls: Array<[string[], string[]]> = [];
        let fail = false;
        const timers: Array<{ run: () => void; ms: number }> = [];
        const sync = new ClipboardSessionSync({
            storage,
            sync: async (present, removed) => {
                calls.push([present, removed]);
                if (fail) throw new Error("offline");
            },
            now: () => 1000,
            setTimer: (run, ms) => timers.push({ run, ms }),
            logger: { warn: vi.fn() },
        });
        sync.update(["a", "b"]);
        await flush();
        expect(calls).toEqual([[["a", "b"], []]]);

        fail = true;
        sync.update(["a"]);
        await flush();
        expect(calls[1]).toEqual([["a"], ["b"]]);
        expect(JSON.parse(storage.items.get(CLIPBOARD_CACHE_STORAGE_KEY)!)).toEqual({ removed: { b: 1000 } });
        expect(timers.map((timer) => timer.ms)).toEqual([CLIPBOARD_SYNC_RETRY_MS]);

        fail = false;
        timers[0]!.run();
        await flush();
        expect(calls[2]).toEqual([["a"], ["b"]]);
        expect(JSON.parse(storage.items.get(CLIPBOARD_CACHE_STORAGE_KEY)!)).toEqual({ removed: {} });
    });

    it("a record left by an earlier run is sent with the first report", async () => {
        const storage = memoryStorage();
        storage.setItem(CLIPBOARD_CACHE_STORAGE_KEY, JSON.stringify({ removed: { old: 5, a: 6 } }));
        const calls: Array<[string[], string[]]> = [];
        const sync = new ClipboardSessionSync({ storage, sync: async (present, removed) => void calls.push([present, removed]) });
        sync.update(["a"]);
        await flush();
        // "a" is known again, so it is not reported removed; both records are done with.
        expect(calls).toEqual([[["a"], ["old"]]]);
        expect(JSON.parse(storage.items.get(CLIPBOARD_CACHE_STORAGE_KEY)!)).toEqual({ removed: {} });
    });
});
