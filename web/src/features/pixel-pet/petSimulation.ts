// The pet's life on the window's chrome, without the DOM: platforms from measured rectangles, the
// mood from the sessions, one simulation step, and the user's clicks. The random source and the
// elapsed time are passed in, so a seeded run replays exactly.
//
// Invariants kept by `stepPet`:
// - a step advances the simulation by at most `MAX_STEP_MS`, whatever time passed;
// - on the ground (y = 0, vy = 0) x stays within the current platform's [minX, maxX - spriteWidth];
// - a paused pet (asleep at the user's request) ignores moods, hops, climbs and timers other than
//   its own sleep; only the user or the end of that sleep wakes it;
// - the shown facing changes on the ground only through a "turn" or "edgeLook" clip.
import type { PetAction, PetClip, PetConfig } from "./petConfig";
import { clipFrames } from "./petFrames";

export const MAX_STEP_MS = 100;
const CLIMB_SPEED = 76;
const EASTER_EGG_MS = 1_800;
const EDGE_NEAR_PX = 18;

export type Random = () => number;

export interface PetPlatform {
    id: string;
    minX: number;
    maxX: number;
    groundY: number;
}

export interface Rect {
    left: number;
    top: number;
    right: number;
    bottom: number;
}

export interface PlatformInput {
    width: number;
    height: number;
    spriteHeight: number;
    /** The element marked as the status bar's surface. */
    statusBar: Rect | null;
    /** The blank part of the title bar. */
    titleBlank: Rect | null;
    /** The top of the workspace element plus its top padding, when there is one. */
    workspaceTop: number | null;
}

/** The platforms the pet may walk on, from the measured chrome. */
export function computePlatforms(input: PlatformInput): PetPlatform[] {
    const platforms: PetPlatform[] = [];
    const { statusBar, titleBlank } = input;
    if (statusBar !== null && statusBar.right - statusBar.left >= 100 && statusBar.top > 40) {
        platforms.push({ id: "statusbar", minX: Math.max(8, statusBar.left + 10), maxX: Math.min(input.width - 8, statusBar.right - 10), groundY: statusBar.top });
    }
    if (titleBlank !== null && titleBlank.right - titleBlank.left >= 96) {
        const groundY = input.workspaceTop ?? titleBlank.bottom;
        if (groundY >= input.spriteHeight) platforms.push({ id: "titlebar-blank", minX: titleBlank.left + 8, maxX: titleBlank.right - 8, groundY });
    }
    if (platforms.length === 0) {
        platforms.push({ id: "statusbar", minX: 12, maxX: Math.max(80, input.width - 12), groundY: Math.max(40, input.height - 28) });
    }
    return platforms;
}

export type PetMood = "idle" | "working" | "completed" | "error";

export interface MoodSession {
    status: string;
    active: boolean;
}

/** The mood from the sessions: the active one first, then any active session. */
export function moodOf(current: MoodSession | null, sessions: readonly MoodSession[], reactToCodingMood: boolean): PetMood {
    if (!reactToCodingMood) return "idle";
    const busy = (status: string) => status === "starting" || status === "running";
    if (current !== null && current.status === "error") return "error";
    if (current !== null && busy(current.status)) return "working";
    const active = sessions.filter((session) => session.active);
    if (active.some((session) => busy(session.status))) return "working";
    if (active.some((session) => session.status === "error")) return "error";
    if (current !== null && current.status === "completed") return "completed";
    return "idle";
}

export interface PetCapabilities {
    run: boolean;
    wallClimb: boolean;
    easterEgg: boolean;
    sleepTransition: boolean;
}

// Derived once per figure: a step runs every animation frame and must not compare frame lists.
const capabilitiesCache = new WeakMap<PetConfig, PetCapabilities>();
const spriteCache = new WeakMap<PetConfig, { width: number; height: number }>();

export function capabilitiesOf(config: PetConfig): PetCapabilities {
    const known = capabilitiesCache.get(config);
    if (known !== undefined) return known;
    const runFrames = config.frames.run;
    const derived: PetCapabilities = {
        run: config.clips.run !== undefined || (runFrames !== undefined && JSON.stringify(runFrames) !== JSON.stringify(config.frames.walk)),
        wallClimb: config.behavior.allowWallClimb && config.clips.wallGrab !== undefined && config.clips.climb !== undefined,
        easterEgg: config.behavior.enableRandomEvents && config.clips.easterEgg !== undefined,
        sleepTransition: config.clips.doze !== undefined || config.clips.wake !== undefined,
    };
    capabilitiesCache.set(config, derived);
    return derived;
}

