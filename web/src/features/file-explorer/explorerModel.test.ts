import { describe, expect, it } from "vitest";
import { MemoryStorage } from "../../testing/memoryStorage";
import {
    EXPANDED_STORAGE_KEY, isInside, isValidEntryName, loadExpandedPaths, normalizeExplorerPath, rangeBetween, saveExpandedPaths, targetFolder, visibleRows, type FileTreeEntry,
} from "./explorerModel";
import { changedFilePaths, emptyQueryEntries, loadRecentPicks, matchRanges, rememberPick } from "./quickSearchModel";

const file = (path: string, ignored = false): FileTreeEntry => ({ name: path.split("/").pop()!, path, kind: "file", hasChildren: false, ignored });
const dir = (path: string, ignored = false): FileTreeEntry => ({ name: path.split("/").pop()!, path, kind: "directory", hasChildren: true, ignored });

describe("explorer paths", () => {
    it.each([
        ["/p/app", "/p/ap", false], ["/p/ap/x", "/p/ap", true], ["/p/ap", "/p/ap/", true], ["/p/App", "/p/app", false],
        ["C:\\p\\a", "C:/p", true], ["/p//a///", "/p", true], ["/q", "/", true],
    ])("%s inside %s: %s", (path, folder, inside) => {
        expect(isInside(path, folder)).toBe(inside);
    });

    it("normalises separators but keeps case", () => {
        expect(normalizeExplorerPath("C:\\Proj\\\\Src\\")).toBe("C:/Proj/Src");
    });

    it.each([["a:b", false], ["", false], ["  ", false], [".", false], ["..", false], ["a/b", false], ["a\\b", false], ["x*?", false], ["<a>", false], ["a|b", false], ["\"q\"", false], [" ok.txt ", true], ["..hidden", true], ["名前", true]])("name %j valid: %s", (name, valid) => {
        expect(isValidEntryName(name)).toBe(valid);
    });
});

describe("stored expanded folders", () => {
    it("keeps only the twenty most recently written projects, and drops a project with none", () => {
        const storage = new MemoryStorage();
        for (let index = 0; index < 21; index += 1) saveExpandedPaths(storage, `/work/p${index}`, [`/work/p${index}/src`]);
        const table = JSON.parse(storage.getItem(EXPANDED_STORAGE_KEY)!) as Record<string, string[]>;
        expect(Object.keys(table)).toHaveLength(20);
        expect(table["/work/p0"]).toBeUndefined();
        expect(loadExpandedPaths(storage, "/WORK/P20/")).toEqual(["/work/p20/src"]);
        saveExpandedPaths(storage, "/work/p1", ["/work/p1/a"]); // rewritten: moves to the end
        expect(Object.keys(JSON.parse(storage.getItem(EXPANDED_STORAGE_KEY)!)).at(-1)).toBe("/work/p1");
        saveExpandedPaths(storage, "/work/p1", []);
        expect(loadExpandedPaths(storage, "/work/p1")).toEqual([]);
        expect(Object.keys(JSON.parse(storage.getItem(EXPANDED_STORAGE_KEY)!))).toHaveLength(19);
    });

    it("starts empty from damaged storage", () => {
        const storage = new MemoryStorage();
        storage.setItem(EXPANDED_STORAGE_KEY, "{not json");
        expect(loadExpandedPaths(storage, "/p")).toEqual([]);
    });
});

describe("tree rows", () => {
    const root = [dir("/p/src"), file("/p/a.txt")];
    const children = new Map([["/p/src", [dir("/p/src/lib"), file("/p/src/main.ts")]], ["/p/src/lib", [file("/p/src/lib/x.ts")]]]);

    it("shows the children of expanded folders only, with their depth", () => {
        const rows = visibleRows(root, children, new Set(["/p/src"]));
        expect(rows.map((row) => [row.entry.path, row.depth, row.expanded])).toEqual([
            ["/p/src", 0, true], ["/p/src/lib", 1, false], ["/p/src/main.ts", 1, false], ["/p/a.txt", 0, false],
        ]);
        expect(rangeBetween(rows, "/p/a.txt", "/p/src/lib")).toEqual(["/p/src/lib", "/p/src/main.ts", "/p/a.txt"]);
    });

    it("targets the selected folder, the selected file's folder, else the root", () => {
        expect(targetFolder(dir("/p/src"), "/p")).toBe("/p/src");
        expect(targetFolder(file("/p/src/main.ts"), "/p")).toBe("/p/src");
        expect(targetFolder(undefined, "/p")).toBe("/p");
    });
});

describe("quick search lists", () => {
    it("lists open tabs first, then picks, changes and root entries, each once, stopping at ten", () => {
        const tabs = ["/p/t1.ts", "/p/t2.ts", "/p/t3.ts"];
        const changed = Array.from({ length: 8 }, (_, index) => `/p/c${index}.ts`);
        const entries = emptyQueryEntries(tabs, ["/p/T1.ts"], changed, [dir("/p/src"), file("/p/z.txt")]);
        expect(entries.map((entry) => entry.path)).toEqual([...tabs, ...changed.slice(0, 7)]);
        const few = emptyQueryEntries([], [], [], [dir("/p/b"), file("/p/ignored.log", true), file("/p/B.txt"), file("/p/a.txt"), dir("/p/a")]);
        expect(few.map((entry) => entry.path)).toEqual(["/p/a.txt", "/p/B.txt", "/p/ignored.log", "/p/a", "/p/b"]);
    });

    it("takes the changed files of a git status as absolute paths, each once and without deleted ones", () => {
        const statuses = [
            { path: "src/a.ts", statusType: "modified" },
            { path: "src/a.ts", statusType: "added" },
            { path: "gone.ts", statusType: "deleted" },
            { path: "new.ts", statusType: "untracked" },
        ];
        expect(changedFilePaths("/p/", statuses)).toEqual(["/p/src/a.ts", "/p/new.ts"]);
    });

    it("remembers picks newest first, without case duplicates, at most twenty", () => {
        const storage = new MemoryStorage();
        for (let index = 0; index < 25; index += 1) rememberPick(storage, "/P", `/p/f${index}`);
        rememberPick(storage, "/p", "/P/F24");
        const picks = loadRecentPicks(storage, "/p");
        expect(picks).toHaveLength(20);
        expect(picks[0]).toBe("/P/F24");
        expect(picks.filter((path) => path.toLowerCase() === "/p/f24")).toHaveLength(1);
    });

    it.each([["FileExplorer.tsx", "explorer", [[4, 12]]], ["FileExplorer.tsx", "fxp", [[0, 1], [5, 7]]], ["main.ts", "zz", []]] as const)("highlights %s for %s", (name, query, ranges) => {
        expect(matchRanges(name, query)).toEqual(ranges);
    });
});
