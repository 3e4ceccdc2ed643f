import { describe, expect, it } from "vitest";
import { convertLocalFileAddress, isLikelyMarkdownPath, joinMarkdownPath, resolveMarkdownLink } from "./markdownLinks";

describe("resolveMarkdownLink", () => {
    const cases: Array<[string, string | undefined, string | undefined, string, string]> = [
        // address, file, project, expected projectPath, expected anchor suffix
        ["docs/guide.md#setup", "C:\\proj\\README.md", "C:\\proj", "C:\\proj\\docs\\guide.md", "#setup"],
        ["/assets/logo.png", "/home/u/p/docs/deep/a.md", "/home/u/p", "/home/u/p/assets/logo.png", ""],
        ["public/x.svg", "/home/u/p/docs/a.md", "/home/u/p", "/home/u/p/public/x.svg", ""],
        ["PUBLIC\\x.svg", "C:\\p\\docs\\a.md", "C:\\p", "C:\\p\\PUBLIC\\x.svg", ""],
        ["../img/a.png", "/home/u/p/docs/a.md", "/home/u/p", "/home/u/p/img/a.png", ""],
        ["./b.md", undefined, "/home/u/p", "/home/u/p/b.md", ""],
        ["`notes.md`", "/home/u/p/a.md", "/home/u/p", "/home/u/p/notes.md", ""],
        ["D:\\other\\f.md", "C:\\p\\a.md", "C:\\p", "D:\\other\\f.md", ""],
        ["../../../../etc/passwd", "/p/a.md", "/p", "/etc/passwd", ""],
    ];
    it.each(cases)("%s in %s resolves to a project file", (address, file, project, expected, anchor) => {
        const resolved = resolveMarkdownLink(address, file, project);
        expect(resolved.projectPath).toBe(expected);
        expect(resolved.displayUrl).toBe(convertLocalFileAddress(expected) + anchor);
    });

    it.each([
        ["https://example.com/a", "/p/a.md"],
        ["HTTP://example.com", "/p/a.md"],
        ["#section", "/p/a.md"],
        ["mailto:x@y", "/p/a.md"],
        ["tel:123", "/p/a.md"],
        ["data:image/png;base64,AA==", "/p/a.md"],
        ["blob:abc", "/p/a.md"],
        ["docs/a.md", undefined],
    ])("%s stays as it is", (address, file) => {
        expect(resolveMarkdownLink(address, file, undefined)).toEqual({ displayUrl: address });
    });

    it("leaves an empty address empty", () => {
        expect(resolveMarkdownLink("  ``  ", "/p/a.md", "/p")).toEqual({ displayUrl: "" });
    });

    it("joins with the base path's separator and keeps a UNC server", () => {
        expect(joinMarkdownPath("\\\\srv\\share\\docs", "..\\..\\..\\x.md")).toBe("\\\\srv\\x.md");
        expect(joinMarkdownPath("/a/b", "./c/../d")).toBe("/a/b/d");
    });
});

describe("isLikelyMarkdownPath", () => {
    it.each([
        ["src/main.ts", true], ["README.md", true], ["`./a`", true], ["..", true], [".", true], ["C:\\x", true],
        ["\\\\srv\\share", true], ["notes.md#top", true], ["a\\b", true],
        ["", false], ["two words.md", false], ["plain", false], ["v1.0beta-with-a-very-long-ext.abcdefghijklmn", false],
        ["a<b.md", false], ["what?.md", false],
    ])("%s → %s", (text, expected) => {
        expect(isLikelyMarkdownPath(text)).toBe(expected);
    });
});