export interface PetClimb {
    targetPlatformId: string;
    targetGroundY: number;
    targetX: number;
    phase: "grab" | "climb" | "hang" | "jump";
    phaseMs: number;
    side: 1 | -1;
}

export type PetEvent = "work_start" | "work_complete" | "work_error" | "hop_platform" | "click" | "climb" | null;

export interface PetState {
    x: number;
    y: number;
    vy: number;
    facing: 1 | -1;
    platformId: string;
    groundY: number;
    platformStayMs: number;
    action: PetAction;
    actionTimerMs: number;
    idleAccumulatedMs: number;
    animElapsedMs: number;
    clip: PetClip;
    clipElapsedMs: number;
    transitionMs: number;
    pendingFacing: 1 | -1 | null;
    pendingAction: PetAction | null;
    /** A jump that starts when the crouch before it ends. */
    pendingJump: boolean;
    motionElapsedMs: number;
    targetX: number | null;
    paused: boolean;
    bubble: { text: string; remainingMs: number } | null;
    lastMood: PetMood;
    lastEvent: PetEvent;
    easterEggRemainingMs: number;
    nextEasterEggCooldownMs: number;
    climb: PetClimb | null;
}

export interface PetWorld {
    config: PetConfig;
    platforms: readonly PetPlatform[];
    /** The window's width, for the virtual platform when none is usable. */
    width: number;
    random: Random;
}

export function spriteSize(config: PetConfig): { width: number; height: number } {
    const known = spriteCache.get(config);
    if (known !== undefined) return known;
    const frame = clipFrames(config, "idle")[0];
    const columns = frame === undefined ? 16 : Math.max(...frame.map((row) => [...row].length));
    const rows = frame === undefined ? 16 : frame.length;
    const pixel = Math.max(1, Math.round(config.pixelSize));
    const size = { width: columns * pixel, height: rows * pixel };
    spriteCache.set(config, size);
    return size;
}

function between(random: Random, min: number, max: number): number {
    return min + (max - min) * random();
}

function pick<T>(random: Random, list: readonly T[]): T | undefined {
    return list.length === 0 ? undefined : list[Math.min(list.length - 1, Math.floor(random() * list.length))];
}

function usable(platform: PetPlatform, spriteWidth: number): boolean {
    return platform.maxX - platform.minX >= spriteWidth;
}

/** The platform the pet stands on: its own, else the first usable one, else a virtual one. */
export function currentPlatform(state: PetState, world: PetWorld): PetPlatform {
    const width = spriteSize(world.config).width;
    const own = world.platforms.find((platform) => platform.id === state.platformId && usable(platform, width));
    if (own !== undefined) return own;
    const first = world.platforms.find((platform) => usable(platform, width));
    if (first !== undefined) return first;
    return { id: "virtual", minX: 20, maxX: world.width - 20, groundY: world.platforms[0]?.groundY ?? state.groundY };
}

export function createPetState(world: PetWorld): PetState {
    const statusBar = world.platforms.find((platform) => platform.id === "statusbar") ?? world.platforms[0];
    const base: PetState = {
        x: 0,
        y: 0,
        vy: 0,
        facing: 1,
        platformId: statusBar?.id ?? "statusbar",
        groundY: statusBar?.groundY ?? 0,
        platformStayMs: 18_000,
        action: "idle",
        actionTimerMs: 5_000,
        idleAccumulatedMs: 0,
        animElapsedMs: 0,
        clip: "idle",
        clipElapsedMs: 0,
        transitionMs: 0,
        pendingFacing: null,
        pendingAction: null,
        pendingJump: false,
        motionElapsedMs: 0,
        targetX: null,
        paused: false,
        bubble: null,
        lastMood: "idle",
        lastEvent: null,
        easterEggRemainingMs: 0,
        nextEasterEggCooldownMs: 24_000,
        climb: null,
    };
    const platform = currentPlatform(base, world);
    base.platformId = platform.id;
    base.groundY = platform.groundY;
    base.x = platform.minX + (platform.maxX - platform.minX) / 4;
    return base;
}

function say(state: PetState, text: string | undefined, ms: number): void {
    if (text !== undefined) state.bubble = { text, remainingMs: ms };
}

function setAction(state: PetState, action: PetAction, ms: number): void {
    if (action !== state.action && (action === "walk" || action === "run")) state.motionElapsedMs = 0;
    state.action = action;
    state.actionTimerMs = ms;
}

