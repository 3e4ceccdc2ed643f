import { describe, expect, it } from "vitest";
import { detectFileReferences, detectWebLinks, fileUriToPath, isImageAddress, LinkResolutionCache, looksLikePath } from "./terminalLinks";

describe("web links", () => {
    it.each([
        ["see https://example.com/a?b=c.", ["https://example.com/a?b=c"]],
        ["echo http://localhost:3000/x, done", ["http://localhost:3000/x"]],
        ["(https://en.wikipedia.org/wiki/Foo_(bar))", ["https://en.wikipedia.org/wiki/Foo_(bar)"]],
        ["http://[::1]:8080/path!", ["http://[::1]:8080/path"]],
        ["链接：https://example.com/页面，后面", ["https://example.com/页面"]],
        ['"https://a.example/x" and <https://b.example/y>', ["https://a.example/x", "https://b.example/y"]],
        ["ftp://example.com/ file:///etc/passwd https://", []],
    ])("%s", (line, expected) => {
        expect(detectWebLinks(line).map((link) => link.text)).toEqual(expected);
    });

    it("knows image addresses before the query", () => {
        expect(isImageAddress("https://x.example/a.PNG?size=2")).toBe(true);
        expect(isImageAddress("https://x.example/a.svg#frag")).toBe(true);
        expect(isImageAddress("https://x.example/a.png.html")).toBe(false);
    });
});

describe("file references", () => {
    const refs = (line: string) => detectFileReferences(line).map(({ text, filePath, line: row, column }) => ({ text, filePath, row, column }));

    it("a compiler error gives the path with its line and column, the full stop trimmed", () => {
        expect(refs("src/a.c:12:5: error: expected ';'")).toEqual([{ text: "src/a.c:12:5", filePath: "src/a.c", row: 12, column: 5 }]);
        expect(refs("see src/main.c:12:4.")).toEqual([{ text: "src/main.c:12:4", filePath: "src/main.c", row: 12, column: 4 }]);
        expect(refs("at lib/x.ts:7")).toEqual([{ text: "lib/x.ts:7", filePath: "lib/x.ts", row: 7, column: undefined }]);
    });

    it("quoted text, Markdown links and parenthesised paths claim their spans", () => {
        expect(refs(`open "my file.txt" now`)).toEqual([{ text: "my file.txt", filePath: "my file.txt", row: undefined, column: undefined }]);
        expect(refs(`[the docs](docs/guide.md "Guide") here`)).toEqual([
            { text: `[the docs](docs/guide.md "Guide")`, filePath: "docs/guide.md", row: undefined, column: undefined },
        ]);
        expect(refs("[x](<dir/a b.md>)")[0]?.filePath).toBe("dir/a b.md");
        expect(refs("failed (src/x.rs:3)")).toEqual([{ text: "src/x.rs:3", filePath: "src/x.rs", row: 3, column: undefined }]);
        // Not a path after a letter: a call.
        expect(refs("call(foo)")).toEqual([]);
    });

    it("web addresses, plain words and dots are not file references", () => {
        expect(refs("visit https://example.com/a.html today")).toEqual([]);
        expect(refs("hello world . .. / and 3.14")).toEqual([]);
        expect(refs("│ src/app.ts │")).toEqual([{ text: "src/app.ts", filePath: "src/app.ts", row: undefined, column: undefined }]);
        expect(refs("~/notes.txt ./run.sh ../up/x")).toEqual([
            { text: "~/notes.txt", filePath: "~/notes.txt", row: undefined, column: undefined },
            { text: "./run.sh", filePath: "./run.sh", row: undefined, column: undefined },
            { text: "../up/x", filePath: "../up/x", row: undefined, column: undefined },
        ]);
    });

    it("file URIs become local paths only without a host, user, port, query or fragment", () => {
        expect(refs("file:///home/u/a%20b.txt")[0]?.filePath).toBe("/home/u/a b.txt");
        expect(refs("file://fileserver/share/secret.txt")).toEqual([]);
        expect(fileUriToPath("file://localhost/etc/hosts")).toBe("/etc/hosts");
        for (const refused of ["file://host/x", "file://user@/x", "file:///x?y", "file:///x#y", "file:///a%0Ab", "https://x/y"]) {
            expect(fileUriToPath(refused), refused).toBeNull();
        }
        expect(fileUriToPath("file:///C:/work/x.txt")).toBe("C:/work/x.txt");
    });

    it("a line longer than the limit has no file links", () => {
        expect(detectFileReferences(`src/a.c ${"x".repeat(16_384)}`)).toEqual([]);
    });

    it.each([
        ["src/main.c", false, true],
        ["README.md", false, true],
        ["a/b", false, true],
        ["dir/", false, true],
        ["--/--", false, false],
        ["--/--", true, true],
        ["3.14", false, false],
        ["a\nb.txt", false, false],
    ])("looksLikePath(%j, quoted %s) is %s", (text, quoted, expected) => {
        expect(looksLikePath(text, quoted)).toBe(expected);
    });
});

describe("the link lookup cache", () => {
    it("keeps results 5 s and at most 256, dropping the oldest first", () => {
        let now = 0;
        const cache = new LinkResolutionCache<number>(() => now);
        cache.set("/p", "", "a", 1);
        now = 4_999;
        expect(cache.get("/p", "", "a")).toBe(1);
        now = 5_000;
        expect(cache.get("/p", "", "a")).toBeUndefined();
        for (let i = 0; i < 300; i++) cache.set("/p", "", `f${i}`, i);
        expect(cache.size).toBe(256);
        expect(cache.get("/p", "", "f0")).toBeUndefined();
        expect(cache.get("/p", "", "f299")).toBe(299);
        // The key holds all three parts.
        expect(cache.get("/q", "", "f299")).toBeUndefined();
    });
});
