import { describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "../../testing/memoryStorage";
import { STORAGE_KEYS } from "../../storage/storageKeys";
import type { RecentProject } from "./recentProjectsSlice";
import {
    localChange,
    mergeEntries,
    normalizeRecentPath,
    RECENT_PROJECTS_REQUEST,
    RECENT_PROJECTS_SNAPSHOT,
    RecentProjectsSync,
    visibleProjects,
    type RecentProjectEntry,
} from "./recentProjects";

const project = (path: string, lastOpenedAt: number): RecentProject => ({ path, name: path.split("/").pop()!, lastOpenedAt });
const entry = (path: string, revision: number, lastOpenedAt = revision, removed = false): RecentProjectEntry => ({ project: project(path, lastOpenedAt), revision, removed });

describe("recent-project entries", () => {
    it.each([
        ["C:\\Work\\Proj\\", "c:/work/proj"],
        ["\\\\Server\\Share", "//server/share"],
        ["/home/Me/proj/", "/home/Me/proj"],
        ["/", "/"],
    ])("normalises %s to %s", (path, key) => expect(normalizeRecentPath(path)).toBe(key));

    it("keeps the higher revision, and on a tie the higher JSON text, whatever the order", () => {
        const a = entry("/p", 5, 1);
        const b = entry("/p/", 7, 0, true);
        const c = entry("/p", 7, 3);
        for (const lists of [[[a], [b], [c]], [[c], [b], [a]], [[b, c, a]]]) {
            const merged = mergeEntries(...(lists as RecentProjectEntry[][]));
            expect(merged).toHaveLength(1);
            expect(merged[0]).toEqual(JSON.stringify(b) > JSON.stringify(c) ? b : c);
        }
    });

    it("shows non-removed projects newest first, ties by path, at most ten", () => {
        const entries = [
            ...Array.from({ length: 11 }, (_, i) => entry(`/p${String(i).padStart(2, "0")}`, 1, i)),
            entry("/tie-b", 1, 5),
            entry("/gone", 9, 100, true),
        ];
        const shown = visibleProjects(entries).map((p) => p.path);
        expect(shown).toHaveLength(10);
        expect(shown.slice(0, 3)).toEqual(["/p10", "/p09", "/p08"]);
        expect(shown.indexOf("/p05")).toBe(shown.indexOf("/tie-b") - 1);
        expect(shown).not.toContain("/gone");
    });

    it("a local change gives changed projects a new revision and tombstones the ones that left", () => {
        const known = [entry("/a", 10), entry("/b", 10)];
        const next = localChange(known, [project("/c", 50), project("/a", 10)], 20);
        expect(next).toEqual([
            entry("/a", 10),
            { project: project("/b", 10), revision: 20, removed: true },
            { project: project("/c", 50), revision: 20, removed: false },
        ]);
        // The revision never goes below the highest known one.
        expect(localChange([entry("/a", 900)], [], 20)[0]!.revision).toBe(901);
    });
});

/** Windows sharing one storage and one event bus that delivers in a later task. */
function bus() {
    const storage = new MemoryStorage();
    const handlers = new Map<string, Set<(payload: unknown) => void>>();
    const emit = (event: string, payload?: unknown) => {
        const copy = payload === undefined ? undefined : JSON.parse(JSON.stringify(payload));
        queueMicrotask(() => handlers.get(event)?.forEach((handler) => handler(copy)));
    };
    const listen = async (event: string, handler: (payload: unknown) => void) => {
        if (!handlers.has(event)) handlers.set(event, new Set());
        handlers.get(event)!.add(handler);
        return () => handlers.get(event)!.delete(handler);
    };
    return { storage, emit: vi.fn(emit), listen };
}

function windowOn(shared: ReturnType<typeof bus>, now: () => number, existing?: (paths: string[]) => Promise<string[]>) {
    let shown: RecentProject[] = [];
    const sync = new RecentProjectsSync({
        storage: () => shared.storage,
        emit: shared.emit,
        listen: shared.listen,
        show: (projects) => (shown = projects),
        initial: () => [],
        existing,
        now,
    });
    return { sync, shown: () => shown };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("RecentProjectsSync", () => {
    it("two windows changing their lists at the same moment converge to the same ten entries", async () => {
        const shared = bus();
        const a = windowOn(shared, () => 1000);
        const b = windowOn(shared, () => 1000);
        await a.sync.start();
        await b.sync.start();
        a.sync.setList(Array.from({ length: 8 }, (_, i) => project(`/a${i}`, 100 + i)));
        b.sync.setList(Array.from({ length: 8 }, (_, i) => project(`/b${i}`, 200 + i)));
        await settle();
        a.sync.touch({ path: "/shared", name: "shared" });
        b.sync.touch({ path: "/other", name: "other" });
        await settle();
        expect(a.shown()).toEqual(b.shown());
        expect(a.shown()).toHaveLength(10);
        expect(a.sync.snapshot).toEqual(b.sync.snapshot);
        expect(JSON.parse(shared.storage.getItem(STORAGE_KEYS.recentProjects)!)).toEqual(a.sync.snapshot);
    });

    it("a new window takes the stored entries and asks the others for theirs", async () => {
        const shared = bus();
        shared.storage.setItem(STORAGE_KEYS.recentProjects, JSON.stringify([entry("/kept", 3), entry("/dropped", 4, 4, true)]));
        const w = windowOn(shared, () => 10);
        await w.sync.start();
        expect(w.shown().map((p) => p.path)).toEqual(["/kept"]);
        expect(shared.emit).toHaveBeenCalledWith(RECENT_PROJECTS_REQUEST);
        // Every window answers a request with its snapshot.
        shared.emit(RECENT_PROJECTS_REQUEST);
        await settle();
        expect(shared.emit).toHaveBeenCalledWith(RECENT_PROJECTS_SNAPSHOT, w.sync.snapshot);
    });

    it("drops the projects that no longer exist", async () => {
        const shared = bus();
        shared.storage.setItem(STORAGE_KEYS.recentProjects, JSON.stringify([entry("/here", 3), entry("/gone", 3)]));
        const existing = vi.fn(async (paths: string[]) => paths.filter((path) => path !== "/gone"));
        const w = windowOn(shared, () => 10, existing);
        await w.sync.start();
        expect(w.shown().map((p) => p.path)).toEqual(["/here"]);
        expect(w.sync.snapshot.find((e) => e.project.path === "/gone")).toMatchObject({ removed: true, revision: 10 });
    });
});
