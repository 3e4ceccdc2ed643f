import { describe, expect, it, vi } from "vitest";
import { SOUND_NAMES } from "../settings/settingsTypes";
import { NotificationPermission, type PermissionAnswer } from "./notificationPermission";
import { MAX_SOUND_SECONDS, soundLength, soundNotes, SoundPlayer } from "./sounds";

describe("notification sounds", () => {
    it.each(SOUND_NAMES.map((name) => [name]))("%s is a short synthesised tone of its own", (name) => {
        const notes = soundNotes(name);
        expect(notes.length).toBeGreaterThan(0);
        expect(soundLength(name)).toBeLessThanOrEqual(MAX_SOUND_SECONDS);
        for (const note of notes) {
            expect(note.frequency).toBeGreaterThan(20);
            expect(note.gain).toBeGreaterThan(0);
            expect(note.gain).toBeLessThanOrEqual(1);
        }
    });

    it("gives every name a tone different from the others", () => {
        const tones = new Set(SOUND_NAMES.map((name) => JSON.stringify(soundNotes(name))));
        expect(tones.size).toBe(SOUND_NAMES.length);
    });

    function fakeContext() {
        const stops: number[] = [];
        const param = () => ({ setValueAtTime: vi.fn(), exponentialRampToValueAtTime: vi.fn() });
        const context = {
            state: "suspended",
            currentTime: 10,
            destination: {},
            resume: vi.fn(async () => undefined),
            createOscillator: () => ({ type: "sine", frequency: param(), connect: (next: unknown) => next, start: vi.fn(), stop: (at: number) => stops.push(at) }),
            createGain: () => ({ gain: param(), connect: (next: unknown) => next }),
        };
        return { context, stops };
    }

    it("plays through one audio context, resumed when suspended, and stops every note within 2.2 s", () => {
        const { context, stops } = fakeContext();
        const create = vi.fn(() => context as unknown as AudioContext);
        const player = new SoundPlayer(create);
        player.play("aurora");
        player.play("bell");
        expect(create).toHaveBeenCalledTimes(1);
        expect(context.resume).toHaveBeenCalled();
        expect(stops.length).toBe(soundNotes("aurora").length + soundNotes("bell").length);
        for (const stop of stops) expect(stop - 10).toBeLessThanOrEqual(MAX_SOUND_SECONDS + 0.011);
    });

    it("is silent where there is no Web Audio", () => {
        expect(() => new SoundPlayer(() => null).play("resolve")).not.toThrow();
    });
});

describe("notification permission", () => {
    function source(current: PermissionAnswer, answer: PermissionAnswer) {
        return { current: vi.fn(async () => current), request: vi.fn(async () => answer) };
    }

    it.each([
        ["granted already", "granted", "granted", true, 0],
        ["denied already", "denied", "granted", false, 0],
        ["granted when asked", "default", "granted", true, 1],
        ["refused when asked", "default", "denied", false, 1],
    ] as const)("%s", async (_name, current, answer, allowed, asked) => {
        const permissions = source(current, answer);
        const permission = new NotificationPermission(permissions);
        expect(await permission.allowed()).toBe(allowed);
        expect(await permission.allowed()).toBe(allowed);
        expect(permissions.request).toHaveBeenCalledTimes(asked);
    });

    it("asks once per page even when two notices want it at once, and remembers a refusal", async () => {
        const permissions = source("default", "denied");
        const permission = new NotificationPermission(permissions);
        expect(await Promise.all([permission.allowed(), permission.allowed()])).toEqual([false, false]);
        permissions.current.mockResolvedValue("granted");
        expect(await permission.allowed()).toBe(false);
        expect(permissions.request).toHaveBeenCalledTimes(1);
    });

    it("a failing permission query counts as not yet asked", async () => {
        const permission = new NotificationPermission({ current: async () => Promise.reject(new Error("no")), request: async () => "granted" });
        expect(await permission.allowed()).toBe(true);
    });
});
