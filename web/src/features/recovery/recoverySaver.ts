// Saving the window's workspace recovery: every change arms a 750 ms timer; when it fires (only
// while the recovery phase is "ready" for the window's project) the payload is built, compared with
// the last one sent (JSON with `updatedAt` 0) and, when different, saved after any save still in
// flight. Switching project, closing and exiting flush the timer and wait for the last save.
import { payloadComparisonText, type WorkspaceRecoveryPayload } from "./recoveryPayload";
import { errorText } from "../../core/errorText";

export const RECOVERY_SAVE_DELAY_MS = 750;

export interface RecoverySaverDeps {
    /** The payload to save now, or null while nothing may be saved (no project, phase not "ready"). */
    build(): WorkspaceRecoveryPayload | null;
    save(projectPath: string, payload: WorkspaceRecoveryPayload): Promise<unknown>;
    /** A failed save; the message is the error text. */
    onError?(message: string): void;
    /** A save went through (the recovery error can be cleared). */
    onSaved?(): void;
    setTimer?: (callback: () => void, ms: number) => unknown;
    clearTimer?: (handle: unknown) => void;
}

export class RecoverySaver {
    private timer: unknown = null;
    private tail: Promise<void> = Promise.resolve();
    /** Comparison text of the last payload sent (or being sent). */
    private lastText: string | null = null;
    private lastError: unknown = null;
    private disposed = false;
    private readonly setTimer: (callback: () => void, ms: number) => unknown;
    private readonly clearTimer: (handle: unknown) => void;

    constructor(private readonly deps: RecoverySaverDeps) {
        this.setTimer = deps.setTimer ?? ((callback, ms) => setTimeout(callback, ms));
        this.clearTimer = deps.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>));
    }

    /** Something the payload is made of changed. */
    notify(): void {
        if (this.disposed) return;
        if (this.timer !== null) this.clearTimer(this.timer);
        this.timer = this.setTimer(() => {
            this.timer = null;
            void this.run().catch(() => undefined);
        }, RECOVERY_SAVE_DELAY_MS);
    }

    get pending(): boolean {
        return this.timer !== null;
    }

    /** Saves now what the timer would save, and waits for every save queued so far. Rejects with
     * the error of a failed save. */
    async flush(): Promise<void> {
        if (this.timer !== null) {
            this.clearTimer(this.timer);
            this.timer = null;
        }
        await this.run();
    }

    dispose(): void {
        this.disposed = true;
        if (this.timer !== null) this.clearTimer(this.timer);
        this.timer = null;
    }

    private run(): Promise<void> {
        const payload = this.deps.build();
        if (payload !== null) {
            const text = payloadComparisonText(payload);
            if (text !== this.lastText) {
                this.lastText = text;
                this.tail = this.tail.then(() => this.send(payload, text));
            }
        }
        return this.tail.then(() => {
            if (this.lastError !== null) {
                const error = this.lastError;
                this.lastError = null;
                throw error;
            }
        });
    }

    private async send(payload: WorkspaceRecoveryPayload, text: string): Promise<void> {
        try {
            await this.deps.save(payload.projectPath, payload);
            this.lastError = null;
            this.deps.onSaved?.();
        } catch (error) {
            console.warn("Could not save workspace recovery", error);
            // The next change (or flush) tries again.
            if (this.lastText === text) this.lastText = null;
            this.lastError = error;
            this.deps.onError?.(errorText(error));
        }
    }
}
