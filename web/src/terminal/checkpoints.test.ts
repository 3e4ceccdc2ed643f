import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../bridge", () => ({ invoke: vi.fn(async () => null) }));

import { CheckpointService } from "./checkpoints";
import type { TerminalScreenSnapshot } from "./terminalSnapshot";

interface FakeTerm {
    name: string;
    screen: string;
}

const snap = (data: string): TerminalScreenSnapshot => ({ version: 1, data, cols: 80, rows: 24, viewportY: 0, scrollback: 0, selection: null });

function setup(
    options: {
        save?: (projectPath: string, sessionId: string, snapshot: TerminalScreenSnapshot) => Promise<unknown>;
        capture?: (term: FakeTerm) => TerminalScreenSnapshot | null;
        pause?: () => Promise<void>;
    } = {},
) {
    const events: string[] = [];
    const saves: Array<[string, string, string]> = [];
    const save = vi.fn(
        options.save ??
            (async (projectPath: string, sessionId: string, snapshot: TerminalScreenSnapshot) => {
                saves.push([projectPath, sessionId, snapshot.data]);
            }),
    );
    const warn = vi.fn();
    const service = new CheckpointService<FakeTerm>({
        capture:
            options.capture ??
            ((term) => {
                events.push(`capture ${term.name}`);
                return snap(term.screen);
            }),
        save,
        warn,
        pause: options.pause,
    });
    const view = (name: string, projectPath = "/p", visible = () => true) => {
        const terminal: FakeTerm = { name, screen: `${name}-0` };
        const registration = service.register({ projectPath, sessionId: name, terminal, isVisible: visible });
        return { terminal, registration };
    };
    return { service, events, saves, save, warn, view };
}

beforeEach(() => {
    vi.useFakeTimers();
});

afterEach(() => {
    vi.useRealTimers();
});

