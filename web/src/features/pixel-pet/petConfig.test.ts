import { describe, expect, it } from "vitest";
import { actionFrames, exportFileName, folderOf, parsePetConfig, validatePetFile, withJsonExtension, aiPromptText, guidePathOf } from "./petConfig";
import { clipFrames, frameAt, frameDuration } from "./petFrames";
import { PET_PRESET_IDS, presetConfig, presetJson, resolvePetConfig } from "./petPresets";

const base = { palette: { K: "#000" }, frames: { idle: [["KK", "KK"]] } };
const parse = (extra: Record<string, unknown>) => parsePetConfig({ ...base, ...extra })!;

describe("reading a character", () => {
    it.each([
        ["pixelSize 9 reads as 4", { pixelSize: 9 }, (c: ReturnType<typeof parse>) => c.pixelSize, 4],
        ["pixelSize 2.6 rounds to 3", { pixelSize: 2.6 }, (c: ReturnType<typeof parse>) => c.pixelSize, 3],
        ["a text pixelSize takes the default", { pixelSize: "3" }, (c: ReturnType<typeof parse>) => c.pixelSize, 2],
        ["submergeRows is clamped to 12", { submergeRows: 40 }, (c: ReturnType<typeof parse>) => c.submergeRows, 12],
        ["a long id is cut to 32", { id: "x".repeat(40) }, (c: ReturnType<typeof parse>) => c.id.length, 32],
        ["a blank name takes the default", { name: "   " }, (c: ReturnType<typeof parse>) => c.name, "Custom Pixel Pet"],
        ["walk speed is clamped", { behavior: { walkSpeedPxPerSec: 500 } }, (c: ReturnType<typeof parse>) => c.behavior.walkSpeedPxPerSec, 140],
        ["a wrong-typed gravity takes the default", { behavior: { gravityPxPerSec2: true } }, (c: ReturnType<typeof parse>) => c.behavior.gravityPxPerSec2, 720],
        ["a 15-character bubble is cut to 12", { behavior: { cheerBubbles: ["abcdefghijklmno", "  ", 7] } }, (c: ReturnType<typeof parse>) => c.behavior.cheerBubbles, ["abcdefghijkl"]],
        ["bubbles are off without the key", {}, (c: ReturnType<typeof parse>) => c.behavior.workBubbles, []],
        ["wall climbing defaults on with both clips", { clips: { wallGrab: [["K"]], climb: [["K"]] } }, (c: ReturnType<typeof parse>) => c.behavior.allowWallClimb, true],
        ["wall climbing defaults off with one clip", { clips: { wallGrab: [["K"]] } }, (c: ReturnType<typeof parse>) => c.behavior.allowWallClimb, false],
        ["random events default on with an easter egg", { clips: { easterEgg: [["K"]] } }, (c: ReturnType<typeof parse>) => c.behavior.enableRandomEvents, true],
        ["unknown clip names are ignored", { clips: { dance: [["K"]] } }, (c: ReturnType<typeof parse>) => Object.keys(c.clips), []],
        ["timing lists are cut at 128", { frameTimingsMs: { walk: Array(200).fill(50) } }, (c: ReturnType<typeof parse>) => c.frameTimingsMs.walk?.length, 128],
        ["a timing list with 30 ms is dropped", { frameTimingsMs: { walk: [50, 30] } }, (c: ReturnType<typeof parse>) => c.frameTimingsMs.walk, undefined],
    ])("%s", (_name, extra, read, expected) => {
        expect(read(parse(extra))).toEqual(expected);
    });

    it("needs a palette and idle or walk frames", () => {
        expect(parsePetConfig({ frames: base.frames })).toBeNull();
        expect(parsePetConfig({ palette: { ".": "#fff" }, frames: base.frames })).toBeNull();
        expect(parsePetConfig({ palette: base.palette, frames: { jump: [["K"]] } })).toBeNull();
        expect(parsePetConfig("hero")).toBeNull();
    });

    it("walk frames alone serve idle too, and run falls back to walk", () => {
        const config = parsePetConfig({ palette: base.palette, frames: { walk: [["K."], [".K"]] } })!;
        expect(actionFrames(config, "idle")).toEqual([["K."], [".K"]]);
        expect(actionFrames(config, "run")).toEqual([["K."], [".K"]]);
        expect(actionFrames(config, "sleep")).toEqual([["K."], [".K"]]);
        expect(clipFrames(config, "idle")).toEqual([["K."], [".K"]]);
    });
});

