// One serial queue of terminal input per view: keys and pastes reach the process in the order the
// user made them, each write starting only after the one before it has finished. What the user
// types while a write is in flight waits as one batch and goes out as one write: a key does not
// wait a round trip for every key before it (a slow round trip, beside a terminal that floods,
// would otherwise hold each key of a typed line in turn).

/** The application's input errors and the interface texts they show as. */
export const INPUT_ERROR_TEXT_KEYS: Record<string, string> = {
    "pty-input-closed": "terminal.inputClosed",
    "pty-input-too-large": "terminal.inputTooLarge",
    "pty-input-queue-full": "terminal.inputQueueFull",
    "pty-input-worker-failed": "terminal.inputFailed",
};

/** The most characters waiting input is joined into; a longer item (a paste) goes on its own. */
export const INPUT_BATCH_MAX_CHARS = 64 * 1024;
/** A lone Escape is never joined with what follows: the program would read an Alt-key or an
 * escape sequence instead of Escape and the keys after it. */
const ESCAPE = "\x1b";

/** The text key for an input error, or null for an error without one (it is only logged). */
export function inputErrorTextKey(error: unknown): string | null {
    const code = typeof error === "string" ? error : error instanceof Error ? error.message : "";
    return INPUT_ERROR_TEXT_KEYS[code] ?? null;
}

export interface InputQueueOptions {
    send(data: string): Promise<unknown>;
    /** Called with each failure, in order; the queue carries on with the next item. */
    onError(error: unknown, data: string): void;
}

interface Batch {
    parts: string[];
    chars: number;
    settle: Array<(written: boolean) => void>;
}

export class TerminalInputQueue {
    private readonly waiting: Batch[] = [];
    private inFlight = false;
    private disposed = false;

    constructor(private readonly options: InputQueueOptions) {}

    /** Queues `data`; resolves true when it was written, false when it failed or was dropped. With
     * nothing in flight it is sent at once. */
    enqueue(data: string): Promise<boolean> {
        if (this.disposed || data.length === 0) return Promise.resolve(false);
        return new Promise<boolean>((resolve) => {
            const last = this.waiting[this.waiting.length - 1];
            const joins =
                last !== undefined &&
                last.chars + data.length <= INPUT_BATCH_MAX_CHARS &&
                data !== ESCAPE &&
                last.parts[last.parts.length - 1] !== ESCAPE;
            if (joins) {
                last.parts.push(data);
                last.chars += data.length;
                last.settle.push(resolve);
            } else {
                this.waiting.push({ parts: [data], chars: data.length, settle: [resolve] });
            }
            if (!this.inFlight) this.next();
        });
    }

    /** Drops what is still waiting; a write in flight finishes but reports nothing. */
    dispose(): void {
        this.disposed = true;
        for (const batch of this.waiting.splice(0)) for (const settle of batch.settle) settle(false);
    }

    private next(): void {
        const batch = this.waiting.shift();
        if (batch === undefined || this.disposed) {
            this.inFlight = false;
            return;
        }
        this.inFlight = true;
        const data = batch.parts.join("");
        const finish = (written: boolean) => {
            for (const settle of batch.settle) settle(written);
            this.next();
        };
        let sent: Promise<unknown>;
        try {
            sent = this.options.send(data);
        } catch (error) {
            sent = Promise.reject(error);
        }
        sent.then(
            () => finish(true),
            (error: unknown) => {
                if (!this.disposed) this.options.onError(error, data);
                finish(false);
            },
        );
    }
}