describe("terminal checkpoints", () => {
    it("saves once, 5 s after the first output, however much output follows", async () => {
        const { view, saves } = setup();
        const a = view("a");
        a.registration.noteOutput();
        await vi.advanceTimersByTimeAsync(3000);
        a.terminal.screen = "a-1";
        a.registration.noteOutput();
        await vi.advanceTimersByTimeAsync(1999);
        expect(saves).toEqual([]);
        await vi.advanceTimersByTimeAsync(10);
        expect(saves).toEqual([["/p", "a", "a-1"]]);
    });

    it("skips a revision that is already saved", async () => {
        const { view, service, save } = setup();
        const a = view("a");
        a.registration.noteOutput();
        await vi.advanceTimersByTimeAsync(5100);
        expect(save).toHaveBeenCalledTimes(1);
        await service.checkpointProject("/p");
        await vi.advanceTimersByTimeAsync(10_000);
        expect(save).toHaveBeenCalledTimes(1);
        a.registration.noteOutput();
        await service.checkpointProject("/p");
        expect(save).toHaveBeenCalledTimes(2);
    });

    it("captures one terminal at a time and lets the page run between them", async () => {
        const gates: Array<() => void> = [];
        const { view, events } = setup({ pause: () => new Promise<void>((resolve) => gates.push(resolve)) });
        const a = view("a");
        const b = view("b");
        a.registration.noteOutput();
        b.registration.noteOutput();
        await vi.advanceTimersByTimeAsync(5000);
        // Both timers fired; the captures queue behind one another.
        expect(gates).toHaveLength(1);
        expect(events).toEqual([]);
        gates[0]();
        await vi.advanceTimersByTimeAsync(0);
        expect(events).toEqual(["capture a"]);
        expect(gates).toHaveLength(2);
        gates[1]();
        await vi.advanceTimersByTimeAsync(0);
        expect(events).toEqual(["capture a", "capture b"]);
    });

    it("chains the saves of one session and never lets an older save land last", async () => {
        const order: string[] = [];
        const releases: Array<() => void> = [];
        const { view, service } = setup({
            save: (_projectPath, _sessionId, snapshot) =>
                new Promise<void>((resolve) => {
                    order.push(`start ${snapshot.data}`);
                    releases.push(() => {
                        order.push(`end ${snapshot.data}`);
                        resolve();
                    });
                }),
        });
        const a = view("a");
        a.registration.noteOutput();
        await vi.advanceTimersByTimeAsync(5100);
        a.terminal.screen = "a-1";
        a.registration.noteOutput();
        const project = service.checkpointProject("/p");
        await vi.advanceTimersByTimeAsync(0);
        expect(order).toEqual(["start a-0"]);
        releases[0]();
        await vi.advanceTimersByTimeAsync(0);
        expect(order).toEqual(["start a-0", "end a-0", "start a-1"]);
        releases[1]();
        await project;
    });

    it("checkpoints all of a project's terminals at once, hidden ones too, and leaves other projects alone", async () => {
        const { view, service, saves } = setup();
        const a = view("a", "/p", () => false);
        const b = view("b", "/p");
        const c = view("c", "/other");
        for (const entry of [a, b, c]) entry.registration.noteOutput();
        await service.checkpointProject("/p");
        expect(saves.map(([, sessionId]) => sessionId).sort()).toEqual(["a", "b"]);
        // The project checkpoint cleared their timers; only the other project's fires.
        await vi.advanceTimersByTimeAsync(5100);
        expect(saves.map(([, sessionId]) => sessionId).sort()).toEqual(["a", "b", "c"]);
    });

    it("rejects the project checkpoint when a save fails, and tries again next time", async () => {
        let fail = true;
        const { view, service, save } = setup({
            save: async () => {
                if (fail) throw "disk full";
            },
        });
        const a = view("a");
        a.registration.noteOutput();
        await expect(service.checkpointProject("/p")).rejects.toBe("disk full");
        fail = false;
        await expect(service.checkpointProject("/p")).resolves.toBeUndefined();
        expect(save).toHaveBeenCalledTimes(2);
    });

    it("still saves the other terminals when one capture throws", async () => {
        const { view, service, saves } = setup({
            capture: (term) => {
                if (term.name === "a") throw new Error("disposed emulator");
                return snap(term.screen);
            },
        });
        view("a").registration.noteOutput();
        view("b").registration.noteOutput();
        await expect(service.checkpointProject("/p")).rejects.toThrow("disposed emulator");
        expect(saves).toEqual([["/p", "b", "b-0"]]);
    });

    it("waits for a save still in flight before a project checkpoint resolves", async () => {
        let release: () => void = () => {};
        const { view, service } = setup({ save: () => new Promise<void>((resolve) => (release = resolve)) });
        const a = view("a");
        a.registration.noteOutput();
        await vi.advanceTimersByTimeAsync(5100);
        let settled = false;
        void service.checkpointProject("/p").then(() => (settled = true));
        await vi.advanceTimersByTimeAsync(0);
        expect(settled).toBe(false);
        release();
        await vi.advanceTimersByTimeAsync(0);
        expect(settled).toBe(true);
    });

    it("does not retry a skipped screen until new output, and forgets disposed views", async () => {
        const capture = vi.fn(() => null);
        const { view, service, save } = setup({ capture });
        const a = view("a");
        a.registration.noteOutput();
        await vi.advanceTimersByTimeAsync(5100);
        await service.checkpointProject("/p");
        expect(capture).toHaveBeenCalledTimes(1);
        expect(save).not.toHaveBeenCalled();
        a.registration.noteOutput();
        a.registration.dispose();
        await vi.advanceTimersByTimeAsync(5100);
        await service.checkpointProject("/p");
        expect(capture).toHaveBeenCalledTimes(1);
    });

    it("logs a failed save of the timer path", async () => {
        const { view, warn } = setup({ save: async () => Promise.reject("gone") });
        view("a").registration.noteOutput();
        await vi.advanceTimersByTimeAsync(5100);
        expect(warn).toHaveBeenCalledWith("Could not save terminal recovery:", "gone");
    });
});
