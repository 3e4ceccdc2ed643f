import { describe, expect, it } from "vitest";
import { highlightCode, highlightLanguage, isHighlightable, scopeKind } from "./markdownHighlight";

describe("code highlighting", () => {
    it.each([["TS", "ts"], ["shell", "shellscript"], ["sh title=x", "shellscript"], ["patch", "diff"], ["  ", null]])("info %j reads as %s", (info, language) => {
        expect(highlightLanguage(info)).toBe(language);
    });

    it("is skipped above 30,000 characters or 5,000 lines", () => {
        expect(isHighlightable("a\n".repeat(4_999) + "a")).toBe(true);
        expect(isHighlightable("a\n".repeat(5_000) + "a")).toBe(false);
        expect(isHighlightable("x".repeat(30_001))).toBe(false);
    });

    it("takes the innermost known scope", () => {
        expect(scopeKind(["source.ts", "string.quoted.double.ts", "punctuation.definition.string.begin.ts"])).toBe("punctuation");
        expect(scopeKind(["source.diff", "markup.inserted.diff"])).toBe("inserted");
        expect(scopeKind(["source.ts", "meta.block.ts"])).toBeNull();
    });

    it("tokenises with the real grammar, marks diff lines and leaves unknown languages and large code plain", async () => {
        // Generous time limits: a loaded machine must not turn the rest of a line plain here.
        const generous = { lineMs: 30_000, firstLineMs: 30_000 };
        const ts = await highlightCode("const a = \"x\"; // note", "typescript", generous);
        expect(ts).not.toBeNull();
        const kinds = new Map(ts![0].map((token) => [token.text.trim(), token.kind]));
        expect(kinds.get("const")).toBe("keyword");
        expect(kinds.get("// note") ?? kinds.get("note")).toBe("comment");
        expect(ts![0].map((token) => token.text).join("")).toBe("const a = \"x\"; // note");
        const diff = await highlightCode("+added\n-removed", "patch", generous);
        expect(diff!.map((line) => line.map((token) => token.kind))).toEqual([["inserted", "inserted"], ["deleted", "deleted"]].map((kinds) => expect.arrayContaining(kinds)));
        expect(await highlightCode("x", "no-such-language")).toBeNull();
        expect(await highlightCode("x\n".repeat(5_001), "ts")).toBeNull();
    });
});
