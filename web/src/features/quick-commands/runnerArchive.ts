// Saved screens of finished runs. A run whose process exited and whose tab is hidden is a
// candidate; its screen is captured, saved with the application and its view released, so a
// window with many finished runs keeps few emulators. Candidates go oldest hidden first: at once
// while more than 2 wait or their screens add up to more than 32 MiB, else 30 s after they were
// hidden (one timer, for the earliest). One capture at a time across the window; saves and
// removals of one session run one after the other. Showing an archived run reads its screen back
// for a fresh view.
//
// Phases: "live" (a view shows the run), "saving", "archived" (no view), "loading", and
// "restore-error". An attempt is abandoned when its run is shown, or changes, meanwhile; a failed
// save is not retried until the run has been shown again.
import type { TerminalScreenSnapshot } from "../../terminal/terminalSnapshot";

export type ArchivePhase = "live" | "saving" | "archived" | "loading" | "restore-error";

export const ARCHIVE_AFTER_MS = 30_000;
export const ARCHIVE_MAX_CANDIDATES = 2;
export const ARCHIVE_MAX_CANDIDATE_BYTES = 32 * 1024 * 1024;

export const ARCHIVE_FAILED = "bottomRunner.archiveOutputFailed";
export const RESTORE_FAILED = "bottomRunner.restoreOutputFailed";

/** What the archive needs of a mounted runner terminal. */
export interface ArchivedView {
    /** The screen now, or null when it cannot be captured. */
    capture(): TerminalScreenSnapshot | null;
    /** About how many bytes the screen's saved form takes. */
    estimatedBytes(): number;
}

/** One run's state as the panel shows it. */
export interface ArchiveState {
    phase: ArchivePhase;
    visible: boolean;
    exited: boolean;
    estimatedBytes: number;
    /** The screen read back, for the next view to write before anything else. */
    snapshot: TerminalScreenSnapshot | null;
    /** The text key of the last failure. */
    error: string | null;
    hiddenAt: number | null;
}

export interface ArchiveDeps {
    save(sessionId: string, snapshot: TerminalScreenSnapshot): Promise<unknown>;
    read(sessionId: string): Promise<TerminalScreenSnapshot>;
    remove(sessionId: string): Promise<unknown>;
    now(): number;
    setTimer(callback: () => void, ms: number): unknown;
    clearTimer(handle: unknown): void;
    warn?(message: string, detail: unknown): void;
}

interface Entry extends ArchiveState {
    view: ArchivedView | null;
    /** Grows with every change that abandons an attempt in flight. */
    revision: number;
    /** A save failed; not tried again until the run is shown. */
    failed: boolean;
}

const INITIAL: Omit<Entry, "view"> = {
    phase: "live",
    visible: true,
    exited: false,
    estimatedBytes: 0,
    snapshot: null,
    error: null,
    hiddenAt: null,
    revision: 0,
    failed: false,
};

export class RunnerOutputArchive {
    private readonly entries = new Map<string, Entry>();
    private readonly chains = new Map<string, Promise<unknown>>();
    private readonly listeners = new Set<() => void>();
    private capturing: string | null = null;
    private timer: { handle: unknown; due: number } | null = null;
    private readonly states = new Map<string, ArchiveState>();

    constructor(private readonly deps: ArchiveDeps) {}

    /** The run's state, or null for a run the archive does not know. The same object until it
     * changes (for React's external stores). */
    state(sessionId: string): ArchiveState | null {
        return this.states.get(sessionId) ?? null;
    }

    subscribe(listener: () => void): () => void {
        this.listeners.add(listener);
        return () => this.listeners.delete(listener);
    }

    /** A runner terminal's view is mounted; returns its unregistration. */
    register(sessionId: string, view: ArchivedView): () => void {
        const entry = this.entry(sessionId);
        entry.view = view;
        entry.revision += 1;
        if (entry.phase === "archived" || entry.phase === "restore-error") entry.phase = "live";
        this.changed(sessionId);
        return () => {
            const current = this.entries.get(sessionId);
            if (current?.view !== view) return;
            current.view = null;
            current.revision += 1;
            this.changed(sessionId);
        };
    }

    /** The run's tab was shown or hidden, or its process exited. */
    update(sessionId: string, change: { visible?: boolean; exited?: boolean }): void {
        const entry = this.entry(sessionId);
        const visible = change.visible ?? entry.visible;
        const exited = change.exited ?? entry.exited;
        if (visible === entry.visible && exited === entry.exited) return;
        entry.revision += 1;
        if (visible !== entry.visible) {
            entry.visible = visible;
            if (visible) {
                entry.hiddenAt = null;
                entry.failed = false;
                if (entry.phase === "archived" || entry.phase === "restore-error") this.restore(sessionId, entry);
            } else entry.hiddenAt = this.deps.now();
        }
        entry.exited = exited;
        this.changed(sessionId);
    }

    /** The restored screen was written into the new view. */
    restored(sessionId: string): void {
        const entry = this.entries.get(sessionId);
        if (entry === undefined || entry.snapshot === null) return;
        entry.snapshot = null;
        this.changed(sessionId);
    }

