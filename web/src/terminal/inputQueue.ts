// One serial queue of terminal input per view: keys and pastes reach the process in the order the
// user made them, each write starting only after the one before it has finished.

/** The application's input errors and the interface texts they show as. */
export const INPUT_ERROR_TEXT_KEYS: Record<string, string> = {
    "pty-input-closed": "terminal.inputClosed",
    "pty-input-too-large": "terminal.inputTooLarge",
    "pty-input-queue-full": "terminal.inputQueueFull",
    "pty-input-worker-failed": "terminal.inputFailed",
};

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

export class TerminalInputQueue {
    private tail: Promise<void> = Promise.resolve();
    private disposed = false;

    constructor(private readonly options: InputQueueOptions) {}

    /** Queues `data`; resolves true when it was written, false when it failed or was dropped. */
    enqueue(data: string): Promise<boolean> {
        if (this.disposed || data.length === 0) return Promise.resolve(false);
        const run = this.tail.then(async () => {
            if (this.disposed) return false;
            try {
                await this.options.send(data);
                return true;
            } catch (error) {
                if (!this.disposed) this.options.onError(error, data);
                return false;
            }
        });
        this.tail = run.then(() => undefined);
        return run;
    }

    /** Drops what is still waiting; a write in flight finishes but reports nothing. */
    dispose(): void {
        this.disposed = true;
    }
}