describe("validating a character file", () => {
    const file = (value: unknown) => validatePetFile(typeof value === "string" ? value : JSON.stringify(value));
    it.each([
        ["not JSON", "{", /JSON|Expected|Unexpected/],
        ["not an object", [1], /^Config must be a JSON object\.$/],
        ["no palette", { frames: base.frames }, /^Missing palette object\.$/],
        ["an empty palette", { palette: { ".": "#fff" }, frames: base.frames }, /^Palette must define at least one single-character color entry\.$/],
        ["no frames", { palette: base.palette }, /^Missing frames object\.$/],
        ["frames as a list", { palette: base.palette, frames: [] }, /^frames\/clips must be objects\.$/],
        ["clips as a list", { ...base, clips: [] }, /^frames\/clips must be objects\.$/],
        ["no idle or walk", { palette: base.palette, frames: { jump: [["K"]] } }, /^frames\.idle or frames\.walk must contain at least one pixel grid\.$/],
        ["an empty list", { ...base, frames: { ...base.frames, run: [] } }, /^frames\.run: expected at least one frame\.$/],
        ["a frame too tall", { ...base, clips: { climb: [Array(33).fill("K")] } }, /^clips\.climb: invalid frame height \(1–32\)\.$/],
        ["ragged rows", { ...base, frames: { idle: [["KK", "KK"]], walk: [["KK", "K"]] } }, /^frames\.walk: frame rows must have equal widths \(1–32\)\.$/],
        ["an unknown colour", { ...base, frames: { idle: [["KX"]] } }, /^frames\.idle: missing palette color X\.$/],
    ])("%s", (_name, value, message) => {
        const result = file(value);
        expect(result.ok).toBe(false);
        if (!result.ok) expect(result.error).toMatch(message);
    });

    it("accepts a file with a byte-order mark", () => {
        const result = validatePetFile(`\uFEFF${JSON.stringify(base)}`);
        expect(result.ok).toBe(true);
    });

    it("every built-in figure passes the file check", () => {
        for (const id of PET_PRESET_IDS) {
            const result = validatePetFile(JSON.stringify(presetJson(id)));
            expect(result.ok, `${id}: ${result.ok ? "" : result.error}`).toBe(true);
            expect(presetConfig(id).behavior.cheerBubbles).toEqual(["!", "+1", "★", "GO!", ":)"]);
        }
    });

    it("a stored figure that is no character falls back to the hero", () => {
        expect(resolvePetConfig("retired-figure").id).toBe("hero");
        expect(resolvePetConfig(null).id).toBe("hero");
        expect(resolvePetConfig(presetJson("cat")).id).toBe("cat");
    });
});

describe("the file around a character", () => {
    it.each([
        ["a b!", "a_b_-custom.json"],
        ["hero", "hero-custom.json"],
        ["猫-1_x", "猫-1_x-custom.json"],
    ])("exporting %j proposes %j", (id, name) => {
        expect(exportFileName(id)).toBe(name);
    });

    it("a chosen name gets .json unless it has it", () => {
        expect(withJsonExtension("/tmp/pet")).toBe("/tmp/pet.json");
        expect(withJsonExtension("/tmp/pet.JSON")).toBe("/tmp/pet.JSON");
    });

    it("the folder is the path up to its last separator, and the path must be absolute", () => {
        expect(folderOf("/home/a/pet.json")).toBe("/home/a");
        expect(folderOf("/pet.json")).toBe("/");
        expect(() => folderOf("pet.json")).toThrow("Expected an absolute file path.");
    });

    it("the prompt names both files as JSON strings", () => {
        const lines = aiPromptText('/tmp/my "pet".json', guidePathOf('/tmp/my "pet".json'), "Cat").split("\n");
        expect(lines).toHaveLength(7);
        expect(lines[1]).toBe('角色配置文件："/tmp/my \\"pet\\".json"');
        expect(lines[2]).toBe('格式说明文件："/tmp/my \\"pet\\".json.guide.md"');
        expect(lines[3].startsWith('当前角色名称："Cat"。')).toBe(true);
    });
});

describe("choosing a frame", () => {
    const four = [["K"], ["K."], [".K"], ["KK"]];
    const config = parse({ frames: { idle: four, walk: four, celebrate: four }, clips: { land: [["K"], ["KK"]], turn: [["K"], ["KK"]] } });

    it.each([
        // idle: 440 ms with factors 1.15, 0.85, 1.15, 0.85
        ["idle", 0, 0],
        ["idle", 505, 0],
        ["idle", 507, 1],
        ["idle", 879, 1],
        ["idle", 881, 2],
        ["idle", 1760, 0],
        // walk: 145 ms each, loops
        ["walk", 144, 0],
        ["walk", 145, 1],
        ["walk", 580, 0],
        // land: 120 ms x 0.65 then x 1.35, then holds its last frame
        ["land", 77, 0],
        ["land", 79, 1],
        ["land", 5_000, 1],
        // celebrate: 200 ms x 1.4, 0.6, 0.7, 1.3
        ["celebrate", 279, 0],
        ["celebrate", 281, 1],
        ["celebrate", 401, 2],
        // turn plays once
        ["turn", 10_000, 1],
    ] as const)("%s at %d ms shows frame %d", (clip, at, index) => {
        expect(frameAt(config, clip, at).index).toBe(index);
    });

    it("a timing entry below 40 ms falls back to the clip's duration", () => {
        const timed = parse({ frames: { idle: four, walk: four }, frameDurationsMs: { walk: 100 } });
        timed.frameTimingsMs.walk = [60, 30];
        expect(frameDuration(timed, "walk", 0)).toBe(60);
        expect(frameDuration(timed, "walk", 1)).toBe(100);
        expect(frameDuration(timed, "walk", 2)).toBe(100);
    });

    it("a clip without frames uses its base action's", () => {
        expect(clipFrames(config, "easterEgg")).toEqual(four);
        expect(clipFrames(config, "climb")).toEqual(four);
        expect(clipFrames(config, "wallHang")).toEqual(four);
    });
});
