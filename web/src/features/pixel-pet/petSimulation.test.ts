import { describe, expect, it } from "vitest";
import { parsePetConfig, type PetConfig } from "./petConfig";
import {
    clickPet,
    computePlatforms,
    createPetState,
    moodOf,
    seededRandom,
    stepPet,
    toggleSleep,
    type PetEvent,
    type PetMood,
    type PetState,
    type PetWorld,
} from "./petSimulation";

const grid = [".KK.", "KKKK", "KKKK", ".KK."];

function config(extra: Record<string, unknown> = {}): PetConfig {
    return parsePetConfig({ palette: { K: "#000" }, frames: { idle: [grid], walk: [grid] }, ...extra })!;
}

const chrome = { width: 1200, height: 800, spriteHeight: 8, workspaceTop: 36 };
const statusBar = { left: 0, top: 776, right: 1200, bottom: 800 };
const titleBlank = { left: 300, top: 0, right: 900, bottom: 32 };

function world(cfg: PetConfig, seed: number, titleWidth = 600): PetWorld {
    const platforms = computePlatforms({ ...chrome, statusBar, titleBlank: { ...titleBlank, right: titleBlank.left + titleWidth } });
    return { config: cfg, platforms, width: chrome.width, random: seededRandom(seed) };
}

/** Runs the pet for `ms` in 16 ms steps; returns every event and every platform it stood on. */
function run(state: PetState, w: PetWorld, ms: number, mood: PetMood | ((t: number) => PetMood) = "idle") {
    const events: PetEvent[] = [];
    const platforms = new Set<string>();
    let climbed = false;
    for (let t = 0; t < ms; t += 16) {
        stepPet(state, w, typeof mood === "function" ? mood(t) : mood, 16);
        if (state.lastEvent !== null) events.push(state.lastEvent);
        if (state.climb !== null) climbed = true;
        platforms.add(state.platformId);
        expect(Number.isFinite(state.x) && Number.isFinite(state.y)).toBe(true);
    }
    return { events, platforms, climbed };
}

describe("platforms", () => {
    it("the status bar and a wide blank title bar are both platforms", () => {
        expect(computePlatforms({ ...chrome, statusBar, titleBlank })).toEqual([
            { id: "statusbar", minX: 10, maxX: 1190, groundY: 776 },
            { id: "titlebar-blank", minX: 308, maxX: 892, groundY: 36 },
        ]);
    });

    it.each([
        ["a narrow title bar", { statusBar, titleBlank: { ...titleBlank, right: 390 } }, ["statusbar"]],
        ["a status bar near the top", { statusBar: { ...statusBar, top: 30 }, titleBlank: null }, ["statusbar"]],
        ["a ground above the sprite", { statusBar, titleBlank, workspaceTop: 4 }, ["statusbar"]],
    ])("%s", (_name, input, ids) => {
        expect(computePlatforms({ ...chrome, ...input }).map((p) => p.id)).toEqual(ids);
    });

    it("without either the pet walks a fallback line near the bottom", () => {
        expect(computePlatforms({ ...chrome, statusBar: null, titleBlank: null })).toEqual([{ id: "statusbar", minX: 12, maxX: 1188, groundY: 772 }]);
    });
});

describe("mood", () => {
    it.each([
        [{ status: "error", active: true }, [{ status: "running", active: true }], "error"],
        [{ status: "starting", active: true }, [], "working"],
        [{ status: "completed", active: true }, [{ status: "running", active: true }], "working"],
        [{ status: "completed", active: true }, [{ status: "error", active: true }], "error"],
        [{ status: "completed", active: true }, [{ status: "running", active: false }], "completed"],
        [null, [], "idle"],
    ] as const)("active %j among %j is %s", (current, sessions, mood) => {
        expect(moodOf(current, sessions, true)).toBe(mood);
        expect(moodOf(current, sessions, false)).toBe("idle");
    });
});

describe("the pet's life", () => {
    it("starts idle on the status bar at a quarter of its width", () => {
        const state = createPetState(world(config(), 1));
        expect(state).toMatchObject({ platformId: "statusbar", x: 10 + 1180 / 4, action: "idle", actionTimerMs: 5_000, platformStayMs: 18_000 });
    });

    it("without wallGrab and climb clips it never climbs, and hops when the stay runs out", () => {
        for (const seed of [1, 2, 3]) {
            const w = world(config({ behavior: { allowWallClimb: true } }), seed);
            const result = run(createPetState(w), w, 90_000);
            expect(result.climbed).toBe(false);
            expect(result.events).toContain("hop_platform");
            expect(result.platforms).toEqual(new Set(["statusbar", "titlebar-blank"]));
        }
    });

    it("with the clips it climbs to the other platform and lands there", () => {
        const w = world(config({ clips: { wallGrab: [grid], climb: [grid] }, behavior: { allowPlatformHop: false } }), 7);
        const state = createPetState(w);
        const result = run(state, w, 120_000);
        expect(result.climbed).toBe(true);
        expect(result.events).not.toContain("hop_platform");
        expect(result.platforms.has("titlebar-blank")).toBe(true);
    });

    it("with a narrow title bar it stays on the status bar, never hopping or climbing", () => {
        const w = world(config({ clips: { wallGrab: [grid], climb: [grid] } }), 4, 80);
        const result = run(createPetState(w), w, 120_000, (t) => (t % 20_000 < 8_000 ? "working" : "completed"));
        expect(result.platforms).toEqual(new Set(["statusbar"]));
        expect(result.climbed).toBe(false);
        expect(result.events).not.toContain("hop_platform");
        expect(result.events).toContain("work_start");
    });

    it("a right click sleeps 60 s deaf to the agents; another right click wakes it", () => {
        const w = world(config(), 5);
        const state = createPetState(w);
        run(state, w, 2_000);
        toggleSleep(state, w);
        expect(state.bubble?.text).toBe("Zzz");
        const asleep = run(state, w, 50_000, (t) => (t < 25_000 ? "working" : "error"));
        expect(asleep.events).toEqual([]);
        expect(state.action).toBe("sleep");
        expect(state.paused).toBe(true);
        clickPet(state, w);
        expect(state.paused).toBe(true);
        toggleSleep(state, w);
        expect(state.paused).toBe(false);
        expect(state.bubble?.text).toBe("GO!");
        // Awake, the next mood change is heard again.
        const awake = run(state, w, 2_000, "working");
        expect(awake.events).toContain("work_start");
    });

    it("the requested sleep ends by itself after a minute", () => {
        const w = world(config(), 6);
        const state = createPetState(w);
        toggleSleep(state, w);
        run(state, w, 59_000);
        expect(state.paused).toBe(true);
        run(state, w, 2_000);
        expect(state.paused).toBe(false);
    });

    it("a step after minutes in the background advances at most 100 ms", () => {
        const long = createPetState(world(config(), 9));
        const short = createPetState(world(config(), 9));
        const wLong = world(config(), 9);
        const wShort = world(config(), 9);
        for (let i = 0; i < 40; i += 1) {
            stepPet(long, wLong, "working", i === 20 ? 5 * 60_000 : 100);
            stepPet(short, wShort, "working", 100);
        }
        expect(long).toEqual(short);
    });

    it("a finished turn after work gives a jump with a cheer", () => {
        const w = world(config({ behavior: { cheerBubbles: ["yay"] } }), 8);
        const state = createPetState(w);
        run(state, w, 1_000, "working");
        const done = run(state, w, 400, "completed");
        expect(done.events).toContain("work_complete");
        expect(state.bubble?.text).toBe("yay");
    });
});
