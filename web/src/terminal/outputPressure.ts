// The last stage before the emulator: counts what has been written and not yet parsed. Every
// second while there is output it reports the pending characters, their peak, the age of the
// oldest unparsed write and the characters parsed since the last report; the view counts as
// overloaded at 1 MiB pending or a write waiting 1 s.
import type { OutputWrite } from "./outputStage";

export const PRESSURE_REPORT_MS = 1000;
export const OVERLOAD_PENDING_CHARS = 1024 * 1024;
export const OVERLOAD_WAIT_MS = 1000;

export interface OutputPressureReport {
    pendingChars: number;
    peakPendingChars: number;
    oldestWriteAgeMs: number;
    parsedChars: number;
    overloaded: boolean;
}

export interface OutputPressureOptions {
    onReport?(report: OutputPressureReport): void;
    logger?: Pick<Console, "warn">;
    now?: () => number;
}

export class OutputPressureMonitor {
    private readonly writes: Array<{ chars: number; at: number }> = [];
    private pending = 0;
    private peak = 0;
    private parsed = 0;
    private interval: ReturnType<typeof setInterval> | null = null;
    private readonly now: () => number;
    private disposed = false;

    constructor(
        private readonly emulatorWrite: OutputWrite,
        private readonly options: OutputPressureOptions = {},
    ) {
        this.now = options.now ?? (() => Date.now());
    }

    get pendingChars(): number {
        return this.pending;
    }

    get overloaded(): boolean {
        return this.pending >= OVERLOAD_PENDING_CHARS || this.oldestAge() >= OVERLOAD_WAIT_MS;
    }

    write(data: string, parsed: () => void): void {
        if (this.disposed) {
            parsed();
            return;
        }
        const entry = { chars: data.length, at: this.now() };
        this.writes.push(entry);
        this.pending += entry.chars;
        this.peak = Math.max(this.peak, this.pending);
        if (this.interval === null) this.interval = setInterval(() => this.report(), PRESSURE_REPORT_MS);
        this.emulatorWrite(data, () => {
            // The emulator parses writes in order, so the oldest entry is the one that finished.
            if (this.writes[0] === entry) {
                this.writes.shift();
            } else {
                const index = this.writes.indexOf(entry);
                if (index >= 0) this.writes.splice(index, 1);
            }
            this.pending -= entry.chars;
            this.parsed += entry.chars;
            parsed();
        });
    }

    /** One report now (the interval calls it); stops the interval once the output is idle. */
    report(): OutputPressureReport {
        const report: OutputPressureReport = {
            pendingChars: this.pending,
            peakPendingChars: this.peak,
            oldestWriteAgeMs: this.oldestAge(),
            parsedChars: this.parsed,
            overloaded: this.overloaded,
        };
        this.peak = this.pending;
        this.parsed = 0;
        if (report.overloaded) (this.options.logger ?? console).warn("output backlog", report);
        this.options.onReport?.(report);
        if (report.pendingChars === 0 && report.parsedChars === 0) this.stopInterval();
        return report;
    }

    dispose(): void {
        this.disposed = true;
        this.stopInterval();
    }

    private oldestAge(): number {
        const oldest = this.writes[0];
        return oldest === undefined ? 0 : this.now() - oldest.at;
    }

    private stopInterval(): void {
        if (this.interval !== null) clearInterval(this.interval);
        this.interval = null;
    }
}
