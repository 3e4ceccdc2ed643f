import { describe, expect, it } from "vitest";
import { categoryOf, effectiveQuery, installCommand, listLayout, mergeSkills, servicePageUrl, withoutFrontMatter, type MarketSkill } from "./marketModel";

function skill(slug: string, name = slug, repository = "octo/tools"): MarketSkill {
    return { repository, slug, name, description: "", installs: null };
}

describe("categories", () => {
    it.each([
        ["postgres-ui", "Postgres UI kit", "data"], // data rules come first
        ["lark-base-sync", "Sync", "data"],
        ["redesign", "Redesigner", "design"],
        ["shadcn-ui", "shadcn", "design"],
        ["building", "Guide", "other"], // "ui" is a whole word, not part of "building"
        ["copywriting", "Copy", "content"],
        ["writer", "Writer", "content"],
        ["nextjs-app", "App", "development"],
        ["microsoft-foundry", "Foundry", "development"],
        ["debugging", "Helper", "development"],
        ["find-skills", "Finder", "productivity"],
        ["scheduler", "Planner", "productivity"],
        ["frobnicate", "Frob", "other"],
    ])("%s / %s is %s", (slug, name, expected) => {
        expect(categoryOf({ slug, name })).toBe(expected);
    });
});

describe("install command", () => {
    it.each([
        ["owner/repo", "my-skill", "npx skills add owner/repo --skill my-skill"],
        ["docs.example.com", "guide", "npx skills add https://docs.example.com --skill guide"],
        ["a/b/c", "x", null],
        ["owner/repo", ".hidden", null],
        ["owner/repo", "a;rm -rf", null],
        ["owner/.repo", "x", null],
        ["-owner/repo", "x", null],
        ["owner/repo", "x".repeat(200), `npx skills add owner/repo --skill ${"x".repeat(200)}`],
        ["owner/repo", "x".repeat(201), null],
    ])("%s --skill %s", (repository, slug, expected) => {
        expect(installCommand({ repository, slug })).toBe(expected);
    });

    it("the service page encodes each segment", () => {
        expect(servicePageUrl({ repository: "o w/r", slug: "a#b" })).toBe("https://skills.sh/o%20w/r/a%23b");
    });
});

describe("list layout", () => {
    const mixed = [...Array.from({ length: 8 }, (_, i) => skill(`react-${i}`)), skill("figma"), skill("sql-helper")];

    it("the featured overview has one section of at most six per category, in order", () => {
        const layout = listLayout(mixed, "all", 3, "featured");
        expect(layout.overview).toBe(true);
        expect(layout.sections.map((s) => [s.category, s.skills.length])).toEqual([["development", 6], ["design", 1], ["data", 1]]);
        expect(layout.counts).toMatchObject({ all: 10, development: 8, design: 1, data: 1, content: 0 });
        expect(layout.hasMorePages).toBe(false);
    });

    it("pages hold 24 skills and the page is bounded to the pages there are", () => {
        const many = Array.from({ length: 50 }, (_, i) => skill(`s${i}`));
        const table: [number, number, number, boolean][] = [
            // requested, shown page, first index, more pages
            [1, 1, 0, true],
            [2, 2, 24, true],
            [3, 3, 48, false],
            [9, 3, 48, false],
            [0, 1, 0, true],
        ];
        for (const [requested, page, first, more] of table) {
            const layout = listLayout(many, "all", requested, "leaderboard");
            expect(layout.page, `page ${requested}`).toBe(page);
            expect(layout.sections[0]!.skills[0]!.slug).toBe(`s${first}`);
            expect(layout.hasMorePages).toBe(more);
        }
        expect(listLayout(many.slice(0, 24), "all", 1, "leaderboard").hasMorePages).toBe(false);
    });

    it("an empty category is one page without sections", () => {
        const layout = listLayout(mixed, "content", 4, "featured");
        expect(layout).toMatchObject({ overview: false, sections: [], total: 0, page: 1, hasMorePages: false });
    });
});

describe("texts and lists", () => {
    it.each([
        ["---\nname: a\n---\n# Body\n", "# Body\n"],
        ["\uFEFF---\r\nname: a\r\n---\r\nBody", "Body"],
        ["---\n---\nBody", "Body"],
        ["---\nname: a\nno closing line", "---\nname: a\nno closing line"],
        ["# No front matter\n---\n", "# No front matter\n---\n"],
    ])("front matter of %j", (content, body) => {
        expect(withoutFrontMatter(content)).toBe(body);
    });

    it.each([
        ["a", ""],
        ["  a  ", ""],
        ["😀", ""],
        ["😀😀", "😀😀"],
        [" pdf ", "pdf"],
    ])("query %j searches %j", (query, sent) => {
        expect(effectiveQuery(query)).toBe(sent);
    });

    it("merging keeps the loaded skills in place and adds only new keys", () => {
        const base = [skill("a"), skill("b")];
        const merged = mergeSkills(base, [{ ...skill("b"), name: "newer" }, skill("a", "a", "other/repo"), skill("c")]);
        expect(merged.map((s) => `${s.repository}:${s.slug}:${s.name}`)).toEqual(["octo/tools:a:a", "octo/tools:b:b", "other/repo:a:a", "octo/tools:c:c"]);
    });
});
