import { describe, expect, it } from "vitest";
import type { TerminalScreenSnapshot } from "../../terminal/terminalSnapshot";
import { ARCHIVE_FAILED, RESTORE_FAILED, RunnerOutputArchive, type ArchiveDeps } from "./runnerArchive";

const screen = (data: string): TerminalScreenSnapshot => ({ version: 1, data, cols: 80, rows: 24, viewportY: 0, scrollback: 0, selection: null });

class FakeClock {
    time = 1_000_000;
    private timers = new Map<number, { at: number; callback: () => void }>();
    private next = 0;
    set = (callback: () => void, ms: number) => {
        this.timers.set(++this.next, { at: this.time + ms, callback });
        return this.next;
    };
    clear = (handle: unknown) => void this.timers.delete(handle as number);
    async advance(ms: number) {
        const end = this.time + ms;
        for (;;) {
            const due = [...this.timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
            if (due === undefined) break;
            this.timers.delete(due[0]);
            this.time = due[1].at;
            due[1].callback();
            await settle();
        }
        this.time = end;
        await settle();
    }
    get pending() {
        return this.timers.size;
    }
}

const settle = async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
};

function setup(options: { save?: ArchiveDeps["save"]; read?: ArchiveDeps["read"]; bytes?: number } = {}) {
    const clock = new FakeClock();
    const calls: string[] = [];
    const saved = new Map<string, TerminalScreenSnapshot>();
    const archive = new RunnerOutputArchive({
        save:
            options.save ??
            (async (id, snapshot) => {
                calls.push(`save ${id}`);
                saved.set(id, snapshot);
            }),
        read:
            options.read ??
            (async (id) => {
                calls.push(`read ${id}`);
                const snapshot = saved.get(id);
                if (snapshot === undefined) throw new Error("no saved screen");
                return snapshot;
            }),
        remove: async (id) => {
            calls.push(`remove ${id}`);
        },
        now: () => clock.time,
        setTimer: clock.set,
        clearTimer: clock.clear,
    });
    const finishedHidden = async (id: string, advance = 1) => {
        archive.register(id, { capture: () => screen(`screen of ${id}`), estimatedBytes: () => options.bytes ?? 1000 });
        archive.update(id, { exited: true, visible: false });
        await clock.advance(advance);
    };
    const phase = (id: string) => archive.state(id)?.phase;
    return { clock, calls, archive, finishedHidden, phase };
}

describe("the runner output archive", () => {
    it("archives by the candidate rules", async () => {
        // Each case: runs finished and hidden one after the other (1 ms apart), their screen size,
        // the time waited afterwards, and the phases then.
        const cases: { name: string; runs: number; bytes?: number; wait: number; phases: string[] }[] = [
            { name: "one run waits 30 s", runs: 1, wait: 29_990, phases: ["live"] },
            { name: "one run after 30 s", runs: 1, wait: 30_000, phases: ["archived"] },
            { name: "two runs wait", runs: 2, wait: 1_000, phases: ["live", "live"] },
            { name: "a third run archives the oldest at once", runs: 3, wait: 0, phases: ["archived", "live", "live"] },
            { name: "two runs over 32 MiB together archive the oldest at once", runs: 2, bytes: 17 * 1024 * 1024, wait: 0, phases: ["archived", "live"] },
            { name: "the rest follows 30 s after each was hidden", runs: 3, wait: 30_000, phases: ["archived", "archived", "archived"] },
        ];
        for (const { name, runs, bytes, wait, phases } of cases) {
            const { clock, finishedHidden, phase } = setup({ bytes });
            for (let i = 0; i < runs; i++) await finishedHidden(`s${i}`);
            await clock.advance(wait);
            expect(
                Array.from({ length: runs }, (_, i) => phase(`s${i}`)),
                name,
            ).toEqual(phases);
        }
    });

    it("keeps a run that still runs or is shown, and uses one timer for the earliest", async () => {
        const { clock, archive, phase } = setup();
        archive.register("running", { capture: () => screen("x"), estimatedBytes: () => 1 });
        archive.update("running", { visible: false });
        archive.register("shown", { capture: () => screen("y"), estimatedBytes: () => 1 });
        archive.update("shown", { exited: true });
        archive.register("hidden", { capture: () => screen("z"), estimatedBytes: () => 1 });
        archive.update("hidden", { exited: true, visible: false });
        expect(clock.pending).toBe(1);
        await clock.advance(60_000);
        expect([phase("running"), phase("shown"), phase("hidden")]).toEqual(["live", "live", "archived"]);
    });

    it("captures one run at a time and saves each run's screen before its removal", async () => {
        const releases: Array<() => void> = [];
        const order: string[] = [];
        const { archive, finishedHidden, phase } = setup({
            save: (id) =>
                new Promise<void>((resolve) => {
                    order.push(`save ${id}`);
                    releases.push(() => {
                        order.push(`saved ${id}`);
                        resolve();
                    });
                }),
        });
        for (const id of ["a", "b", "c", "d"]) await finishedHidden(id);
        expect(order).toEqual(["save a"]);
        const removal = archive.forget("a").then(() => order.push("removed a"));
        await settle();
        expect(order).toEqual(["save a"]);
        releases.shift()!();
        await removal;
        await settle();
        // The closed run's save ended before its removal, and the next capture started.
        expect(order.slice(0, 2)).toEqual(["save a", "saved a"]);
        expect([...order].sort()).toEqual(["removed a", "save a", "save b", "saved a"]);
        expect(phase("a")).toBeUndefined();
    });

    it("abandons an attempt when the run is shown meanwhile", async () => {
        let release: () => void = () => undefined;
        const { archive, finishedHidden, phase } = setup({ save: () => new Promise<void>((resolve) => (release = resolve)) });
        for (const id of ["a", "b", "c"]) await finishedHidden(id);
        expect(phase("a")).toBe("saving");
        archive.update("a", { visible: true });
        release();
        await settle();
        expect(phase("a")).toBe("live");
    });

    it("does not retry a failed save until the run was shown again", async () => {
        let fail = true;
        const saves: string[] = [];
        const { clock, archive, finishedHidden, phase } = setup({
            save: async (id) => {
                saves.push(id);
                if (fail) throw new Error("disk full");
            },
        });
        await finishedHidden("a");
        await clock.advance(30_000);
        expect(archive.state("a")).toMatchObject({ phase: "live", error: ARCHIVE_FAILED });
        await clock.advance(120_000);
        expect(saves).toEqual(["a"]);
        fail = false;
        archive.update("a", { visible: true });
        archive.update("a", { visible: false });
        await clock.advance(30_000);
        expect(saves).toEqual(["a", "a"]);
        expect(phase("a")).toBe("archived");
    });

    it("restores an archived run when it is shown, or shows the failure", async () => {
        const { clock, archive, finishedHidden, phase, calls } = setup();
        await finishedHidden("a");
        await clock.advance(30_000);
        expect(phase("a")).toBe("archived");
        archive.update("a", { visible: true });
        expect(phase("a")).toBe("loading");
        await settle();
        expect(archive.state("a")).toMatchObject({ phase: "live", snapshot: screen("screen of a") });
        archive.restored("a");
        expect(archive.state("a")?.snapshot).toBeNull();
        expect(calls).toEqual(["save a", "read a"]);

        const broken = setup({ read: async () => Promise.reject(new Error("gone")) });
        await broken.finishedHidden("b");
        await broken.clock.advance(30_000);
        broken.archive.update("b", { visible: true });
        await settle();
        expect(broken.archive.state("b")).toMatchObject({ phase: "restore-error", error: RESTORE_FAILED });
    });
});
