import { describe, expect, it } from "vitest";
import { cleanTitle, lastMeaningfulSegment, limitTitle, tidyOutsideTitle } from "./titleCleaning";

describe("a title from a prompt", () => {
    it.each([
        // the first sentence, without the request phrasing; a full-width comma keeps both clauses
        ["请帮我修复登录问题，然后补充测试。再看看别的", "修复登录问题 然后补充测试"],
        ["请帮我：修复登录", "修复登录"],
        ["请问怎么配置代理？", "配置代理"],
        ["Title: fix the flaky parser", "fix the flaky parser"],
        ["Titles of the pages", "Titles of the pages"],
        ["session title 重构终端", "重构终端"],
        ["fix login; then tests", "fix login"],
        ["Why does it fail?\nstack trace follows", "Why does it fail"],
        ["\n\n  add dark mode  \nmore", "add dark mode"],
        // NFKC: full-width letters and digits become plain ones
        ["ＡＢＣ１２３ 优化", "ABC123 优化"],
        // escapes and control characters are spaces, not text
        ["\x1b[31mred\x1b[0m alert\x07 now", "red alert now"],
        ["\x1b]0;window title\x07fix build", "fix build"],
        ["tab\there", "tab here"],
        // fenced code is dropped, even when it comes first
        ["```js\nconsole.log(1)\n```\nexplain this log", "explain this log"],
        ["review ~~~ secret code ~~~ quickly", "review quickly"],
        // addresses and paths become their last meaningful segment
        ["clone https://github.com/acme/widgets.git please", "clone widgets please"],
        ["see \"https://www.example.com\" now", "see example.com now"],
        ["fix /home/me/project/src/main.ts crash", "fix main.ts crash"],
        ["看下 src/app.tsx 的报错", "app.tsx 的报错"],
        ["update `docs/guide/` now", "update guide now"],
        ["push to git@github.com:acme/tool.git", "push to tool"],
        // option tokens are dropped; and/or is not a path
        ["run tests --watch -v --reporter=dot", "run tests"],
        ["and/or logic in TCP/IP", "and/or logic in TCP/IP"],
        // only the allowed signs stay
        ["修复 C++ & C# 的 50% bug!!", "修复 C++ & C# 的 50% bug"],
        ["<b>bold</b> idea", "b bold b idea"],
        ["«quoted» — dashes", "quoted dashes"],
    ])("%j → %j", (prompt, title) => {
        expect(cleanTitle(prompt, "prompt")).toBe(title);
    });

    it.each([
        ["", "empty"],
        ["   \n  ", "blank"],
        ["/home/me/project/src/main.ts", "a single file path"],
        ["https://example.com/a/b ./x.ts", "only addresses and paths"],
        ["```\ncode only\n```", "only code"],
        ["请帮我", "only a filler phrase"],
        ["--help", "only an option"],
        ["a b c d", "mostly single characters"],
        ["go go go go go", "five words, one of them"],
        ["x y z fix", "no Han, three single characters of four words"],
        ["根据你的输入生成", "a meta phrase"],
        ["建议标题：修复", "a meta phrase after a filler"],
        ["\x1b[2J\x1b[H", "only escapes"],
    ])("%j makes no title (%s)", (prompt) => {
        expect(cleanTitle(prompt, "prompt")).toBeNull();
    });

    it("ends a long title at the last separator among characters 13 to 24, else after 24", () => {
        expect(cleanTitle("Improve the performance of the terminal renderer today", "prompt")).toBe("Improve the performance");
        expect(cleanTitle("修复终端渲染器在高负载下的性能问题并补充基准测试和文档说明", "prompt")).toBe("修复终端渲染器在高负载下的性能问题并补充基准测试");
        expect(cleanTitle("abcdefghijk lmnopqrstuvwxyz0123", "prompt")).toBe("abcdefghijk lmnopqrstuvw");
    });
});

describe("a generated title", () => {
    it.each([
        ["\"修复登录问题\"\n解释：……", "修复登录问题"],
        ["标题：重构会话列表", "重构会话列表"],
        ["Fix flaky tests! Then", "Fix flaky tests Then"],
        ["Session title: 修复登录", "修复登录"],
        ["  **Add dark mode**  ", "Add dark mode"],
    ])("%j → %j", (answer, title) => {
        expect(cleanTitle(answer, "generated")).toBe(title);
    });

    it.each(["会话标题生成请求", "这是建议标题", "", "...", "a a a a a"])("%j is not a title", (answer) => {
        expect(cleanTitle(answer, "generated")).toBeNull();
    });
});

describe("the pieces of cleaning", () => {
    it.each([
        ["https://github.com/acme/widgets.git", "widgets"],
        ["https://www.example.com/", "example.com"],
        ["http://user@host.example:8080?q=1", "host.example"],
        ["https://example.com/docs/page?x=1#top", "page"],
        ["C:\\Users\\me\\notes.txt", "notes.txt"],
        ["~/work/../repo/", "repo"],
    ])("the last meaningful segment of %j is %j", (location, segment) => {
        expect(lastMeaningfulSegment(location)).toBe(segment);
    });

    it("leaves titles of 24 characters and fewer alone", () => {
        const title = "x".repeat(24);
        expect(limitTitle(title)).toBe(title);
        // a separator before the 13th character does not count
        expect(limitTitle(`abc ${"d".repeat(30)}`)).toBe(`abc ${"d".repeat(20)}`);
    });

    it("tidies a name from outside without changing its words", () => {
        expect(tidyOutsideTitle("  Refactor\x1b[1m <the> parser\n")).toBe("Refactor <the> parser");
        expect(tidyOutsideTitle("\x07")).toBeNull();
        expect(tidyOutsideTitle(42)).toBeNull();
    });
});
