import { describe, expect, it, vi } from "vitest";
import { FileNavigationHub, navigationRange } from "./fileNavigation";

describe("file navigation requests", () => {
    it.each([
        ["a search match", { path: "/p/a.ts", lineNumber: 3, startColumn: 5, endLineNumber: 3, endColumn: 9 }, { startLine: 3, startColumn: 5, endLine: 3, endColumn: 9 }],
        ["a match spanning lines", { path: "/p/a.ts", lineNumber: 3, startColumn: 5, endLineNumber: 6, endColumn: 2 }, { startLine: 3, startColumn: 5, endLine: 6, endColumn: 2 }],
        ["a terminal link's line and column", { path: "/p/a.ts", line: 12, column: 4 }, { startLine: 12, startColumn: 4 }],
        ["a line alone", { path: "/p/a.ts", lineNumber: 7 }, { startLine: 7 }],
        ["an end before the start is dropped", { path: "/p/a.ts", lineNumber: 7, endLineNumber: 2, endColumn: 1 }, { startLine: 7 }],
        ["no line", { path: "/p/a.ts", column: 4 }, null],
        ["a line of 0", { path: "/p/a.ts", lineNumber: 0 }, null],
        ["a fractional line", { path: "/p/a.ts", lineNumber: 1.5 }, null],
    ])("%s", (_name, detail, range) => {
        expect(navigationRange(detail)).toEqual(range);
    });

    it("keeps only the last request per file until a view takes it, once", () => {
        const hub = new FileNavigationHub();
        hub.navigate({ path: "/p/a.ts", lineNumber: 1 });
        hub.navigate({ path: "/p/a.ts/", lineNumber: 9 });
        hub.navigate({ path: "/p/b.ts", lineNumber: 2 });
        expect(hub.take("/p/a.ts")).toEqual({ startLine: 9 });
        expect(hub.take("/p/a.ts")).toBeNull();
        expect(hub.take("/p/b.ts")).toEqual({ startLine: 2 });
    });

    it("hands a request straight to the views showing the file, leaving nothing pending", () => {
        const hub = new FileNavigationHub();
        const shown = vi.fn();
        const stop = hub.watch("/p/a.ts", shown);
        hub.navigate({ path: "/p/a.ts", lineNumber: 4, startColumn: 2 });
        expect(shown).toHaveBeenCalledWith({ startLine: 4, startColumn: 2 });
        expect(hub.take("/p/a.ts")).toBeNull();
        stop();
        hub.navigate({ path: "/p/a.ts", lineNumber: 5 });
        expect(shown).toHaveBeenCalledTimes(1);
        expect(hub.take("/p/a.ts")).toEqual({ startLine: 5 });
    });

    it("compares paths exactly apart from separators: App and app are different files", () => {
        const hub = new FileNavigationHub();
        hub.navigate({ path: "/p/App.ts", lineNumber: 1 });
        expect(hub.take("/p/app.ts")).toBeNull();
        expect(hub.take("\\p\\App.ts")).toEqual({ startLine: 1 });
    });
});
