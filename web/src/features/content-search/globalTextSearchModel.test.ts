import { describe, expect, it } from "vitest";
import {
    addBatch,
    emptyResults,
    matchLineParts,
    splitFilterPatterns,
    type ContentSearchMatch,
} from "./globalTextSearchModel";

function match(path: string, line: number, start: number, end: number, extra: Partial<ContentSearchMatch> = {}): ContentSearchMatch {
    return {
        path,
        relativePath: path.replace("/p/", ""),
        lineNumber: line,
        startColumn: start,
        endLineNumber: line,
        endColumn: end,
        lineText: "const needle = 1;",
        lineTextStartColumn: 1,
        lineTextTruncated: false,
        contextBefore: [],
        contextAfter: [],
        ...extra,
    };
}

describe("globalTextSearchModel", () => {
    it("splits the filter on commas, semicolons and line breaks", () => {
        expect(splitFilterPatterns(" *.ts, src/*.tsx;\n;docs/** \r\n")).toEqual(["*.ts", "src/*.tsx", "docs/**"]);
        expect(splitFilterPatterns("  ")).toEqual([]);
    });

    it("groups by file in arrival order, drops repeats and batches of other searches", () => {
        let r = emptyResults();
        r = addBatch(r, "s2", { searchId: "s1", matches: [match("/p/old.ts", 1, 1, 2)] });
        expect(r.files).toEqual([]);
        r = addBatch(r, "s2", { searchId: "s2", matches: [match("/p/b.ts", 3, 7, 13), match("/p/a.ts", 1, 7, 13)] });
        r = addBatch(r, "s2", { searchId: "s2", matches: [match("/p/b.ts", 3, 7, 13), match("/p/b.ts", 9, 7, 13)] });
        expect(r.files.map((f) => f.path)).toEqual(["/p/b.ts", "/p/a.ts"]);
        expect(r.files[0].matches.map((m) => m.lineNumber)).toEqual([3, 9]);
        expect(addBatch(r, null, { searchId: "s2", matches: [match("/p/c.ts", 1, 1, 2)] })).toBe(r);
    });

    it("marks the match inside a cut line, to the line's end when it spans lines", () => {
        const cut = match("/p/a.ts", 1, 301, 307, { lineText: "zzneedleyy", lineTextStartColumn: 299, lineTextTruncated: true });
        expect(matchLineParts(cut)).toEqual({ leadingEllipsis: true, before: "zz", marked: "needle", after: "yy", trailingEllipsis: true });
        const emoji = match("/p/a.ts", 1, 3, 5, { lineText: "😀😀x" });
        expect(matchLineParts(emoji).marked).toBe("😀");
        const spanning = match("/p/a.ts", 1, 7, 2, { endLineNumber: 2 });
        expect(matchLineParts(spanning)).toMatchObject({ before: "const ", marked: "needle = 1;", after: "" });
    });
});
