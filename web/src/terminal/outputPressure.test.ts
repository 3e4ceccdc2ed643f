import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { OutputPressureMonitor, type OutputPressureReport } from "./outputPressure";

beforeEach(() => {
    vi.useFakeTimers();
});

afterEach(() => {
    vi.useRealTimers();
});

/** An emulator that parses only when the test says so. */
function harness() {
    const waiting: Array<() => void> = [];
    const reports: OutputPressureReport[] = [];
    const logger = { warn: vi.fn() };
    const acked: string[] = [];
    const monitor = new OutputPressureMonitor((_data, parsed) => waiting.push(parsed), {
        onReport: (report) => reports.push(report),
        logger,
    });
    const write = (data: string) => monitor.write(data, () => acked.push(data));
    const parseOne = () => waiting.shift()!();
    return { monitor, reports, logger, acked, write, parseOne };
}

describe("OutputPressureMonitor", () => {
    it("reports pending characters, their peak, the oldest write's age and what was parsed, every second", () => {
        const h = harness();
        h.write("a".repeat(100));
        vi.advanceTimersByTime(300);
        h.write("b".repeat(50));
        h.parseOne();
        expect(h.acked).toEqual(["a".repeat(100)]);
        vi.advanceTimersByTime(700);
        expect(h.reports).toEqual([{ pendingChars: 50, peakPendingChars: 150, oldestWriteAgeMs: 700, parsedChars: 100, overloaded: false }]);
        h.parseOne();
        vi.advanceTimersByTime(1000);
        expect(h.reports[1]).toEqual({ pendingChars: 0, peakPendingChars: 50, oldestWriteAgeMs: 0, parsedChars: 50, overloaded: false });
        expect(h.logger.warn).not.toHaveBeenCalled();
        // Idle now: one empty report, then the interval stops.
        vi.advanceTimersByTime(5000);
        expect(h.reports).toHaveLength(3);
        expect(vi.getTimerCount()).toBe(0);
    });

    it.each([
        ["1 MiB pending", () => 1024 * 1024, 0],
        ["a write waiting 1 s", () => 10, 1000],
    ])("counts as overloaded at %s and logs the backlog", (_name, size, wait) => {
        const h = harness();
        h.write("x".repeat(size()));
        vi.advanceTimersByTime(wait);
        expect(h.monitor.overloaded).toBe(true);
        h.monitor.report();
        expect(h.logger.warn).toHaveBeenCalledWith("output backlog", expect.objectContaining({ overloaded: true }));
    });

    it("is not overloaded just below both limits", () => {
        const h = harness();
        h.write("x".repeat(1024 * 1024 - 1));
        vi.advanceTimersByTime(999);
        expect(h.monitor.overloaded).toBe(false);
    });
});