function startTransition(state: PetState, clip: PetClip, ms: number): void {
    state.clip = clip;
    state.clipElapsedMs = 0;
    state.transitionMs = ms;
}

function airborne(state: PetState): boolean {
    return state.y > 0 || state.vy !== 0;
}

function hopTo(state: PetState, world: PetWorld, target: PetPlatform): void {
    const { random, config } = world;
    state.platformId = target.id;
    state.groundY = target.groundY;
    state.x = target.minX + (target.maxX - target.minX) * between(random, 0.2, 0.8) - spriteSize(config).width / 2;
    state.x = Math.min(Math.max(state.x, target.minX), Math.max(target.minX, target.maxX - spriteSize(config).width));
    state.y = 10;
    state.vy = 0.72 * config.behavior.jumpVelocityPxPerSec;
    state.targetX = null;
    setAction(state, "jump", 900);
    state.platformStayMs = between(random, 15_000, 28_000);
    say(state, "★", 1_200);
    state.lastEvent = "hop_platform";
}

function startClimb(state: PetState, world: PetWorld, platform: PetPlatform, target: PetPlatform): void {
    const width = spriteSize(world.config).width;
    const side: 1 | -1 = state.x + width / 2 - platform.minX < platform.maxX - (state.x + width / 2) ? -1 : 1;
    const inset = Math.min(24, (target.maxX - target.minX) / 4);
    state.climb = {
        targetPlatformId: target.id,
        targetGroundY: target.groundY,
        targetX: side === -1 ? target.minX + inset : target.maxX - inset - width,
        phase: "grab",
        phaseMs: 0,
        side,
    };
    state.facing = side;
    state.targetX = null;
    state.lastEvent = "climb";
}

/** One phase step of a climb; the pet walks to its platform's edge first. */
function stepClimb(state: PetState, world: PetWorld, dt: number): void {
    const climb = state.climb!;
    const target = world.platforms.find((platform) => platform.id === climb.targetPlatformId);
    if (target === undefined) {
        // The wall went away: the pet lets go and falls to its own platform.
        state.climb = null;
        state.y = Math.max(0, state.y);
        state.vy = 0;
        if (state.y === 0) state.vy = -1;
        setAction(state, "jump", 600);
        return;
    }
    const platform = currentPlatform(state, world);
    const width = spriteSize(world.config).width;
    const edgeX = climb.side === -1 ? platform.minX : platform.maxX - width;
    const seconds = dt / 1000;
    switch (climb.phase) {
        case "grab": {
            const gap = edgeX - state.x;
            if (Math.abs(gap) > 1) {
                state.x += Math.sign(gap) * Math.min(Math.abs(gap), world.config.behavior.walkSpeedPxPerSec * seconds);
                setClip(state, "walk", dt);
                return;
            }
            state.x = edgeX;
            climb.phaseMs += dt;
            setClip(state, "wallGrab", dt);
            if (climb.phaseMs >= 180) nextPhase(climb, "climb");
            return;
        }
        case "climb": {
            const rise = state.groundY - climb.targetGroundY;
            const left = rise - state.y;
            if (Math.abs(left) <= 1.5) {
                state.y = rise;
                nextPhase(climb, "hang");
            } else {
                state.y += Math.sign(left) * Math.min(Math.abs(left), CLIMB_SPEED * seconds);
            }
            setClip(state, "climb", dt);
            return;
        }
        case "hang":
            climb.phaseMs += dt;
            setClip(state, "wallHang", dt);
            if (climb.phaseMs >= 360) nextPhase(climb, "jump");
            return;
        case "jump": {
            const remaining = Math.max(0, 220 - climb.phaseMs);
            const share = remaining === 0 ? 1 : Math.min(1, dt / remaining);
            state.x += (climb.targetX - state.x) * share;
            climb.phaseMs += dt;
            setClip(state, "wallJump", dt);
            if (climb.phaseMs < 220) return;
            state.platformId = target.id;
            state.groundY = target.groundY;
            state.x = climb.targetX;
            state.y = 0;
            state.vy = 0;
            state.facing = climb.side === -1 ? 1 : -1;
            state.climb = null;
            state.pendingFacing = null;
            state.platformStayMs = between(world.random, 15_000, 28_000);
            setAction(state, "walk", 2_800);
            startTransition(state, "land", 140);
            return;
        }
    }
}

function nextPhase(climb: PetClimb, phase: PetClimb["phase"]): void {
    climb.phase = phase;
    climb.phaseMs = 0;
}

