import { describe, expect, it, vi } from "vitest";
import { GitAutoFetch, GitBranchStore, GitRemoteStore, type RemoteState } from "./gitRemoteStores";
import { primaryAction, remoteDialogDefaults, remoteReady, workflowOutcome } from "./gitWorkflowModel";
import type { GitRemoteResult } from "./gitCommands";

const state = (over: Partial<RemoteState> = {}): RemoteState => ({
    remotes: [{ name: "origin", url: "/srv/o.git" }],
    upstream: "refs/remotes/origin/main",
    hasCommit: true,
    branches: ["origin/main", "origin/dev"],
    branchName: "main",
    requiresFetch: false,
    ...over,
});

function deferred<T>() {
    let resolve!: (value: T) => void;
    const promise = new Promise<T>((r) => (resolve = r));
    return { promise, resolve };
}

describe("GitRemoteStore", () => {
    it("holds one busy label per project and clears it when the work fails", async () => {
        const store = new GitRemoteStore();
        const gate = deferred<void>();
        const first = store.withBusy("/p", "push", () => gate.promise.then(() => Promise.reject(new Error("boom"))));
        expect(store.get("/p").busy).toBe("push");
        const ran = vi.fn();
        expect(await store.withBusy("/p", "branch", async () => ran())).toBeUndefined();
        expect(ran).not.toHaveBeenCalled();
        expect(store.isBusy("/other")).toBe(false);
        gate.resolve();
        await expect(first).rejects.toThrow("boom");
        expect(store.get("/p").busy).toBeNull();
    });

    it("shares a running fetch, counts an unsuccessful answer as a failure and backs off", async () => {
        const store = new GitRemoteStore();
        const gate = deferred<GitRemoteResult>();
        const run = vi.fn(() => gate.promise);
        const a = store.fetch("/p", run, { intervalMinutes: 5, now: 0 });
        const b = store.fetch("/p", run, { intervalMinutes: 5, now: 1, forced: true });
        expect(a).not.toBeNull();
        expect(b).toBe(a);
        gate.resolve({ success: false, message: "fatal: no" });
        await a;
        expect(run).toHaveBeenCalledTimes(1);
        expect(store.get("/p").fetch).toMatchObject({ fetching: false, failures: 1, error: "fatal: no" });
        // One failure doubles the 5-minute wait.
        expect(store.fetch("/p", run, { intervalMinutes: 5, now: 599_999 })).toBeNull();
        expect(store.fetch("/p", async () => ({ success: true, message: "" }), { intervalMinutes: 5, now: 600_000 })).not.toBeNull();
    });

    it("a thrown fetch is a failure too, and a busy project is not fetched", async () => {
        const store = new GitRemoteStore();
        await store.fetch("/p", () => Promise.reject("offline"), { intervalMinutes: 1, now: 0 });
        expect(store.get("/p").fetch).toMatchObject({ failures: 1, error: "offline" });
        const gate = deferred<void>();
        void store.withBusy("/p", "commit", () => gate.promise);
        expect(store.fetch("/p", vi.fn(), { intervalMinutes: 1, now: 1e9, forced: true })).toBeNull();
        gate.resolve();
    });

    it("drops a remote state that arrives after a newer request", async () => {
        const store = new GitRemoteStore();
        const slow = deferred<RemoteState>();
        const older = store.refreshRemote("/p", () => slow.promise);
        await store.refreshRemote("/p", async () => state({ branchName: "new" }));
        slow.resolve(state({ branchName: "old" }));
        expect(await older).toBeNull();
        expect(store.get("/p").remote.data?.branchName).toBe("new");
    });
});

describe("GitBranchStore", () => {
    it("keeps the latest answer and an error keeps the last list", async () => {
        const store = new GitBranchStore();
        const item = (name: string) => ({ name, isCurrent: false, isRemote: false, upstream: null, ahead: 0, behind: 0 });
        const slow = deferred<ReturnType<typeof item>[]>();
        const older = store.refresh("/p", () => slow.promise);
        expect(store.get("/p").loading).toBe(true);
        await store.refresh("/p", async () => [item("new")]);
        slow.resolve([item("old")]);
        await older;
        expect(store.get("/p")).toEqual({ branches: [item("new")], loading: false, error: null });
        await store.refresh("/p", () => Promise.reject("locked"));
        expect(store.get("/p")).toEqual({ branches: [item("new")], loading: false, error: "locked" });
    });
});

