import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { GlobalTextSearchSession, type SearchParams } from "./globalTextSearchSession";
import type { ContentSearchMatch, ContentSearchSummary } from "./globalTextSearchModel";

const params = (query: string): SearchParams => ({
    projectPath: "/p",
    scopePath: null,
    query,
    caseSensitive: false,
    wholeWord: false,
    useRegex: false,
    includePatterns: [],
});

const m = (path: string, line: number): ContentSearchMatch => ({
    path,
    relativePath: path,
    lineNumber: line,
    startColumn: 1,
    endLineNumber: line,
    endColumn: 2,
    lineText: "x",
    lineTextStartColumn: 1,
    lineTextTruncated: false,
    contextBefore: [],
    contextAfter: [],
});

describe("GlobalTextSearchSession", () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    function setup() {
        const calls: { cmd: string; args: any }[] = [];
        const answers = new Map<string, (s: ContentSearchSummary) => void>();
        let n = 0;
        const session = new GlobalTextSearchSession({
            invoke: (cmd: string, args: any) => {
                calls.push({ cmd, args });
                if (cmd === "search_project_text") return new Promise((resolve) => answers.set(args.request.searchId, resolve as any));
                return Promise.resolve(null as any);
            },
            newId: () => `id${++n}`,
            setTimer: (fn, ms) => setTimeout(fn, ms),
            clearTimer: (h) => clearTimeout(h as any),
            onChange: () => undefined,
        });
        return { session, calls, answers };
    }

    it("waits 280 ms, and a new query cancels the running search and drops its late batches", async () => {
        const { session, calls, answers } = setup();
        session.update(params("nee"));
        session.update(params("needle"));
        await vi.advanceTimersByTimeAsync(279);
        expect(calls).toEqual([]);
        await vi.advanceTimersByTimeAsync(1);
        expect(calls.map((c) => c.args.request?.query)).toEqual(["needle"]);
        expect(calls[0].args.request.excludePatterns).toEqual([]);
        session.receiveBatch({ searchId: "id1", matches: [m("/p/a", 1)] });
        await vi.advanceTimersByTimeAsync(100);
        expect(session.state.results.files.map((f) => f.path)).toEqual(["/p/a"]);

        session.update(params("other"));
        expect(calls[1]).toEqual({ cmd: "cancel_content_search", args: { searchId: "id1" } });
        expect(session.state.results.files).toEqual([]);
        session.receiveBatch({ searchId: "id1", matches: [m("/p/late", 1)] });
        answers.get("id1")!({ searchId: "id1" } as ContentSearchSummary);
        await vi.advanceTimersByTimeAsync(400);
        expect(session.state.results.files).toEqual([]);
        expect(session.state.status).toBe("searching");
        answers.get("id2")!({ searchId: "id2", matchCount: 0 } as ContentSearchSummary);
        await vi.advanceTimersByTimeAsync(0);
        expect(session.state.status).toBe("done");
        session.close();
        expect(calls.filter((c) => c.cmd === "cancel_content_search")).toHaveLength(1);
    });

    it("an empty query runs nothing; closing cancels the running search", async () => {
        const { session, calls } = setup();
        session.update(params("   "));
        await vi.advanceTimersByTimeAsync(1000);
        expect(calls).toEqual([]);
        session.update(params("abc"));
        await vi.advanceTimersByTimeAsync(280);
        session.close();
        expect(calls.at(-1)).toEqual({ cmd: "cancel_content_search", args: { searchId: "id1" } });
    });
});