function setClip(state: PetState, clip: PetClip, dt: number): void {
    if (state.clip === clip) state.clipElapsedMs += dt;
    else {
        state.clip = clip;
        state.clipElapsedMs = 0;
    }
}

function reactToMood(state: PetState, world: PetWorld, mood: PetMood): void {
    const { random, config } = world;
    const previous = state.lastMood;
    state.lastMood = mood;
    if (mood === previous) return;
    if (mood === "working") {
        state.targetX = null;
        setAction(state, "run", 3_200);
        say(state, pick(random, config.behavior.workBubbles), 1_500);
        state.lastEvent = "work_start";
    } else if (mood === "completed" && previous === "working") {
        state.vy = config.behavior.jumpVelocityPxPerSec;
        state.y = Math.max(state.y, 0.001);
        setAction(state, "celebrate", 1_100);
        say(state, pick(random, config.behavior.cheerBubbles), 1_600);
        state.lastEvent = "work_complete";
    } else if (mood === "error") {
        state.targetX = null;
        setAction(state, "alert", 1_600);
        say(state, "!?", 2_200);
        state.lastEvent = "work_error";
    }
}

/** What comes after an action whose time ran out, on the ground. */
function nextAction(state: PetState, world: PetWorld, mood: PetMood): void {
    const { random, config } = world;
    const turn = (p: number) => {
        if (random() < p) state.facing = state.facing === 1 ? -1 : 1;
    };
    const moveKind = (runChance: number): PetAction => (random() < runChance ? "run" : "walk");
    if (mood === "working") {
        const action = moveKind(0.65);
        turn(0.25);
        setAction(state, action, between(random, 2_400, 5_000));
        if (state.bubble === null && random() < 0.22) say(state, pick(random, config.behavior.workBubbles), 1_500);
        return;
    }
    switch (state.action) {
        case "walk":
        case "run":
        case "alert":
        case "celebrate":
        case "jump":
            if (random() < 0.72) setAction(state, "idle", between(random, 5_200, 9_400));
            else {
                turn(0.35);
                setAction(state, moveKind(0.22), between(random, 2_200, 4_200));
            }
            return;
        case "idle":
            if (state.idleAccumulatedMs >= config.behavior.sleepAfterIdleMs && random() < 0.65) {
                setAction(state, "sleep", between(random, 6_000, 10_500));
            } else if (random() < 0.42) {
                turn(0.35);
                setAction(state, "idle", between(random, 4_200, 7_400));
            } else {
                turn(0.4);
                setAction(state, moveKind(0.2), between(random, 2_400, 4_600));
            }
            return;
        case "sleep":
            setAction(state, "idle", between(random, 4_500, 7_500));
            return;
    }
}

function changePlatform(state: PetState, world: PetWorld, platform: PetPlatform, caps: PetCapabilities): void {
    const { random, config } = world;
    const width = spriteSize(config).width;
    const others = world.platforms.filter((other) => other.id !== platform.id && other.maxX - other.minX >= 2 * width);
    const target = pick(random, others);
    if (target === undefined) {
        state.platformStayMs = 15_000;
        return;
    }
    const nearEdge = state.x - platform.minX <= EDGE_NEAR_PX || platform.maxX - width - state.x <= EDGE_NEAR_PX;
    if (caps.wallClimb && (nearEdge || random() < 0.45)) startClimb(state, world, platform, target);
    else if (config.behavior.allowPlatformHop) hopTo(state, world, target);
    else state.platformStayMs = 15_000;
}

/**
 * Advances the pet by `elapsedMs` (at most `MAX_STEP_MS` of it) in the world, with the sessions'
 * mood. Mutates `state`.
 */