    /** The run's tab closed: its state goes and its saved screen is removed after any save still
     * running for it. */
    forget(sessionId: string): Promise<unknown> {
        this.entries.delete(sessionId);
        this.states.delete(sessionId);
        this.notify();
        this.schedule();
        return this.chain(sessionId, () => this.deps.remove(sessionId));
    }

    dispose(): void {
        if (this.timer !== null) this.deps.clearTimer(this.timer.handle);
        this.timer = null;
        this.entries.clear();
        this.states.clear();
    }

    private entry(sessionId: string): Entry {
        let entry = this.entries.get(sessionId);
        if (entry === undefined) {
            entry = { ...INITIAL, view: null };
            this.entries.set(sessionId, entry);
        }
        return entry;
    }

    private changed(sessionId: string): void {
        const entry = this.entries.get(sessionId);
        if (entry !== undefined) {
            const { phase, visible, exited, estimatedBytes, snapshot, error, hiddenAt } = entry;
            this.states.set(sessionId, { phase, visible, exited, estimatedBytes, snapshot, error, hiddenAt });
        }
        this.notify();
        this.schedule();
    }

    private notify(): void {
        for (const listener of [...this.listeners]) listener();
    }

    private chain(sessionId: string, step: () => Promise<unknown>): Promise<unknown> {
        const run = (this.chains.get(sessionId) ?? Promise.resolve()).catch(() => undefined).then(step);
        const tail = run.catch(() => undefined);
        this.chains.set(sessionId, tail);
        void tail.then(() => {
            if (this.chains.get(sessionId) === tail) this.chains.delete(sessionId);
        });
        return run;
    }

    /** The candidates, oldest hidden first. */
    private candidates(): Array<[string, Entry]> {
        const list: Array<[string, Entry]> = [];
        for (const [id, entry] of this.entries) {
            if (entry.phase !== "live" || !entry.exited || entry.visible || entry.failed || entry.view === null) continue;
            entry.estimatedBytes = entry.view.estimatedBytes();
            list.push([id, entry]);
        }
        return list.sort((a, b) => (a[1].hiddenAt ?? 0) - (b[1].hiddenAt ?? 0));
    }

    private schedule(): void {
        if (this.capturing !== null) return;
        const candidates = this.candidates();
        const first = candidates[0];
        if (first === undefined) {
            this.clearTimer();
            return;
        }
        const bytes = candidates.reduce((sum, [, entry]) => sum + entry.estimatedBytes, 0);
        const due = (first[1].hiddenAt ?? 0) + ARCHIVE_AFTER_MS;
        if (candidates.length > ARCHIVE_MAX_CANDIDATES || bytes > ARCHIVE_MAX_CANDIDATE_BYTES || this.deps.now() >= due) {
            this.clearTimer();
            void this.archive(first[0], first[1]);
            return;
        }
        if (this.timer !== null && this.timer.due === due) return;
        this.clearTimer();
        this.timer = {
            due,
            handle: this.deps.setTimer(() => {
                this.timer = null;
                this.schedule();
            }, due - this.deps.now()),
        };
    }

    private clearTimer(): void {
        if (this.timer === null) return;
        this.deps.clearTimer(this.timer.handle);
        this.timer = null;
    }

    private async archive(sessionId: string, entry: Entry): Promise<void> {
        this.capturing = sessionId;
        const revision = entry.revision;
        entry.phase = "saving";
        this.changed(sessionId);
        let failure: unknown = null;
        try {
            const snapshot = entry.view?.capture() ?? null;
            if (snapshot === null) throw new Error("The runner screen could not be captured");
            await this.chain(sessionId, () => this.deps.save(sessionId, snapshot));
        } catch (error) {
            failure = error;
        }
        this.capturing = null;
        const current = this.entries.get(sessionId);
        if (current !== entry) {
            // Closed meanwhile: what was saved goes too (the removal is chained after the save).
            this.schedule();
            return;
        }
        if (failure !== null) {
            this.deps.warn?.("Failed to archive runner output:", failure);
            entry.phase = "live";
            entry.failed = true;
            entry.error = ARCHIVE_FAILED;
        } else if (entry.revision !== revision || entry.visible) {
            entry.phase = "live";
        } else {
            entry.phase = "archived";
            entry.error = null;
            entry.view = null;
        }
        this.changed(sessionId);
    }

    private restore(sessionId: string, entry: Entry): void {
        entry.phase = "loading";
        entry.error = null;
        const revision = entry.revision;
        (this.chain(sessionId, () => this.deps.read(sessionId)) as Promise<TerminalScreenSnapshot>).then(
            (snapshot) => {
                if (this.entries.get(sessionId) !== entry || entry.phase !== "loading") return;
                entry.snapshot = snapshot;
                entry.phase = "live";
                this.changed(sessionId);
            },
            (error: unknown) => {
                if (this.entries.get(sessionId) !== entry || entry.phase !== "loading") return;
                this.deps.warn?.("Failed to restore runner output:", error);
                entry.phase = "restore-error";
                entry.error = RESTORE_FAILED;
                entry.revision = Math.max(entry.revision, revision) + 1;
                this.changed(sessionId);
            },
        );
    }
}
