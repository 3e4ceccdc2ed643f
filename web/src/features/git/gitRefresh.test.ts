import { describe, expect, test } from "vitest";
import { GitRefreshController, REFRESH_COOLDOWN_MS, REFRESH_DEBOUNCE_MS, REFRESH_POLL_MS, type RefreshTimers } from "./gitRefreshController";
import { actionPaths, changeCount, commitFiles, GitStatusStore, sameProjectPath, splitChanges, visibleRowRange, type GitFileStatus, type GitRepoInfo } from "./gitStatusModel";

class FakeTimers implements RefreshTimers {
    time = 0;
    private next = 1;
    private readonly timers = new Map<number, { at: number; fn: () => void; every?: number }>();
    now = () => this.time;
    setTimeout = (fn: () => void, ms: number) => this.add(fn, ms);
    setInterval = (fn: () => void, ms: number) => this.add(fn, ms, ms);
    clearTimeout = (handle: unknown) => void this.timers.delete(handle as number);
    clearInterval = (handle: unknown) => void this.timers.delete(handle as number);
    private add(fn: () => void, ms: number, every?: number): number {
        const id = this.next++;
        this.timers.set(id, { at: this.time + ms, fn, every });
        return id;
    }
    async advance(ms: number): Promise<void> {
        const end = this.time + ms;
        for (;;) {
            const due = [...this.timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
            if (due === undefined) break;
            const [id, timer] = due;
            this.time = timer.at;
            if (timer.every !== undefined) timer.at += timer.every;
            else this.timers.delete(id);
            timer.fn();
            await flush();
        }
        this.time = end;
        await flush();
    }
}

async function flush(): Promise<void> {
    for (let i = 0; i < 5; i++) await Promise.resolve();
}

function file(path: string, staged: boolean, statusType: GitFileStatus["statusType"] = "modified", oldPath: string | null = null): GitFileStatus {
    return { path, oldPath, statusType, staged, insertions: 1, deletions: 0 };
}

function setup() {
    const timers = new FakeTimers();
    const store = new GitStatusStore();
    const calls: string[] = [];
    let answer: (info: GitRepoInfo) => void = () => {};
    const deps = {
        store,
        timers,
        repoInfo: (project: string) => {
            calls.push(project);
            return new Promise<GitRepoInfo>((resolve) => (answer = resolve));
        },
        status: async () => [file("a.txt", false)],
    };
    const controller = new GitRefreshController(deps);
    const info: GitRepoInfo = { isRepo: true, branchInfo: { branchName: "main", ahead: 0, behind: 0, isDetached: false, operationState: "clean" } };
    return { timers, store, calls, controller, finish: async () => { answer(info); await flush(); } };
}

describe("GitRefreshController", () => {
    test("activation refreshes at once and polls; a burst of requests gives one refresh after the debounce and the cooldown", async () => {
        const { timers, calls, controller, finish, store } = setup();
        controller.setProject("/p");
        expect(calls).toEqual([]);  // inactive: only due
        expect(controller.isDue).toBe(true);
        controller.setActive(true);
        expect(calls).toEqual(["/p"]);
        await finish();
        expect(store.get("/p").fileStatuses).toHaveLength(1);

        controller.request();
        controller.request();
        await timers.advance(REFRESH_DEBOUNCE_MS);
        expect(calls).toHaveLength(1);  // held by the cooldown
        await timers.advance(REFRESH_COOLDOWN_MS);
        expect(calls).toHaveLength(2);
        await finish();

        await timers.advance(REFRESH_POLL_MS);
        expect(calls).toHaveLength(3);
        await finish();
        controller.setActive(false);
        await timers.advance(REFRESH_POLL_MS * 3);
        expect(calls).toHaveLength(3);
        controller.request();
        expect(controller.isDue).toBe(true);
    });

    test("no refresh while one runs or an operation is marked; the last operation's end asks for one", async () => {
        const { timers, calls, controller, finish } = setup();
        controller.setProject("/p");
        controller.setActive(true);
        controller.refreshNow();  // one runs already
        expect(calls).toHaveLength(1);
        await finish();
        await timers.advance(REFRESH_COOLDOWN_MS);
        expect(calls).toHaveLength(2);  // the held request ran once the cooldown ended
        await finish();
        await timers.advance(REFRESH_COOLDOWN_MS);

        const first = controller.beginOperation();
        const second = controller.beginOperation();
        controller.refreshNow();
        expect(calls).toHaveLength(2);
        controller.endOperation(first);
        await timers.advance(REFRESH_DEBOUNCE_MS);
        expect(calls).toHaveLength(2);
        controller.endOperation(second);
        await timers.advance(REFRESH_DEBOUNCE_MS);
        expect(calls).toHaveLength(3);
    });

    test("an answer that arrives after a newer refresh started changes nothing", () => {
        const store = new GitStatusStore();
        const old = store.begin("/p");
        const fresh = store.begin("/p");
        expect(store.apply("/p", old, { fileStatuses: [file("stale.txt", false)] })).toBe(false);
        expect(store.get("/p").fileStatuses).toEqual([]);
        expect(store.apply("/p", fresh, { fileStatuses: [file("new.txt", false)] })).toBe(true);
        expect(store.applySnapshot({ generation: fresh, projectPath: "/p/", isRepo: true, statuses: [], branch: null })).toBe(false);
        expect(store.applySnapshot({ generation: fresh + 1, projectPath: "/p/", isRepo: true, statuses: [], branch: null })).toBe(true);
        expect(store.get("/p").fileStatuses).toEqual([]);
    });
});

describe("git status model", () => {
    test("a commit with nothing staged names every unstaged file, a rename's two paths each once", () => {
        const statuses = [file("new.txt", false, "renamed", "old.txt"), file("b.txt", false), file("b.txt", false)];
        expect(commitFiles(statuses)).toEqual(["old.txt", "new.txt", "b.txt"]);
        expect(commitFiles([...statuses, file("c.txt", true)])).toEqual([]);
        expect(actionPaths([file("x", true, "renamed", "w"), file("w", false)])).toEqual(["w", "x"]);
        expect(changeCount([file("a", true), file("a", false), file("b", false)])).toBe(2);
        expect(splitChanges([file("a", true), file("a", false)]).staged).toHaveLength(1);
    });

    test("project paths compare by separators and trailing slash, keeping case", () => {
        expect(sameProjectPath("/home/u/p/", "/home/u/p")).toBe(true);
        expect(sameProjectPath("C:\\p", "C:/p")).toBe(true);
        expect(sameProjectPath("/home/u/P", "/home/u/p")).toBe(false);
    });

    test("the virtualised list draws the rows in view with eight more either side", () => {
        expect(visibleRowRange(1000, 0, 0)).toEqual({ start: 0, end: 40 });
        expect(visibleRowRange(1000, 22 * 100, 220)).toEqual({ start: 92, end: 118 });
        expect(visibleRowRange(5, 0, 500)).toEqual({ start: 0, end: 5 });
    });
});
