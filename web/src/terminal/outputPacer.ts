// The last stage before the emulator: output that follows a quiet spell is written at once; output
// that keeps coming is handed on one write at a time, joined up to 64 KiB, and after 4 ms of parsing
// the next write waits for a task of its own. The emulator would otherwise parse everything it was
// given in slices of 12 ms, and a flooding terminal holding a backlog would keep the page from
// reading the messages behind it (the echo of a key in the terminal beside it) and from handling
// the user's keys for that long each time.
import { HeldOutput, type OutputWrite } from "./outputStage";

export const PACED_WRITE_MAX_CHARS = 64 * 1024;
export const PARSE_SLICE_MS = 4;

/** Runs `task` in a later task of the page's event loop, not delayed by a timer. */
export type TaskScheduler = (task: () => void) => void;

let channel: MessageChannel | null = null;
const waitingTasks: Array<() => void> = [];

/** The page's next task: a message to itself (timers are clamped once nested, messages are not). */
export const nextTask: TaskScheduler = (task) => {
    if (typeof MessageChannel === "undefined") {
        setTimeout(task, 0);
        return;
    }
    if (channel === null) {
        channel = new MessageChannel();
        channel.port1.onmessage = () => waitingTasks.shift()?.();
    }
    waitingTasks.push(task);
    channel.port2.postMessage(null);
};

export interface OutputPacerOptions {
    schedule?: TaskScheduler;
    now?: () => number;
}

export class OutputPacer {
    private readonly held = new HeldOutput();
    private readonly schedule: TaskScheduler;
    private readonly now: () => number;
    /** A write is in the emulator and not parsed yet. */
    private busy = false;
    private turnPending = false;
    /** When the current run of writes handed on without a pause started. */
    private sliceStartedAt = 0;
    private disposed = false;

    constructor(
        private readonly next: OutputWrite,
        options: OutputPacerOptions = {},
    ) {
        this.schedule = options.schedule ?? nextTask;
        this.now = options.now ?? (() => performance.now());
    }

    /** Characters waiting for the emulator to take them. */
    get heldChars(): number {
        return this.held.length;
    }

    write(data: string, parsed: () => void): void {
        if (this.disposed) {
            parsed();
            return;
        }
        if (this.busy || this.turnPending || !this.held.isEmpty) {
            this.held.add(data, parsed);
            return;
        }
        this.sliceStartedAt = this.now();
        this.hand(data, parsed);
    }

    dispose(): void {
        this.disposed = true;
        this.held.settle();
    }

    private hand(data: string, parsed: () => void): void {
        this.busy = true;
        let done = false;
        this.next(data, () => {
            if (done) return;
            done = true;
            this.busy = false;
            try {
                parsed();
            } finally {
                this.afterParse();
            }
        });
    }

    private afterParse(): void {
        if (this.disposed || this.held.isEmpty || this.busy) return;
        // Within the slice the next write goes on in the same task; after it, in a task of its own.
        if (this.now() - this.sliceStartedAt < PARSE_SLICE_MS) {
            this.handHeld();
            return;
        }
        if (this.turnPending) return;
        this.turnPending = true;
        this.schedule(() => {
            this.turnPending = false;
            if (this.disposed || this.busy || this.held.isEmpty) return;
            this.sliceStartedAt = this.now();
            this.handHeld();
        });
    }

    private handHeld(): void {
        const { data, parsed } = this.held.take(PACED_WRITE_MAX_CHARS);
        this.hand(data, parsed);
    }
}
