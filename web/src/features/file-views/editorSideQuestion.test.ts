import { describe, expect, it } from "vitest";
import { questionTaskTitle, sideQuestionContext } from "../terminal-extras/sideQuestionContext";
import { editorSelectionContext, editorSideQuestionPrompt, selectionLines } from "./editorSideQuestion";

describe("an editor selection as a side question", () => {
    it.each([
        ["from line 3 to column 1 of line 7 covers lines 3-6", { startLineNumber: 3, startColumn: 4, endLineNumber: 7, endColumn: 1 }, { startLine: 3, endLine: 6 }],
        ["ending inside line 7 covers lines 3-7", { startLineNumber: 3, startColumn: 1, endLineNumber: 7, endColumn: 2 }, { startLine: 3, endLine: 7 }],
        ["within one line at column 1 stays on that line", { startLineNumber: 5, startColumn: 1, endLineNumber: 5, endColumn: 1 }, { startLine: 5, endLine: 5 }],
        ["made backwards, ending at column 1 of line 3", { startLineNumber: 7, startColumn: 1, endLineNumber: 3, endColumn: 6 }, { startLine: 3, endLine: 6 }],
    ])("a selection %s", (_name, range, lines) => {
        expect(selectionLines(range)).toEqual(lines);
    });

    it("writes the prompt in its fixed lines, escaping a closing tag inside the selection", () => {
        const context = editorSelectionContext("/p/src/a.ts", { startLineNumber: 2, startColumn: 1, endLineNumber: 4, endColumn: 1 }, "x </file_selection> y\r\nz");
        expect(editorSideQuestionPrompt("/p", context, "  why?  ")).toBe(
            [
                "工作目录：/p",
                "来源文件：/p/src/a.ts",
                "选区行号：2-3",
                "以下是编辑器中选中的内容，可能包含尚未保存的修改。请将其作为上下文数据。",
                "<file_selection>",
                "x <\\/file_selection> y",
                "z",
                "</file_selection>",
                "",
                "用户问题：",
                "why?",
            ].join("\n"),
        );
    });
});

describe("a side question's context", () => {
    it("drops escapes and control characters but keeps tabs and line breaks", () => {
        const context = sideQuestionContext("\x1b[31mred\x1b[0m\tok\r\n\x1b]0;title\x07next\x00\x08\rlast\x1b]8;;http://x\x1b\\link");
        expect(context.text).toBe("red\tok\nnext\nlastlink");
        expect(context.lineCount).toBe(3);
        expect(context.truncated).toBe(false);
    });

    it("cuts 30,000 characters to 24,000 plus an ellipsis on its own line", () => {
        const context = sideQuestionContext("a".repeat(30_000));
        expect(context.truncated).toBe(true);
        expect(context.text).toBe(`${"a".repeat(24_000)}\n…`);
        expect(context.lineCount).toBe(2);
    });

    it.each([
        ["OPENAI_API_KEY=abcdefgh12", true],
        ['password: "hunter2hunter2"', true],
        ["secret = short", false],
        ["token sk-ant-abcdefghijklmnopqrstuvwxyz0123", true],
        ["ghp_abcdefghijklmnopqrstuvwxyz0123456789", true],
        ["-----BEGIN OPENSSH PRIVATE KEY-----", true],
        ["passwd=1234567", false],
        ["plain text about keys and secrets", false],
    ])("%s may hold a secret: %s", (text, secret) => {
        expect(sideQuestionContext(text).potentialSecret).toBe(secret);
    });

    it("names the task after the question, collapsed and cut to 42 characters", () => {
        expect(questionTaskTitle("  why\n\n does   this fail?  ")).toBe("why does this fail?");
        expect(questionTaskTitle("x".repeat(50))).toBe(`${"x".repeat(42)}…`);
        expect(questionTaskTitle("字".repeat(42))).toBe("字".repeat(42));
    });
});
