import { describe, expect, it } from "vitest";
import { TypedLineTracker } from "./typedLine";

describe("TypedLineTracker", () => {
    it.each([
        ["printable text", ["hello"], "hello", []],
        ["Backspace (DEL and BS)", ["abc", "\x7f", "\b"], "a", []],
        ["Backspace removes a whole astral character", ["a😀", "\x7f"], "a", []],
        ["Ctrl+U clears", ["abc", "\x15", "d"], "d", []],
        ["Ctrl+C clears", ["abc\x03"], "", []],
        ["Ctrl+W removes the last word and the spaces after it", ["git commit  ", "\x17"], "git ", []],
        ["Ctrl+W on a single word", ["word\x17"], "", []],
        ["arrow keys and Alt combinations are skipped", ["a\x1b[D\x1bOAb\x1bf"], "ab", []],
        ["an escape sequence cut off is completed by the next key", ["a\x1b[", "1;5Db"], "ab", []],
        ["other control characters are ignored", ["a\t\x01b"], "ab", []],
        ["Enter commits and starts a new line", ["first\rsec", "ond\r"], "", ["first", "second"]],
        ["Enter on an empty line commits an empty line", ["\r"], "", [""]],
        ["a bracketed paste keeps its line breaks", ["\x1b[200~one\r\ntwo\x1b[201~!"], "one\ntwo!", []],
        ["Enter after a bracketed paste commits it", ["\x1b[200~a\rb\x1b[201~\r"], "", ["a\nb"]],
    ])("%s", (_name, inputs, line, committed) => {
        const tracker = new TypedLineTracker();
        const lines = inputs.flatMap((input) => tracker.input(input));
        expect(lines).toEqual(committed);
        expect(tracker.text).toBe(line);
    });

    it("forgets the line when cleared", () => {
        const tracker = new TypedLineTracker();
        tracker.input("draft");
        tracker.clear();
        expect(tracker.input("x\r")).toEqual(["x"]);
    });
});
