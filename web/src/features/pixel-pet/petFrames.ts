// Which frame of a clip the pet shows at a given time: the clip's frames with their fallbacks, the
// per-frame durations with the rhythm factors, and the clips that play once.
import { actionFrames, type PetAction, type PetClip, type PetConfig, type PetFrame } from "./petConfig";

const BASE_ACTION: Partial<Record<PetClip, PetAction>> = {
    fall: "jump",
    wallJump: "jump",
    climb: "walk",
    run: "walk",
    doze: "sleep",
    easterEgg: "celebrate",
};

const BUILT_IN_MS: Partial<Record<PetClip, number>> = {
    idle: 440,
    walk: 145,
    run: 95,
    jump: 200,
    sleep: 650,
    celebrate: 200,
    alert: 220,
    doze: 180,
    wake: 160,
    easterEgg: 230,
    wallGrab: 110,
    climb: 140,
    wallHang: 420,
    wallJump: 120,
};

const RHYTHM: Partial<Record<PetClip, readonly number[]>> = {
    idle: [1.15, 0.85, 1.15, 0.85],
    land: [0.65, 1.35],
    celebrate: [1.4, 0.6, 0.7, 1.3],
};

const PLAY_ONCE = new Set<PetClip>(["crouch", "land", "turn", "stop", "edgeLook", "jump", "fall", "doze", "wake", "wallGrab", "wallJump"]);

const ACTIONS = new Set<string>(["idle", "walk", "run", "jump", "sleep", "celebrate", "alert"]);

function ownFrames(config: PetConfig, name: PetClip): PetFrame[] | undefined {
    const clip = config.clips[name];
    if (clip !== undefined && clip.length > 0) return clip;
    const frames = ACTIONS.has(name) ? config.frames[name as PetAction] : undefined;
    return frames !== undefined && frames.length > 0 ? frames : undefined;
}

/** The frames a clip shows: its own, else its base action's clip or frames, else the idle frames. */
export function clipFrames(config: PetConfig, clip: PetClip): PetFrame[] {
    const own = ownFrames(config, clip);
    if (own !== undefined) return own;
    const base = BASE_ACTION[clip] ?? "idle";
    return ownFrames(config, base) ?? actionFrames(config, base === "walk" ? "walk" : "idle");
}

/** How long frame `index` of a clip lasts, in milliseconds. */
export function frameDuration(config: PetConfig, clip: PetClip, index: number): number {
    const timed = config.frameTimingsMs[clip]?.[index];
    if (typeof timed === "number" && timed >= 40) return timed;
    const base = Math.max(40, config.frameDurationsMs[clip] ?? BUILT_IN_MS[clip] ?? 120);
    const rhythm = RHYTHM[clip];
    return base * (rhythm === undefined ? 1 : rhythm[index % rhythm.length]);
}

export function playsOnce(clip: PetClip): boolean {
    return PLAY_ONCE.has(clip);
}

/** The frame shown `elapsedMs` after the clip started, and its index. */
export function frameAt(config: PetConfig, clip: PetClip, elapsedMs: number): { frame: PetFrame; index: number } {
    const frames = clipFrames(config, clip);
    if (frames.length === 1) return { frame: frames[0], index: 0 };
    const total = frames.reduce((sum, _frame, index) => sum + frameDuration(config, clip, index), 0);
    let t = Math.max(0, elapsedMs);
    if (t >= total) {
        if (playsOnce(clip)) return { frame: frames[frames.length - 1], index: frames.length - 1 };
        t %= total;
    }
    for (let index = 0; index < frames.length; index += 1) {
        const length = frameDuration(config, clip, index);
        if (t < length) return { frame: frames[index], index };
        t -= length;
    }
    return { frame: frames[frames.length - 1], index: frames.length - 1 };
}
