import { describe, expect, it } from "vitest";
import {
    applyTextEdit,
    bannerKind,
    blockAfterChoice,
    blockEdit,
    findConflictBlocks,
    hasConflictMarkers,
    initialResult,
    markerLines,
    replaceBlock,
    resolveFailureKind,
    sideLabelKeys,
    type BlockChoice,
    type TextEdit,
} from "./conflictModel";

const TWO_BLOCKS = [
    "top",
    "<<<<<<< HEAD",
    "ours 1",
    "=======",
    "theirs 1",
    ">>>>>>> topic",
    "middle",
    "<<<<<<< HEAD",
    "ours 2a",
    "ours 2b",
    "||||||| base",
    "base 2",
    "=======",
    ">>>>>>> topic",
    "end",
].join("\n");

describe("conflict blocks", () => {
    it("finds each block with its sides, the base part left out of ours", () => {
        const blocks = findConflictBlocks(TWO_BLOCKS);
        expect(blocks).toEqual([
            { start: 1, end: 5, ours: ["ours 1"], theirs: ["theirs 1"] },
            { start: 7, end: 13, ours: ["ours 2a", "ours 2b"], theirs: [] },
        ]);
    });

    it.each([
        ["no separator", "<<<<<<< a\nx\n>>>>>>> b\n"],
        ["no closing line", "<<<<<<< a\nx\n=======\ny\n"],
        ["a new opening marker ends the search", "<<<<<<< a\nx\n<<<<<<< c\n=======\n"],
        ["marker lengths differ", "<<<<<<<< a\nx\n=======\ny\n>>>>>>> b\n"],
    ])("is not a block: %s", (_name, text) => {
        expect(findConflictBlocks(text)).toEqual([]);
    });

    it("replaces one block as ours, theirs or both and leaves every other line", () => {
        const [first, second] = findConflictBlocks(TWO_BLOCKS);
        expect(replaceBlock(TWO_BLOCKS, first, "theirs").split("\n").slice(0, 3)).toEqual(["top", "theirs 1", "middle"]);
        const both = replaceBlock(TWO_BLOCKS, second, "both");
        expect(both.endsWith("middle\nours 2a\nours 2b\nend")).toBe(true);
        expect(findConflictBlocks(both)).toHaveLength(1);
        // One block resolved, one left: the markers still keep staging disabled.
        expect(hasConflictMarkers(both)).toBe(true);
        const done = replaceBlock(both, findConflictBlocks(both)[0], "ours");
        expect(hasConflictMarkers(done)).toBe(false);
        expect(done).toBe("top\nours 1\nmiddle\nours 2a\nours 2b\nend");
    });
});

// A step of a session in the result editor: a block choice (the block at `index` among those left)
// or a manual edit the user typed.
type Step = { choose: BlockChoice; index: number } | { type: TextEdit };

const at = (line: number, column = 1) => ({ startLineNumber: line, startColumn: column, endLineNumber: line, endColumn: column });

