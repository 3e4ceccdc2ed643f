// The window's restore queue: the session tabs of a restored workspace, in the order they should
// come back, reconnected or relaunched a few at a time so that a project with many sessions does
// not start them all at once. Work is taken only while `enabled()` says so (recovery on and ready
// for the current project, no close or exit being prepared); call `resume()` when that may have
// changed.
export const RESTORE_WORKERS = 2;

export interface RestoreQueueOptions {
    enabled(): boolean;
    /** Reconnects or relaunches one session; the signal aborts when its tab disappears. */
    run(sessionId: string, signal: AbortSignal): Promise<unknown>;
    workers?: number;
    warn?(message: string, detail: unknown): void;
}

export class RestoreQueue {
    private pending: string[] = [];
    private readonly running = new Map<string, AbortController>();
    private disposed = false;
    private readonly workers: number;

    constructor(private readonly options: RestoreQueueOptions) {
        this.workers = Math.max(1, options.workers ?? RESTORE_WORKERS);
    }

    /** Replaces the waiting entries (an empty list clears the queue). Sessions already being
     * restored keep going and are not queued twice. */
    set(ids: readonly string[]): void {
        if (this.disposed) return;
        const seen = new Set<string>();
        this.pending = [];
        for (const id of ids) {
            if (seen.has(id) || this.running.has(id)) continue;
            seen.add(id);
            this.pending.push(id);
        }
        this.resume();
    }

    /** The session's tab disappeared: drop its entry and abort its attempt. */
    abort(id: string): void {
        this.pending = this.pending.filter((entry) => entry !== id);
        this.running.get(id)?.abort();
    }

    isPending(id: string): boolean {
        return this.pending.includes(id) || this.running.has(id);
    }

    /** Starts waiting entries while workers are free and the queue is enabled. */
    resume(): void {
        while (!this.disposed && this.running.size < this.workers && this.pending.length > 0 && this.options.enabled()) {
            this.start(this.pending.shift() as string);
        }
    }

    dispose(): void {
        this.disposed = true;
        this.pending = [];
        for (const controller of this.running.values()) controller.abort();
        this.running.clear();
    }

    private start(id: string): void {
        const controller = new AbortController();
        this.running.set(id, controller);
        const warn = this.options.warn ?? ((message, detail) => console.warn(message, detail));
        Promise.resolve()
            .then(() => this.options.run(id, controller.signal))
            .catch((error: unknown) => warn("Could not restore terminal session:", error))
            .finally(() => {
                if (this.running.get(id) === controller) this.running.delete(id);
                this.resume();
            });
    }
}
