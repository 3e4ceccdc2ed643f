import { describe, expect, it } from "vitest";
import {
    canSave,
    DEFAULT_FILTERS,
    filterSkills,
    groupSkills,
    installTargets,
    isProtectedLocation,
    pageOf,
    readersOf,
    scopeCounts,
    withoutFrontmatter,
    type SkillInfo,
    type SkillRootInfo,
} from "./skillsModel";

function location(id: string, overrides: Partial<SkillInfo> = {}): SkillInfo {
    const [agent = "claude", scope = "user", folderName = id] = id.split(":");
    const filePath = `/home/u/.${agent}/skills/${folderName}/SKILL.md`;
    return {
        id, name: folderName, description: "", enabled: true, scope: scope as SkillInfo["scope"], agent: agent as SkillInfo["agent"],
        effectiveAgents: readersOf(agent as SkillInfo["agent"], scope as SkillInfo["scope"]), conflictStatus: "none", conflictAgents: [],
        conflictingPaths: [], contentFingerprint: "0".repeat(64), folderName, filePath, resolvedFilePath: filePath, entryIsLink: false,
        sourceDir: "", updatedAt: null, ...overrides,
    };
}

describe("the skills model", () => {
    const real = location("claude:user:pdf", { description: "Reads PDF files" });
    const link = location("codex:user:pdf", { entryIsLink: true, resolvedFilePath: real.resolvedFilePath });
    const disabled = location("qoder:user:notes", { enabled: false });
    const workspace = location("claude:workspace:lint");
    const catalogue = [real, link, disabled, workspace];

    it("groups locations by their resolved file and protects the linked source only", () => {
        const groups = groupSkills(catalogue);
        expect(groups.map((group) => group.locations.map((l) => l.id))).toEqual([
            ["claude:user:pdf", "codex:user:pdf"], ["qoder:user:notes"], ["claude:workspace:lint"],
        ]);
        expect(isProtectedLocation(real, catalogue)).toBe(true);
        expect(isProtectedLocation(link, catalogue)).toBe(false);
        expect(isProtectedLocation(disabled, catalogue)).toBe(false);
    });

    it("filters by any passing location and counts scopes under the other filters", () => {
        const groups = groupSkills(catalogue);
        const names = (filters = DEFAULT_FILTERS) => filterSkills(groups, filters).map((group) => group.name);
        expect(names({ ...DEFAULT_FILTERS, agent: "pi" })).toEqual(["pdf"]);  // pi reads Codex's folder
        expect(names({ ...DEFAULT_FILTERS, state: "disabled" })).toEqual(["notes"]);
        expect(names({ ...DEFAULT_FILTERS, search: "  PDF FILES " })).toEqual(["pdf"]);
        expect(names({ ...DEFAULT_FILTERS, search: ".qoder/skills" })).toEqual(["notes"]);
        expect(names({ ...DEFAULT_FILTERS, scope: "workspace" })).toEqual(["lint"]);
        expect(scopeCounts(groups, { ...DEFAULT_FILTERS, scope: "workspace" })).toEqual({ all: 3, workspace: 1, user: 2 });
        expect(scopeCounts(groups, { ...DEFAULT_FILTERS, state: "enabled" })).toEqual({ all: 2, workspace: 1, user: 1 });
    });

    it("pages by ten, clamping to the last page", () => {
        const items = Array.from({ length: 23 }, (_, i) => i);
        expect(pageOf(items, 1)).toHaveLength(10);
        expect(pageOf(items, 3)).toEqual([20, 21, 22]);
        expect(pageOf(items, 9)).toEqual([20, 21, 22]);
        expect(pageOf([], 1)).toEqual([]);
    });

    it("previews each receiving folder once with the agents that read it", () => {
        const roots: SkillRootInfo[] = [
            { agent: "claude", scope: "user", enabledDir: "/h/.claude/skills", disabledDir: "/h/.claude/skills-disabled" },
            { agent: "codex", scope: "user", enabledDir: "/h/.agents/skills", disabledDir: null },
            { agent: "pi", scope: "user", enabledDir: "/h/.agents/skills", disabledDir: null },
            { agent: "claude", scope: "workspace", enabledDir: null, disabledDir: null },
        ];
        expect(installTargets(roots, ["pi", "claude", "codex"], "user")).toEqual([
            { folder: "/h/.agents/skills", agents: ["pi", "codex"], readers: ["codex", "opencode", "pi"] },
            { folder: "/h/.claude/skills", agents: ["claude"], readers: ["claude", "opencode"] },
        ]);
        expect(installTargets(roots, ["claude"], "workspace")).toEqual([]);
        expect(readersOf("antigravity", "workspace")).toEqual(["codex", "antigravity", "opencode", "pi"]);
        expect(readersOf("antigravity", "user")).toEqual(["antigravity"]);
    });

    it("allows a save only for a changed draft whose own check found nothing", () => {
        const base = { loaded: "a", draft: "b", validated: { content: "b", issues: [] }, saving: false };
        expect(canSave(base)).toBe(true);
        expect(canSave({ ...base, draft: "a", validated: { content: "a", issues: [] } })).toBe(false);
        expect(canSave({ ...base, validated: { content: "c", issues: [] } })).toBe(false);  // check of an older draft
        expect(canSave({ ...base, validated: { content: "b", issues: ["nameMismatch"] } })).toBe(false);
        expect(canSave({ ...base, validated: null })).toBe(false);
        expect(canSave({ ...base, saving: true })).toBe(false);
    });

    it("drops the front matter for the preview", () => {
        expect(withoutFrontmatter("\uFEFF---\r\nname: a\r\n---\r\n# A\n")).toBe("# A\n");
        expect(withoutFrontmatter("---\n---\nbody")).toBe("body");
        expect(withoutFrontmatter("# only a body\n---\n")).toBe("# only a body\n---\n");
    });
});
