import { describe, expect, it } from "vitest";
import { footnoteNumbers, replaceMarkdownBlock, splitMarkdownBlocks } from "./editableBlocks";
import { applyFormat } from "./blockFormatting";
import { headingId, parseMarkdown } from "./markdownBlocks";

describe("the renderer's grammar", () => {
    it("reads a document of every block kind in order", () => {
        const text = [
            "# Title Here!", "", "[TOC]", "", "para one", "continues", "", "---", "",
            "| a | b | c |", "|:--|:--:|--:|", "| 1 | 2 | 3 |", "x|y", "", "<div>", "<p>in</p>", "</div>", "",
            "```ts extra", "const a = 1;", "```", "> quoted", "> more", "", "- [x] done", "- [ ] open", "1. first",
        ].join("\r\n");
        const { blocks, headings } = parseMarkdown(text);
        expect(blocks.map((block) => block.kind)).toEqual(["heading", "toc", "paragraph", "rule", "table", "html", "code", "quote", "list"]);
        expect(blocks[0]).toMatchObject({ level: 1, text: "Title Here!", id: "title-here" });
        expect(blocks[2]).toEqual({ kind: "paragraph", text: "para one continues" });
        expect(blocks[4]).toEqual({ kind: "table", header: ["a", "b", "c"], align: ["left", "center", "right"], rows: [["1", "2", "3"], ["x", "y"]] });
        expect(blocks[5]).toEqual({ kind: "html", html: "<div>\n<p>in</p>\n</div>" });
        expect(blocks[6]).toEqual({ kind: "code", language: "ts extra", code: "const a = 1;", closed: true });
        expect(blocks[7]).toEqual({ kind: "quote", text: "quoted more" });
        const list = blocks[8];
        expect(list.kind === "list" && list.runs.map((run) => [run.ordered, run.items.map((item) => [item.task, item.checked, item.text])])).toEqual([
            [false, [[true, true, "done"], [true, false, "open"]]],
            [true, [[false, false, "first"]]],
        ]);
        expect(headings).toEqual([{ level: 1, text: "Title Here!", id: "title-here" }]);
    });

    it("nests list items by indent (a tab counts 4) and keeps a list across one blank line", () => {
        const { blocks } = parseMarkdown("- a\n    - b\n\t- c\n  1. d\n\n- e");
        expect(blocks).toHaveLength(1);
        const list = blocks[0];
        if (list.kind !== "list") throw new Error("no list");
        const [a, e] = list.runs[0].items;
        expect(a.children.map((item) => item.text)).toEqual(["b", "c", "d"]);
        expect(e.text).toBe("e");
    });

    it("balances an HTML block's element and otherwise takes tag lines up to an empty line", () => {
        expect(parseMarkdown("<details>\n<details>\nx\n</details>\nstill\n</details>\nafter").blocks.map((block) => block.kind)).toEqual(["html", "paragraph"]);
        expect(parseMarkdown("<img src=a>\n<img src=b>\ntext <img src=c>\n\nnext").blocks.map((block) => block.kind)).toEqual(["html", "paragraph"]);
        expect(parseMarkdown("<br/>\nplain").blocks).toEqual([{ kind: "html", html: "<br/>" }, { kind: "paragraph", text: "plain" }]);
    });

    it("renders an unclosed fence as code and never treats fenced lines as headings or footnotes", () => {
        const parsed = parseMarkdown("```\n# not a heading\n[^a]: not a note");
        expect(parsed.blocks).toEqual([{ kind: "code", language: "", code: "# not a heading\n[^a]: not a note", closed: false }]);
        expect(parsed.headings).toEqual([]);
        expect(parsed.footnotes.size).toBe(0);
    });

    it("takes footnote definitions out, joining indented continuation lines", () => {
        const parsed = parseMarkdown("Text[^n]\n\n[^n]: first\n  second\n   third\nafter");
        expect([...parsed.footnotes]).toEqual([["n", "first second third"]]);
        expect(parsed.blocks).toEqual([{ kind: "paragraph", text: "Text[^n]" }, { kind: "paragraph", text: "after" }]);
    });

    it.each([["Hello, World!", "hello-world"], ["  a  --  b ", "a-b"], ["中文 标题", "中文-标题"], ["C++ / Rust", "c-rust"]])("heading id of %s is %s", (text, id) => {
        expect(headingId(text)).toBe(id);
    });
});

describe("the editable form's blocks", () => {
    const text = "# H\r\n\r\npara\nline\n- item\n  more\n> q\n\n~~~~\ncode\n~~~\n~~~~\n| a | b |\n|---|---|\n| 1 | 2 |\n\n[^a]: one\n  cont\n\n[^b]: two\n\n***\n<div>\n\nx\n</div>";
    const blocks = splitMarkdownBlocks(text);

    it("cuts the text into kinds with exact character ranges", () => {
        expect(blocks.map((block) => [block.kind, block.source])).toEqual([
            ["heading", "# H"],
            ["paragraph", "para\nline"],
            ["list", "- item\n  more"],
            ["quote", "> q"],
            ["code", "~~~~\ncode\n~~~\n~~~~"],
            ["table", "| a | b |\n|---|---|\n| 1 | 2 |"],
            ["footnotes", "[^a]: one\n  cont\n\n[^b]: two"],
            ["rule", "***"],
            ["html", "<div>"],
            ["paragraph", "x"],
            ["html", "</div>"],
        ]);
        for (const block of blocks) {
            expect(text.slice(block.start, block.end)).toBe(block.source);
            expect(block.id).toBe(`${block.start}:${block.end}`);
        }
    });

    it("replaces exactly one block's range", () => {
        const paragraph = blocks[1];
        expect(replaceMarkdownBlock(text, paragraph, "new")).toBe(text.replace("para\nline", "new"));
    });

    it("numbers footnotes by first reference, outside fences, inline code and definitions", () => {
        const numbers = footnoteNumbers("`[^x]` b[^b]\n```\n[^c]\n```\n[^a]: def [^d]\nsee [^a] and [^b]");
        expect([...numbers]).toEqual([["b", 1], ["a", 2]]);
    });
});

describe("block formatting", () => {
    it.each([
        ["bold", "ab", 0, 2, "**ab**", 2, 4],
        ["italic", "", 0, 0, "*text*", 1, 5],
        ["code", "x y", 2, 3, "x `y`", 3, 4],
        ["heading", "", 0, 0, "## Heading", 0, 10],
        ["link", "go", 0, 2, "[go](url)", 5, 8],
        ["bulletList", "a\nb", 0, 3, "- a\n- b", 0, 7],
        ["orderedList", "a\nb", 0, 3, "1. a\n2. b", 0, 9],
        ["orderedList", "", 0, 0, "1. list item", 0, 12],
    ] as const)("%s on %j", (action, value, start, end, result, selectionStart, selectionEnd) => {
        expect(applyFormat(value, start, end, action)).toEqual({ value: result, selectionStart, selectionEnd });
    });
});
