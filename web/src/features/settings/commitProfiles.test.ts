import { describe, expect, it } from "vitest";
import {
    BUILTIN_COMMIT_PROFILES,
    COMMIT_PROFILE_PRESETS,
    checkProfileDraft,
    cloneProfile,
    copyProfileName,
    cutText,
    deleteProfile,
    isModifiedBuiltin,
    newProfileId,
    presetProfileName,
    resetBuiltinProfile,
    resetBuiltinProfiles,
    sanitizeCommitProfiles,
    saveProfile,
    type ProfileSet,
} from "./commitProfiles";
import type { GitCommitMessageProfile } from "./settingsTypes";

const builtin = (id: string) => BUILTIN_COMMIT_PROFILES.find((profile) => profile.id === id)!;
const EARLIER_BALANCED =
    "使用中文生成 Conventional Commit。第一行为 `type(scope): 摘要` 标题，空一行后输出 3-5 条以 `- ` 开头的正文。每条必须说明一个实际改动：点明文件、组件或模块，以及具体行为变化；禁止只写“优化”“调整”“重构”等没有对象和结果的笼统表述。";
const own = (id: string, name = id, instructions = `${id} rules`): GitCommitMessageProfile => ({ id, name, instructions });
const summary = (profiles: GitCommitMessageProfile[]) => profiles.map((profile) => `${profile.id}:${profile.name}`);

describe("sanitising a received profile list", () => {
    const cases: Array<[string, unknown, string[]]> = [
        ["not a list", { concise: true }, ["concise:精简", "balanced:适中", "detailed:详细"]],
        ["a list of nothing usable", [null, 3, [], { id: "x" }, { id: " ", name: "n", instructions: "i" }], ["concise:精简", "balanced:适中", "detailed:详细"]],
        ["a current list stands, in its order", [own("b"), { ...builtin("detailed") }, own("a")], ["b:b", "detailed:详细", "a:a"]],
        ["the first of a repeated id wins", [own("a", "first"), own("a", "second")], ["a:first"]],
        ["only the first 50 entries count", [...Array.from({ length: 50 }, (_, i) => ({ id: `p${i}`, name: "", instructions: "x" })), own("late")], ["concise:精简", "balanced:适中", "detailed:详细"]],
        // Migration: a retired id or an earlier built-in text rebuilds the list.
        ["retired id: built-ins first, own profiles after", [own("emoji"), own("team"), own("conventional-zh-full")], ["concise:精简", "balanced:适中", "detailed:详细", "team:team"]],
        ["an earlier built-in text is replaced by the current one", [own("mine"), { id: "balanced", name: "适中", instructions: EARLIER_BALANCED }], ["concise:精简", "balanced:适中", "detailed:详细", "mine:mine"]],
        [
            "a built-in the user changed comes after the unchanged ones",
            [own("concise", "精简", "my concise"), own("team-standard")],
            ["balanced:适中", "detailed:详细", "concise:精简"],
        ],
        ["a renamed built-in keeps its name", [{ ...builtin("detailed"), name: "Long" }, own("emoji")], ["concise:精简", "balanced:适中", "detailed:Long"]],
        ["a list without retired ids or earlier texts of their own ids stands", [own("x", "x", EARLIER_BALANCED), own("y")], ["x:x", "y:y"]],
        ["on migration, an own profile carrying an earlier text is dropped", [own("x", "x", EARLIER_BALANCED), own("y"), own("emoji")], ["concise:精简", "balanced:适中", "detailed:详细", "y:y"]],
    ];
    it.each(cases)("%s", (_name, input, expected) => {
        expect(summary(sanitizeCommitProfiles(input))).toEqual(expected);
    });

    it("trims and cuts every text, never splitting a character", () => {
        const [profile] = sanitizeCommitProfiles([{ id: ` ${"i".repeat(130)} `, name: `${"n".repeat(79)}😀tail`, instructions: "x".repeat(7000) }]);
        expect(profile!.id).toHaveLength(120);
        expect(profile!.name).toBe("n".repeat(79)); // the emoji would straddle the limit
        expect(profile!.instructions).toHaveLength(6000);
        expect(cutText("ab😀", 3)).toBe("ab");
        expect(cutText("ab😀", 4)).toBe("ab😀");
    });

    it("the migrated built-ins are the current texts", () => {
        const migrated = sanitizeCommitProfiles([{ id: "balanced", name: "适中", instructions: EARLIER_BALANCED }]);
        expect(migrated.find((profile) => profile.id === "balanced")!.instructions).toBe(builtin("balanced").instructions);
    });
});

