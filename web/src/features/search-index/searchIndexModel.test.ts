import { describe, expect, it } from "vitest";
import { clampSplit, keepInside } from "../content-search/GlobalTextSearch";
import { indexTask, parseQuotaGiB, quotaBytes, relocatedCacheRoot, sameProject } from "./searchIndexModel";
import { status } from "./searchIndexTesting";

describe("the search index model", () => {
    it("compares project paths exactly, apart from separators", () => {
        const cases: [string, string, boolean][] = [
            ["/work/App", "/work/App", true],
            ["/work/App/", "/work/App", true],
            ["C:\\work\\App", "C:/work/App", true],
            ["/work/App", "/work/app", false],
            ["/work/App", "/work/Apps", false],
        ];
        for (const [a, b, same] of cases) expect(sameProject(a, b), `${a} ${b}`).toBe(same);
        expect(sameProject(null, "/a")).toBe(false);
    });

    it("counts the index as a task only while it works or is in trouble", () => {
        expect(indexTask(status({ state: "ready" }), false)).toBeNull();
        expect(indexTask(status({ state: "building", enabled: false }), false)).toBeNull();
        expect(indexTask(status({ state: "paused" }), false)).toBeNull();
        expect(indexTask(null, true)).toEqual({ state: "unavailable", percent: null, error: null });
        expect(indexTask(status({ state: "preflight", processedFiles: 40, totalFiles: null }), false)?.percent).toBeNull();
        expect(indexTask(status({ state: "building", processedFiles: 1, totalFiles: 3 }), false)?.percent).toBe(33);
        expect(indexTask(status({ state: "building", processedFiles: 9, totalFiles: 0 }), false)?.percent).toBeNull();
        expect(indexTask(status({ state: "failed", error: "boom" }), false)).toEqual({ state: "failed", percent: null, error: "boom" });
    });

    it("takes quotas in quarter GiB from 0.25 to 1,024, an empty field as 5", () => {
        const cases: [string, number | null][] = [
            ["", 5],
            ["0.25", 0.25],
            ["0.5", 0.5],
            ["0.3", null],
            ["0.2", null],
            ["1024", 1024],
            ["1024.25", null],
            ["-1", null],
            ["abc", null],
        ];
        for (const [text, value] of cases) expect(parseQuotaGiB(text), text).toBe(value);
        expect(quotaBytes(0.25)).toBe(268_435_456);
    });

    it("puts a relocated cache in its own folder below the chosen one", () => {
        expect(relocatedCacheRoot("D:\\data\\")).toBe("D:\\data/Mivora Search Index");
        expect(relocatedCacheRoot("/mnt/big/")).toBe("/mnt/big/Mivora Search Index");
        expect(relocatedCacheRoot("/mnt/big")).toBe("/mnt/big/Mivora Search Index");
    });

    it("keeps the search panel inside the window and its split between 20 and 80 %", () => {
        expect(keepInside({ left: -50, top: 900, width: 700, height: 400 }, 1000, 800)).toEqual({ left: 8, top: 392, width: 700, height: 400 });
        expect(keepInside({ left: 0, top: 0, width: 2000, height: 400 }, 1000, 800).width).toBe(984);
        expect([clampSplit(10), clampSplit(42), clampSplit(95)]).toEqual([20, 42, 80]);
    });
});
