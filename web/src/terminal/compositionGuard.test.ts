import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CompositionGuard } from "./compositionGuard";
import { OutputGate } from "./outputStage";

function harness<T extends { write(data: string, parsed: () => void): void }>(make: (next: (data: string, parsed: () => void) => void) => T) {
    const written: string[] = [];
    const acked: number[] = [];
    const stage = make((data, parsed) => {
        written.push(data);
        parsed();
    });
    let count = 0;
    const write = (data: string) => {
        const id = ++count;
        stage.write(data, () => acked.push(id));
    };
    return { stage, written, acked, write };
}

beforeEach(() => {
    vi.useFakeTimers();
});

afterEach(() => {
    vi.useRealTimers();
});

describe("CompositionGuard", () => {
    it("holds output while composing and releases it in order when the composition ends", () => {
        const h = harness((next) => new CompositionGuard(next));
        h.write("before ");
        h.stage.compositionStart();
        h.write("a");
        h.write("b");
        expect(h.written).toEqual(["before "]);
        expect(h.acked).toEqual([1]);
        h.stage.compositionEnd();
        expect(h.written).toEqual(["before ", "ab"]);
        expect(h.acked).toEqual([1, 2, 3]);
        h.write("after");
        expect(h.written.at(-1)).toBe("after");
    });

    it("gives up holding after 2 s and lets the rest of that composition pass", () => {
        const h = harness((next) => new CompositionGuard(next));
        h.stage.compositionStart();
        h.write("a");
        vi.advanceTimersByTime(1999);
        expect(h.written).toEqual([]);
        vi.advanceTimersByTime(1);
        expect(h.written).toEqual(["a"]);
        h.write("b");
        expect(h.written).toEqual(["a", "b"]);
        // The next composition holds again.
        h.stage.compositionEnd();
        h.stage.compositionStart();
        h.write("c");
        expect(h.written).toEqual(["a", "b"]);
    });

    it("releases at once when 256 KiB are held", () => {
        const h = harness((next) => new CompositionGuard(next));
        h.stage.compositionStart();
        h.write("x".repeat(256 * 1024 - 1));
        expect(h.written).toEqual([]);
        h.write("y");
        expect(h.written).toHaveLength(1);
        expect(h.acked).toEqual([1, 2]);
    });

    it("acknowledges what it holds when disposed", () => {
        const h = harness((next) => new CompositionGuard(next));
        h.stage.compositionStart();
        h.write("a");
        h.stage.dispose();
        expect(h.acked).toEqual([1]);
        vi.advanceTimersByTime(5000);
        expect(h.written).toEqual([]);
    });
});

describe("OutputGate", () => {
    it("holds output while closed, hands it on in order when opened, and settles it when disposed", () => {
        const h = harness((next) => new OutputGate(next, { closed: true }));
        h.write("a");
        h.write("b");
        expect(h.written).toEqual([]);
        h.stage.open();
        expect(h.written).toEqual(["ab"]);
        expect(h.acked).toEqual([1, 2]);

        h.stage.close();
        h.write("c");
        h.stage.dispose();
        expect(h.acked).toEqual([1, 2, 3]);
        expect(h.written).toEqual(["ab"]);
    });
});