describe("copy names", () => {
    const named = (...names: string[]) => names.map((name, i) => own(`p${i}`, name));
    const cases: Array<[string, string, GitCommitMessageProfile[], string]> = [
        ["first copy", "Team", named("Team"), "Team 副本"],
        ["next free number, compared in lower case", "Team", named("Team", "team 副本", "TEAM 副本 2"), "Team 副本 3"],
        ["blank base", "   ", [], "风格 副本"],
        ["trimmed base", "  Team  ", [], "Team 副本"],
        ["a long base is shortened to fit 80", "x".repeat(80), [], `${"x".repeat(77)} 副本`],
        ["shortening trims the end", `${"y".repeat(76)}   z`, [], `${"y".repeat(76)} 副本`],
    ];
    it.each(cases)("%s", (_name, base, profiles, expected) => {
        const name = copyProfileName(base, profiles, "副本");
        expect(name).toBe(expected);
        expect(name.length).toBeLessThanOrEqual(80);
    });

    it("falls back to the time when all 99 are used", () => {
        const used = [own("a", "A 副本"), ...Array.from({ length: 98 }, (_, i) => own(`c${i}`, `A 副本 ${i + 2}`))];
        expect(copyProfileName("A", used, "副本", () => 1234)).toBe("A 1234");
    });

    it("a preset's name, or a copy name when a profile has it", () => {
        const gitmoji = COMMIT_PROFILE_PRESETS.find((preset) => preset.id === "gitmoji")!;
        expect(presetProfileName(gitmoji, [], "copy")).toBe("Gitmoji");
        expect(presetProfileName(gitmoji, [own("g", "gitmoji")], "copy")).toBe("Gitmoji copy");
    });
});

describe("presets", () => {
    it("offers the five presets; the concise one asks for a summary subject", () => {
        expect(COMMIT_PROFILE_PRESETS.map((preset) => preset.id)).toEqual(["concise", "balanced", "detailed", "english", "gitmoji"]);
        const concise = COMMIT_PROFILE_PRESETS[0]!.instructions;
        expect(concise).toContain("只输出一行 `type(scope): 摘要` 摘要标题");
        expect(concise).not.toBe(builtin("concise").instructions);
        expect(COMMIT_PROFILE_PRESETS[1]!.instructions).toBe(builtin("balanced").instructions);
    });
});

describe("editing profiles", () => {
    const set = (): ProfileSet => ({ profiles: [{ ...builtin("concise") }, { ...builtin("balanced") }, own("team", "Team")], defaultId: "balanced" });

    const drafts: Array<[string, { name: string; instructions: string }, string | null, string]> = [
        ["blank name", { name: "  ", instructions: "x" }, null, "nameRequired"],
        ["blank instructions", { name: "New", instructions: " \n " }, null, "instructionsRequired"],
        ["another profile's name in another case", { name: " team ", instructions: "x" }, null, "duplicateName"],
        ["a built-in's name", { name: "精简", instructions: "x" }, "team", "duplicateName"],
    ];
    it.each(drafts)("refuses %s", (_name, draft, id, error) => {
        expect(checkProfileDraft(draft, id, set().profiles)).toEqual({ ok: false, error });
    });

    it("accepts a profile keeping its own name, and cleans the texts", () => {
        expect(checkProfileDraft({ name: " Team ", instructions: ` ${"i".repeat(6100)} ` }, "team", set().profiles)).toEqual({
            ok: true,
            name: "Team",
            instructions: "i".repeat(6000),
        });
    });

    it("appends a new profile, optionally as the default, and replaces an edited one in place", () => {
        const added = saveProfile(set(), own("new"), true);
        expect(added.profiles.map((profile) => profile.id)).toEqual(["concise", "balanced", "team", "new"]);
        expect(added.defaultId).toBe("new");
        const edited = saveProfile(set(), own("concise", "Short", "short"), false);
        expect(summary(edited.profiles)).toEqual(["concise:Short", "balanced:适中", "team:Team"]);
        expect(edited.defaultId).toBe("balanced");
        expect(isModifiedBuiltin(edited.profiles[0]!)).toBe(true);
        expect(isModifiedBuiltin(edited.profiles[1]!)).toBe(false);
    });

    it("keeps the last profile, and hands the default on when it is deleted", () => {
        const without = deleteProfile(set(), "balanced");
        expect(without.profiles.map((profile) => profile.id)).toEqual(["concise", "team"]);
        expect(without.defaultId).toBe("concise");
        const one: ProfileSet = { profiles: [own("only")], defaultId: "only" };
        expect(deleteProfile(one, "only")).toBe(one);
    });

    it("clones with a copy name, and resets built-ins", () => {
        const cloned = cloneProfile(set(), "team", "副本", "t2")!;
        expect(cloned.copy).toEqual({ id: "t2", name: "Team 副本", instructions: "team rules" });
        const changed: ProfileSet = { profiles: [own("team"), own("concise", "Mine", "mine")], defaultId: "team" };
        expect(resetBuiltinProfile(changed, "concise").profiles[1]).toEqual(builtin("concise"));
        expect(summary(resetBuiltinProfiles(changed).profiles)).toEqual(["concise:精简", "balanced:适中", "detailed:详细", "team:team"]);
    });

    it("gives new profiles a random id, or one from the time without one", () => {
        expect(newProfileId(() => "uuid-1")).toBe("uuid-1");
        expect(newProfileId(null, () => 42)).toBe("profile-42");
    });
});