export function stepPet(state: PetState, world: PetWorld, mood: PetMood, elapsedMs: number): void {
    const dt = Math.min(MAX_STEP_MS, Math.max(0, elapsedMs));
    if (dt === 0) return;
    const { config, random } = world;
    const caps = capabilitiesOf(config);
    const seconds = dt / 1000;
    const width = spriteSize(config).width;
    state.lastEvent = null;

    // 1. The bubble.
    if (state.bubble !== null) {
        state.bubble.remainingMs -= dt;
        if (state.bubble.remainingMs <= 0) state.bubble = null;
    }
    // 2. A climb in progress.
    if (state.climb !== null) {
        stepClimb(state, world, dt);
        return;
    }
    const platform = currentPlatform(state, world);
    if (platform.id !== state.platformId || platform.groundY !== state.groundY) {
        state.platformId = platform.id;
        state.groundY = platform.groundY;
    }
    const maxX = Math.max(platform.minX, platform.maxX - width);
    if (!airborne(state)) state.x = Math.min(Math.max(state.x, platform.minX), maxX);

    // 3. An easter egg in progress.
    if (state.easterEggRemainingMs > 0 && !state.paused) {
        state.easterEggRemainingMs -= dt;
        setClip(state, "easterEgg", dt);
        if (state.easterEggRemainingMs <= 0) {
            state.easterEggRemainingMs = 0;
            setAction(state, "idle", 2_400);
            setClip(state, "idle", 0);
        }
        return;
    }
    // 4. A transition in progress holds the pet still.
    if (state.transitionMs > 0 && (!state.paused || state.clip === "doze")) {
        state.transitionMs -= dt;
        state.clipElapsedMs += dt;
        if (state.transitionMs > 0) return;
        state.transitionMs = 0;
        if (state.clip === "edgeLook") {
            startTransition(state, "turn", 120);
            return;
        }
        if (state.pendingFacing !== null) state.facing = state.pendingFacing;
        if (state.pendingAction !== null) setAction(state, state.pendingAction, state.actionTimerMs);
        state.pendingFacing = null;
        state.pendingAction = null;
        if (state.pendingJump) {
            state.pendingJump = false;
            state.vy = config.behavior.jumpVelocityPxPerSec;
            state.y = 0.001;
        }
        setClip(state, clipForAction(state, caps), 0);
        return;
    }

    const wasAirborne = airborne(state);
    const oldFacing = state.facing;
    const oldAction = state.action;

    // 5 and 6. Behaviour.
    if (!state.paused) reactToMood(state, world, mood);
    if (airborne(state)) {
        state.y += state.vy * seconds;
        state.vy -= config.behavior.gravityPxPerSec2 * seconds;
        if (state.y <= 0) {
            state.y = 0;
            state.vy = 0;
            if (state.action === "jump" || state.action === "celebrate") {
                if (state.paused) setAction(state, "sleep", state.actionTimerMs > 0 ? state.actionTimerMs : 3_000);
                else setAction(state, mood === "working" ? "run" : "walk", 3_000);
            }
        }
    }
    const grounded = !airborne(state);
    if (state.paused) {
        if (state.action !== "jump") state.action = "sleep";
        state.actionTimerMs -= dt;
        if (state.actionTimerMs <= 0 && grounded) {
            state.paused = false;
            setAction(state, "idle", between(random, 4_500, 7_500));
        }
    } else if (grounded) {
        if (state.targetX !== null) {
            const gap = state.targetX - state.x;
            if (Math.abs(gap) <= 3) {
                state.targetX = null;
                setAction(state, "idle", 1_400);
            } else {
                state.facing = gap > 0 ? 1 : -1;
                const action: PetAction = Math.abs(gap) > 90 ? "run" : "walk";
                if (state.action !== action) setAction(state, action, Math.max(state.actionTimerMs, 1_000));
            }
        }
        state.nextEasterEggCooldownMs = Math.max(0, state.nextEasterEggCooldownMs - dt);
        if (caps.easterEgg && state.nextEasterEggCooldownMs === 0 && (state.action === "idle" || state.action === "walk")) {
            setAction(state, "celebrate", EASTER_EGG_MS);
            state.easterEggRemainingMs = EASTER_EGG_MS;
            state.nextEasterEggCooldownMs = between(random, 22_000, 40_000);
            setClip(state, "easterEgg", 0);
            return;
        }
        state.platformStayMs -= dt;
        if (state.platformStayMs <= 0 && world.platforms.length >= 2) {
            changePlatform(state, world, platform, caps);
            if (state.climb !== null || airborne(state)) {
                setClip(state, state.climb !== null ? "walk" : "jump", 0);
                return;
            }
        }
    }

    // 7. Walking or running, slowed at the start and near the target or the edge.
    if (!state.paused && (state.action === "walk" || state.action === "run")) {
        state.motionElapsedMs += dt;
        const speed = state.action === "run" ? config.behavior.runSpeedPxPerSec : config.behavior.walkSpeedPxPerSec;
        let scale = Math.min(1, 0.25 + state.motionElapsedMs / 220);
        if (grounded) {
            const edge = state.facing === 1 ? maxX : platform.minX;
            const goal = state.targetX ?? edge;
            scale *= Math.min(1, Math.max(0.25, Math.abs(goal - state.x) / 16));
        }
        state.x += speed * scale * seconds * state.facing;
        if (grounded && (state.x >= maxX || state.x <= platform.minX)) {
            state.x = Math.min(Math.max(state.x, platform.minX), maxX);
            state.facing = state.facing === 1 ? -1 : 1;
            state.targetX = null;
        }
    }

    // 8. The action's time.
    if (!state.paused) {
        if (state.action === "idle") state.idleAccumulatedMs += dt;
        else if (state.action !== "sleep") state.idleAccumulatedMs = 0;
        state.actionTimerMs -= dt;
        if (state.actionTimerMs <= 0 && grounded && state.targetX === null) nextAction(state, world, mood);
    }

    chooseClip(state, world, caps, { wasAirborne, oldFacing, oldAction, platform, maxX }, dt);
}

