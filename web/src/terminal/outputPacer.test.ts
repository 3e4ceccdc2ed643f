import { describe, expect, it } from "vitest";
import { OutputPacer, PACED_WRITE_MAX_CHARS, PARSE_SLICE_MS } from "./outputPacer";

/** An emulator that parses when the test says, a clock and a task queue the test runs. */
function setUp() {
    const writes: Array<{ data: string; parsed: () => void }> = [];
    const tasks: Array<() => void> = [];
    const clock = { now: 0 };
    const pacer = new OutputPacer((data, parsed) => writes.push({ data, parsed }), {
        schedule: (task) => tasks.push(task),
        now: () => clock.now,
    });
    const done: string[] = [];
    const write = (data: string) => pacer.write(data, () => done.push(data));
    /** The emulator parses its oldest unparsed write, `ms` after the clock's time now. */
    const parse = (ms = 0) => {
        clock.now += ms;
        const next = writes.find((entry) => !(entry as { seen?: boolean }).seen) as { data: string; parsed: () => void; seen?: boolean };
        next.seen = true;
        next.parsed();
    };
    const runTasks = () => {
        for (const task of tasks.splice(0)) task();
    };
    return { pacer, writes, tasks, clock, done, write, parse, runTasks, written: () => writes.map((entry) => entry.data) };
}

describe("OutputPacer", () => {
    it("writes output after a quiet spell at once, however long the spell", () => {
        const { write, parse, written, clock, done } = setUp();
        write("$ ");
        expect(written()).toEqual(["$ "]);
        parse();
        clock.now += 60_000;
        write("a");
        expect(written()).toEqual(["$ ", "a"]);
        parse();
        expect(done).toEqual(["$ ", "a"]);
    });

    it("while output keeps coming, hands one joined write at a time and yields a task after each slice", () => {
        const { write, parse, written, tasks, runTasks, done } = setUp();
        write("one");
        write("two");
        write("three");
        // One write in the emulator at a time: the rest wait, joined.
        expect(written()).toEqual(["one"]);
        parse(1);
        expect(written()).toEqual(["one", "twothree"]);
        expect(tasks).toHaveLength(0);
        write("four");
        // Past the slice the next write waits for a task of its own.
        parse(PARSE_SLICE_MS);
        expect(written()).toEqual(["one", "twothree"]);
        write("five");
        expect(tasks).toHaveLength(1);
        runTasks();
        expect(written()).toEqual(["one", "twothree", "fourfive"]);
        parse(1);
        expect(done).toEqual(["one", "two", "three", "four", "five"]);
        // Idle again: the next output goes at once.
        write("six");
        expect(written().at(-1)).toBe("six");
    });

    it("joins no more than a write's worth, and never splits one", () => {
        const { write, parse, written } = setUp();
        const big = "x".repeat(PACED_WRITE_MAX_CHARS - 10);
        write("first");
        write(big);
        write("y".repeat(20));
        write("z".repeat(PACED_WRITE_MAX_CHARS * 2));
        parse();
        parse();
        parse();
        expect(written().map((data) => data.length)).toEqual([5, PACED_WRITE_MAX_CHARS - 10, 20, PACED_WRITE_MAX_CHARS * 2]);
    });

    it("hands completions on in order, and settles what it holds when disposed", () => {
        const { pacer, write, done, written } = setUp();
        write("in the emulator");
        write("held 1");
        write("held 2");
        pacer.dispose();
        expect(done).toEqual(["held 1", "held 2"]);
        write("after");
        expect(done).toEqual(["held 1", "held 2", "after"]);
        expect(written()).toEqual(["in the emulator"]);
    });

    it("keeps a quiet terminal's output out of a flooding neighbour's queue", () => {
        const flood = setUp();
        const quiet = setUp();
        for (let i = 0; i < 50; i++) flood.write(`line ${i}\r\n`);
        quiet.write("a");
        expect(quiet.written()).toEqual(["a"]);
        expect(flood.written()).toEqual(["line 0\r\n"]);
    });
});
