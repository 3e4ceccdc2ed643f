// Tells the back end which terminal sessions this window still knows, so that screenshots pasted
// into sessions that are gone may be deleted. The ids that disappeared are recorded first (with
// their time) under "mivora-clipboard-cache", so a failed or interrupted report is sent again; an
// acknowledged id is forgotten unless it was recorded anew meanwhile.

export const CLIPBOARD_CACHE_STORAGE_KEY = "mivora-clipboard-cache";
export const CLIPBOARD_SYNC_RETRY_MS = 30_000;

export interface ClipboardSessionSyncOptions {
    storage: Pick<Storage, "getItem" | "setItem">;
    sync(present: string[], removed: string[]): Promise<void>;
    now?: () => number;
    setTimer?: (run: () => void, ms: number) => unknown;
    clearTimer?: (timer: unknown) => void;
    logger?: Pick<Console, "warn">;
}

type Recorded = Record<string, number>;

export class ClipboardSessionSync {
    private known: Set<string> | null = null;
    private running = false;
    private again = false;
    private retry: unknown = null;
    private disposed = false;

    constructor(private readonly options: ClipboardSessionSyncOptions) {}

    /** The full set of session ids the window holds now (current, per project and archived). */
    update(ids: Iterable<string>): void {
        const next = new Set(ids);
        const previous = this.known;
        this.known = next;
        if (previous !== null) {
            const gone = [...previous].filter((id) => !next.has(id));
            if (gone.length === 0 && Object.keys(this.recorded()).length === 0) return;
            if (gone.length > 0) {
                const recorded = this.recorded();
                const at = this.now();
                for (const id of gone) recorded[id] = at;
                this.write(recorded);
            }
        }
        this.schedule();
    }

    dispose(): void {
        this.disposed = true;
        if (this.retry !== null) this.options.clearTimer?.(this.retry);
    }

    private now(): number {
        return (this.options.now ?? Date.now)();
    }

    private recorded(): Recorded {
        try {
            const value = JSON.parse(this.options.storage.getItem(CLIPBOARD_CACHE_STORAGE_KEY) ?? "{}") as unknown;
            const removed = (value as { removed?: unknown }).removed;
            if (typeof removed !== "object" || removed === null) return {};
            const out: Recorded = {};
            for (const [id, at] of Object.entries(removed)) if (typeof at === "number") out[id] = at;
            return out;
        } catch {
            return {};
        }
    }

    private write(recorded: Recorded): void {
        try {
            this.options.storage.setItem(CLIPBOARD_CACHE_STORAGE_KEY, JSON.stringify({ removed: recorded }));
        } catch (error) {
            this.options.logger?.warn("Screenshot session reference sync failed:", error);
        }
    }

    private schedule(): void {
        if (this.running) {
            this.again = true;
            return;
        }
        void this.run();
    }

    private async run(): Promise<void> {
        if (this.disposed || this.known === null) return;
        this.running = true;
        const sent = this.recorded();
        const present = [...this.known];
        const removed = Object.keys(sent).filter((id) => !this.known!.has(id));
        try {
            await this.options.sync(present, removed);
            const now = this.recorded();
            for (const [id, at] of Object.entries(sent)) if (now[id] === at) delete now[id];
            // An id that came back is present again; its record is done with too.
            for (const id of present) delete now[id];
            this.write(now);
        } catch (error) {
            (this.options.logger ?? console).warn("Screenshot session reference sync failed:", error);
            if (!this.disposed && this.retry === null) {
                const setTimer = this.options.setTimer ?? ((run, ms) => setTimeout(run, ms));
                this.retry = setTimer(() => {
                    this.retry = null;
                    this.schedule();
                }, CLIPBOARD_SYNC_RETRY_MS);
            }
        } finally {
            this.running = false;
        }
        if (this.again) {
            this.again = false;
            this.schedule();
        }
    }
}

/** Follows every session id the window's store holds (current, per project, archived) and reports
 * the changes; the returned function stops it. */
export function followClipboardSessions(
    store: { getState(): { projectSessions: Record<string, Array<{ id: string }>> }; subscribe(listener: () => void): () => void },
    sync: (present: string[], removed: string[]) => Promise<void>,
    storage: Pick<Storage, "getItem" | "setItem">,
): () => void {
    const follower = new ClipboardSessionSync({ storage, sync });
    let last: unknown = null;
    const update = () => {
        const sessions = store.getState().projectSessions;
        if (sessions === last) return;
        last = sessions;
        follower.update(Object.values(sessions).flatMap((list) => list.map((session) => session.id)));
    };
    const unsubscribe = store.subscribe(update);
    update();
    return () => {
        unsubscribe();
        follower.dispose();
    };
}