describe("block choices as editor edits, with ranges found afresh after earlier edits", () => {
    it.each<[string, string, Step[], Array<[number, number]>, string]>([
        [
            "the second block moves up by the lines the first one lost",
            TWO_BLOCKS,
            [{ choose: "ours", index: 0 }, { choose: "theirs", index: 0 }],
            [[2, 6], [4, 11]],
            "top\nours 1\nmiddle\nend",
        ],
        [
            "the last block first, then the first one keeps its lines",
            TWO_BLOCKS,
            [{ choose: "both", index: 1 }, { choose: "theirs", index: 0 }],
            [[8, 14], [2, 6]],
            "top\ntheirs 1\nmiddle\nours 2a\nours 2b\nend",
        ],
        [
            "lines typed above the block move it down",
            TWO_BLOCKS,
            [{ type: { range: at(1), text: "new 1\nnew 2\n" } }, { choose: "theirs", index: 0 }, { type: { range: at(4, 9), text: "!" } }, { choose: "ours", index: 0 }],
            [[4, 8], [6, 12]],
            "new 1\nnew 2\ntop\ntheirs 1!\nmiddle\nours 2a\nours 2b\nend",
        ],
        [
            "an empty side takes the line break after the block, not a line around it",
            "a\n<<<<<<< x\nours\n=======\n>>>>>>> y\nb\n",
            [{ choose: "theirs", index: 0 }],
            [[2, 6]],
            "a\nb\n",
        ],
        [
            "an empty side at the end of the text takes the line break before the block",
            "a\n<<<<<<< x\n=======\ntheirs\n>>>>>>> y",
            [{ choose: "ours", index: 0 }],
            [[1, 5]],
            "a",
        ],
        [
            "a block that is the whole text chosen empty leaves nothing",
            "<<<<<<< x\n=======\ntheirs\n>>>>>>> y",
            [{ choose: "ours", index: 0 }],
            [[1, 4]],
            "",
        ],
        [
            "CRLF text keeps CRLF in the chosen lines and around them",
            "a\r\n<<<<<<< x\r\no1\r\no2\r\n=======\r\nt\r\n>>>>>>> y\r\nb\r\n",
            [{ choose: "both", index: 0 }],
            [[2, 7]],
            "a\r\no1\r\no2\r\nt\r\nb\r\n",
        ],
    ])("%s", (_name, start, steps, ranges, expected) => {
        let text = start;
        const seen: Array<[number, number]> = [];
        for (const step of steps) {
            if ("type" in step) {
                text = applyTextEdit(text, step.type);
                continue;
            }
            const block = findConflictBlocks(text)[step.index];
            const edit = blockEdit(text, block, step.choose);
            seen.push([edit.range.startLineNumber, edit.range.endLineNumber]);
            const next = applyTextEdit(text, edit);
            // One block resolved, the others untouched and still found.
            expect(findConflictBlocks(next)).toHaveLength(findConflictBlocks(text).length - 1);
            expect(next).toBe(replaceBlock(text, block, step.choose));
            text = next;
        }
        expect(seen).toEqual(ranges);
        expect(text).toBe(expected);
        expect(hasConflictMarkers(text)).toBe(false);
    });

    it("shows the block that followed the resolved one, else the first left", () => {
        expect([blockAfterChoice(0, 1), blockAfterChoice(1, 2), blockAfterChoice(2, 2), blockAfterChoice(0, 0)]).toEqual([0, 1, 0, 0]);
    });
});

describe("marker check", () => {
    it.each([
        ["=======", true],
        ["a\n>>>>>>> topic", true],
        ["|||||||", true],
        ["<<<<<<<<<< long", true],
        [">>>>>>> topic\r\n", true],
        ["========  \n", true],
        ["a\n=======\t\nb", true],
        ["<<<<<<<\u00a0x", true],
        [" =======", false],
        ["======", false],
        ["=======x", false],
        ["<<<<<<<<<<a", false],
        ["==== ===", false],
        ["", false],
        ["text", false],
    ])("%j -> %s", (text, expected) => {
        expect(hasConflictMarkers(text)).toBe(expected);
    });

    it("names the marker lines the editor marks, a block's and stray ones alike", () => {
        expect(markerLines(TWO_BLOCKS)).toEqual([2, 4, 6, 8, 11, 13, 14]);
        expect(markerLines("x\n>>>>>>>\t\n======= \r\n=======x\n")).toEqual([2, 3]);
    });
});

describe("labels and outcomes", () => {
    it("uses the rebase wording while a rebase runs", () => {
        expect(sideLabelKeys("rebase-merge").ours).toBe("sidebar.gitResolveOursRebase");
        expect(sideLabelKeys("merge").theirs).toBe("sidebar.gitResolveTheirs");
    });

    it("offers continue and abort only for operations the panel can finish", () => {
        expect(bannerKind("merge", 2)).toBe("conflicts");
        expect(bannerKind("cherry-pick-sequence", 0)).toBe("ready");
        expect(bannerKind("bisect", 0)).toBe("terminal");
        expect(bannerKind("apply-mailbox", 3)).toBe("terminal");
    });

    it("starts the result from the work tree, else ours, else theirs", () => {
        const detail = { revision: "r", filePath: "f", hasConflict: true, oursContent: "o", theirsContent: "t", baseContent: null, mergedContent: null };
        expect(initialResult({ ...detail, mergedContent: "m" })).toBe("m");
        expect(initialResult(detail)).toBe("o");
        expect(initialResult({ ...detail, oursContent: null })).toBe("t");
        expect(initialResult({ ...detail, oursContent: null, theirsContent: null })).toBe("");
    });

    it("reads the resolution codes inside longer texts", () => {
        expect(resolveFailureKind("git_resolve_conflict: git-conflict-stale")).toBe("stale");
        expect(resolveFailureKind("git-conflict-busy")).toBe("busy");
        expect(resolveFailureKind("fatal: boom")).toBe("other");
    });
});