function clipForAction(state: PetState, caps: PetCapabilities): PetClip {
    if (state.action === "run" && !caps.run) return "walk";
    return state.action;
}

function chooseClip(
    state: PetState,
    world: PetWorld,
    caps: PetCapabilities,
    before: { wasAirborne: boolean; oldFacing: 1 | -1; oldAction: PetAction; platform: PetPlatform; maxX: number },
    dt: number,
): void {
    const grounded = !airborne(state);
    if (before.wasAirborne && grounded) {
        startTransition(state, "land", 190);
        return;
    }
    if (grounded && state.facing !== before.oldFacing) {
        const atEdge = state.x <= before.platform.minX + 0.5 || state.x >= before.maxX - 0.5;
        state.pendingFacing = state.facing;
        state.facing = before.oldFacing;
        startTransition(state, atEdge ? "edgeLook" : "turn", atEdge ? 420 : 120);
        return;
    }
    if (!grounded && state.action !== "celebrate") {
        setClip(state, state.vy > 0 ? "jump" : "fall", dt);
        return;
    }
    if ((before.oldAction === "walk" || before.oldAction === "run") && state.action === "idle") {
        startTransition(state, "stop", 120);
        return;
    }
    if (before.oldAction !== "sleep" && state.action === "sleep" && caps.sleepTransition) {
        startTransition(state, "doze", 300);
        return;
    }
    if (before.oldAction === "sleep" && state.action !== "sleep" && caps.sleepTransition) {
        startTransition(state, "wake", 320);
        return;
    }
    void world;
    setClip(state, clipForAction(state, caps), dt);
}

/** A click on the pet: a jump (after a short crouch when standing) with a cheer bubble. */
export function clickPet(state: PetState, world: PetWorld): void {
    // A pet asleep at the user's request wakes only through the context menu.
    if (state.climb !== null || state.paused) return;
    const velocity = world.config.behavior.jumpVelocityPxPerSec;
    say(state, pick(world.random, world.config.behavior.cheerBubbles), 1_600);
    state.lastEvent = "click";
    state.targetX = null;
    if (airborne(state)) {
        state.vy = Math.max(state.vy, 0.8 * velocity);
        setAction(state, "jump", 650);
        return;
    }
    setAction(state, "jump", 650);
    state.pendingJump = true;
    startTransition(state, "crouch", 100);
}

/** A double click: a hop to the first other platform, else a jump. */
export function doubleClickPet(state: PetState, world: PetWorld): void {
    if (state.climb !== null || state.paused) return;
    const width = spriteSize(world.config).width;
    const other = world.platforms.find((platform) => platform.id !== state.platformId && usable(platform, width));
    if (other === undefined) {
        clickPet(state, world);
        return;
    }
    hopTo(state, world, other);
    setClip(state, "jump", 0);
}

/** The context menu: a sleeping pet wakes; any other falls asleep for a minute, deaf to moods. */
export function toggleSleep(state: PetState, _world: PetWorld): void {
    state.targetX = null;
    state.climb = null;
    if (state.paused) {
        state.paused = false;
        say(state, "GO!", 1_200);
        setAction(state, "walk", 3_500);
        startTransition(state, "wake", 360);
        return;
    }
    state.paused = true;
    state.easterEggRemainingMs = 0;
    setAction(state, "sleep", 60_000);
    say(state, "Zzz", 2_200);
    startTransition(state, "doze", 320);
}

/** A small seeded random source (mulberry32), for tests and reproducible runs. */
export function seededRandom(seed: number): Random {
    let a = seed >>> 0;
    return () => {
        a = (a + 0x6d2b79f5) >>> 0;
        let t = a;
        t = Math.imul(t ^ (t >>> 15), t | 1);
        t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
}
