// The notification sounds: short tones synthesised with Web Audio (the interface carries no audio
// files). Each sound name is a few notes; a sound never lasts longer than 2.2 s.
import { SOUND_NAMES, type SoundName } from "../settings/settingsTypes";

export const MAX_SOUND_SECONDS = 2.2;

export interface ToneNote {
    /** Hz. */
    frequency: number;
    /** Seconds from the start of the sound. */
    start: number;
    /** Seconds. */
    duration: number;
    wave: OscillatorType;
    /** Peak gain, 0 to 1. */
    gain: number;
}

const note = (frequency: number, start: number, duration: number, wave: OscillatorType = "sine", gain = 0.2): ToneNote => ({ frequency, start, duration, wave, gain });

const RECIPES: Record<SoundName, readonly ToneNote[]> = {
    resolve: [note(659.25, 0, 0.16), note(880, 0.12, 0.32)],
    query: [note(587.33, 0, 0.14), note(783.99, 0.14, 0.22)],
    fault: [note(329.63, 0, 0.2, "triangle", 0.25), note(246.94, 0.18, 0.34, "triangle", 0.25)],
    default: [note(880, 0, 0.25)],
    waiting: [note(523.25, 0, 0.16), note(523.25, 0.24, 0.16)],
    alert: [note(987.77, 0, 0.12, "square", 0.08), note(987.77, 0.18, 0.12, "square", 0.08), note(987.77, 0.36, 0.12, "square", 0.08)],
    chime: [note(1046.5, 0, 0.6), note(1318.5, 0.08, 0.6, "sine", 0.12)],
    bell: [note(784, 0, 1.2, "sine", 0.22), note(1568, 0, 0.8, "sine", 0.06)],
    glass: [note(1760, 0, 0.35, "sine", 0.12), note(2637, 0.05, 0.3, "sine", 0.06)],
    bloom: [note(392, 0, 0.5), note(493.88, 0.1, 0.5), note(587.33, 0.2, 0.6)],
    pebble: [note(1200, 0, 0.06, "triangle", 0.18), note(900, 0.08, 0.08, "triangle", 0.14)],
    pulse: [note(440, 0, 0.1, "square", 0.07), note(440, 0.2, 0.1, "square", 0.07)],
    signal: [note(698.46, 0, 0.12, "sawtooth", 0.06), note(932.33, 0.14, 0.18, "sawtooth", 0.06)],
    slate: [note(220, 0, 0.3, "triangle", 0.25)],
    aurora: [note(523.25, 0, 1.4, "sine", 0.1), note(659.25, 0.3, 1.2, "sine", 0.1), note(783.99, 0.6, 1.0, "sine", 0.1)],
    hush: [note(349.23, 0, 0.5, "sine", 0.08)],
};

export function soundNotes(name: SoundName): readonly ToneNote[] {
    return RECIPES[name] ?? RECIPES.default;
}

/** The length of a sound in seconds, as it will play (cut at 2.2 s). */
export function soundLength(name: SoundName): number {
    return Math.min(MAX_SOUND_SECONDS, Math.max(...soundNotes(name).map((tone) => tone.start + tone.duration)));
}

export function isSoundName(value: unknown): value is SoundName {
    return (SOUND_NAMES as readonly unknown[]).includes(value);
}

type AudioContextFactory = () => AudioContext | null;

function defaultContext(): AudioContext | null {
    const Constructor = (globalThis as { AudioContext?: typeof AudioContext }).AudioContext;
    if (Constructor === undefined) return null;
    try {
        return new Constructor();
    } catch {
        return null;
    }
}

/** Plays the sounds through one audio context, made when the first sound plays. */
export class SoundPlayer {
    private context: AudioContext | null = null;

    constructor(private readonly createContext: AudioContextFactory = defaultContext) {}

    play(name: SoundName): void {
        this.context ??= this.createContext();
        const context = this.context;
        if (context === null) return;
        if (context.state === "suspended") void context.resume().catch(() => undefined);
        const begin = context.currentTime + 0.01;
        const end = begin + MAX_SOUND_SECONDS;
        for (const tone of soundNotes(name)) {
            const start = begin + tone.start;
            if (start >= end) continue;
            const stop = Math.min(end, start + tone.duration);
            const oscillator = context.createOscillator();
            const gain = context.createGain();
            oscillator.type = tone.wave;
            oscillator.frequency.setValueAtTime(tone.frequency, start);
            // A quick attack and an exponential fade, so that no note clicks.
            gain.gain.setValueAtTime(0.0001, start);
            gain.gain.exponentialRampToValueAtTime(tone.gain, Math.min(stop, start + 0.015));
            gain.gain.exponentialRampToValueAtTime(0.0001, stop);
            oscillator.connect(gain).connect(context.destination);
            oscillator.start(start);
            oscillator.stop(stop);
        }
    }
}