describe("GitAutoFetch", () => {
    function setup(over: { remotes?: RemoteState["remotes"]; enabled?: boolean; visible?: boolean } = {}) {
        let now = 0;
        const timers: Array<() => void> = [];
        const fetch = vi.fn(async (): Promise<GitRemoteResult> => ({ success: false, message: "fatal: down" }));
        const fetched = vi.fn();
        const remoteStore = new GitRemoteStore();
        const auto = new GitAutoFetch({
            remoteStore,
            isRepo: async () => true,
            remoteState: async () => state({ remotes: over.remotes ?? [{ name: "origin", url: "x" }] }),
            fetch,
            settings: () => ({ enabled: over.enabled ?? true, intervalMinutes: 5 }),
            visible: () => over.visible ?? true,
            now: () => now,
            fetched,
            setInterval: (callback) => timers.push(callback),
            clearInterval: () => timers.splice(0),
        });
        return { auto, fetch, fetched, remoteStore, timers, at: (ms: number) => (now = ms) };
    }

    it("after three failures at a 5-minute interval the next attempt waits 40 minutes", async () => {
        const { auto, fetch, at } = setup();
        await auto.setProject("/p");
        for (const minute of [10, 30]) {
            at(minute * 60_000);
            await auto.check();
        }
        expect(fetch).toHaveBeenCalledTimes(3);
        at(30 * 60_000 + 40 * 60_000 - 1);
        await auto.check();
        expect(fetch).toHaveBeenCalledTimes(3);
        at(30 * 60_000 + 40 * 60_000);
        await auto.check();
        expect(fetch).toHaveBeenCalledTimes(4);
    });

    it.each([
        ["no remotes", { remotes: [] }],
        ["turned off", { enabled: false }],
        ["hidden", { visible: false }],
    ])("does not fetch when %s", async (_name, over) => {
        const { auto, fetch } = setup(over);
        await auto.setProject("/p");
        expect(fetch).not.toHaveBeenCalled();
    });

    it("a success refreshes, and a forced attempt ignores the wait; a project change stops the timer", async () => {
        const { auto, fetch, fetched, timers, remoteStore } = setup();
        fetch.mockResolvedValue({ success: true, message: "" });
        await auto.setProject("/p");
        expect(fetched).toHaveBeenCalledWith("/p");
        expect(await auto.attempt("/p", 5, false)).toBeNull();
        expect(await auto.attempt("/p", 5, true)).toEqual({ success: true, message: "" });
        expect(remoteStore.get("/p").fetch.failures).toBe(0);
        expect(timers).toHaveLength(1);
        auto.setProject(null);
        expect(timers).toHaveLength(0);
    });
});

describe("commit box rules", () => {
    const info = (ahead: number, behind: number, isDetached = false) => ({ branchName: "main", ahead, behind, isDetached, operationState: "clean" });

    it("the remote is ready only with an upstream of the shown branch and no pending fetch", () => {
        expect(remoteReady(state(), info(0, 0))).toBe(true);
        expect(remoteReady(state({ requiresFetch: true }), info(0, 0))).toBe(false);
        expect(remoteReady(state({ upstream: null }), info(0, 0))).toBe(false);
        expect(remoteReady(state({ branchName: "dev" }), info(0, 0))).toBe(false);
        expect(remoteReady(state(), info(0, 0, true))).toBe(false);
        expect(remoteReady(null, info(0, 0))).toBe(false);
    });

    it.each([
        [true, true, 1, 1, "commit"],
        [false, true, 1, 1, "sync"],
        [false, true, 2, 0, "push"],
        [false, true, 0, 3, "pull"],
        [false, true, 0, 0, "none"],
        [false, false, 2, 0, "none"],
    ] as const)("changes %s, ready %s, ahead %i, behind %i -> %s", (changes, ready, ahead, behind, expected) => {
        expect(primaryAction(changes, ready, info(ahead, behind))).toBe(expected);
    });

    it("a failed workflow with a commit id is partial", () => {
        expect(workflowOutcome({ success: true, commitOid: null, failedStage: null, message: "" })).toBe("success");
        expect(workflowOutcome({ success: false, commitOid: "abc", failedStage: "push", message: "x" })).toBe("partial");
        expect(workflowOutcome({ success: false, commitOid: null, failedStage: "prepare", message: "x" })).toBe("failed");
    });

    it("the remote dialogs start from the current configuration", () => {
        expect(remoteDialogDefaults("upstream", state()).upstream).toBe("origin/main");
        expect(remoteDialogDefaults("upstream", state({ upstream: null })).upstream).toBe("origin/main");
        expect(remoteDialogDefaults("add", state()).name).toBe("");
        expect(remoteDialogDefaults("add", state({ remotes: [] })).name).toBe("origin");
        const two = state({ remotes: [{ name: "fork", url: "/f" }, { name: "origin", url: "/o" }] });
        expect(remoteDialogDefaults("manage", two)).toMatchObject({ name: "origin", url: "/o" });
        expect(remoteDialogDefaults("manage", state({ remotes: [{ name: "fork", url: "/f" }] }))).toMatchObject({ name: "fork", url: "/f" });
    });
});
