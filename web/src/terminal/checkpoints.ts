// Recovery checkpoints of session terminals. Every visible view registers here; its output arms
// one timer, and when that fires the screen is captured (one capture at a time across the window)
// and saved with save_terminal_recovery, unless that revision is already saved. Saves of one
// session run one after another. Before a project switch, close or exit, all of a project's
// terminals are captured at once and their saves awaited.
import type { Terminal } from "@xterm/xterm";
import { saveTerminalRecovery } from "./commands";
import { captureTerminalSnapshot, type TerminalScreenSnapshot } from "./terminalSnapshot";

export const CHECKPOINT_DELAY_MS = 5_000;

export interface CheckpointView<T = Terminal> {
    projectPath: string;
    sessionId: string;
    terminal: T;
    isVisible(): boolean;
}

export interface CheckpointRegistration {
    /** The view parsed output: its screen changed. */
    noteOutput(): void;
    dispose(): void;
}

export interface CheckpointServiceOptions<T> {
    capture(terminal: T): TerminalScreenSnapshot | null;
    save(projectPath: string, sessionId: string, snapshot: TerminalScreenSnapshot): Promise<unknown>;
    delayMs?: number;
    /** Lets the page breathe between two captures of the timer path. */
    pause?(): Promise<void>;
    warn?(message: string, detail: unknown): void;
}

interface Entry<T> {
    view: CheckpointView<T>;
    /** Raised by every output. */
    revision: number;
    /** The newest revision saved, or skipped because it could not be captured. */
    savedRevision: number;
    inFlight: { revision: number; done: Promise<void> } | null;
    timer: ReturnType<typeof setTimeout> | null;
    disposed: boolean;
}

const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export class CheckpointService<T = Terminal> {
    private readonly entries = new Set<Entry<T>>();
    private readonly saveChains = new Map<string, Promise<void>>();
    private captureChain: Promise<void> = Promise.resolve();
    private readonly delayMs: number;
    private readonly pause: () => Promise<void>;
    private readonly warn: (message: string, detail: unknown) => void;

    constructor(private readonly options: CheckpointServiceOptions<T>) {
        this.delayMs = options.delayMs ?? CHECKPOINT_DELAY_MS;
        this.pause = options.pause ?? nextTask;
        this.warn = options.warn ?? ((message, detail) => console.warn(message, detail));
    }

    register(view: CheckpointView<T>): CheckpointRegistration {
        const entry: Entry<T> = { view, revision: 0, savedRevision: 0, inFlight: null, timer: null, disposed: false };
        this.entries.add(entry);
        return {
            noteOutput: () => {
                if (entry.disposed) return;
                entry.revision += 1;
                this.arm(entry);
            },
            dispose: () => {
                entry.disposed = true;
                if (entry.timer !== null) clearTimeout(entry.timer);
                entry.timer = null;
                this.entries.delete(entry);
            },
        };
    }

    /** Captures every registered terminal of the project now and waits for their saves; rejects
     * with the first failure. */
    async checkpointProject(projectPath: string): Promise<void> {
        const waits: Promise<void>[] = [];
        for (const entry of [...this.entries]) {
            if (entry.view.projectPath !== projectPath) continue;
            if (entry.timer !== null) clearTimeout(entry.timer);
            entry.timer = null;
            let saving: Promise<void> | null;
            try {
                saving = this.captureAndSave(entry);
            } catch (error) {
                // The other terminals are still captured; the failure rejects the whole checkpoint.
                saving = Promise.reject(error);
            }
            if (saving !== null) waits.push(saving);
            else if (entry.inFlight !== null) waits.push(entry.inFlight.done);
        }
        await Promise.all(waits);
    }

    private arm(entry: Entry<T>): void {
        if (entry.timer !== null) return;
        entry.timer = setTimeout(() => {
            entry.timer = null;
            if (entry.disposed) return;
            if (!entry.view.isVisible()) {
                // A hidden view keeps its changes for later, or for the project's checkpoint.
                this.arm(entry);
                return;
            }
            this.captureChain = this.captureChain.then(async () => {
                await this.pause();
                if (entry.disposed) return;
                try {
                    await this.captureAndSave(entry)?.catch((error: unknown) => this.warn("Could not save terminal recovery:", error));
                } catch (error) {
                    this.warn("Could not capture terminal recovery:", error);
                }
            });
        }, this.delayMs);
    }

    /** Captures the entry's screen and queues its save; null when there is nothing new. Throws
     * when the capture fails. */
    private captureAndSave(entry: Entry<T>): Promise<void> | null {
        const revision = entry.revision;
        if (revision <= entry.savedRevision) return null;
        if (entry.inFlight !== null && entry.inFlight.revision >= revision) return null;
        const snapshot = this.options.capture(entry.view.terminal);
        if (snapshot === null) {
            entry.savedRevision = revision;
            return null;
        }
        const { projectPath, sessionId } = entry.view;
        const key = `${projectPath}\u0000${sessionId}`;
        const previous = this.saveChains.get(key) ?? Promise.resolve();
        const done = previous
            .catch(() => undefined)
            .then(() => this.options.save(projectPath, sessionId, snapshot))
            .then(() => {
                entry.savedRevision = Math.max(entry.savedRevision, revision);
            })
            .finally(() => {
                if (entry.inFlight?.done === done) entry.inFlight = null;
                if (this.saveChains.get(key) === done) this.saveChains.delete(key);
            });
        entry.inFlight = { revision, done };
        this.saveChains.set(key, done);
        return done;
    }
}

let shared: CheckpointService | null = null;

function service(): CheckpointService {
    shared ??= new CheckpointService<Terminal>({
        capture: (terminal) => captureTerminalSnapshot(terminal),
        save: saveTerminalRecovery,
    });
    return shared;
}

/** Registers a visible session view for checkpoints. */
export function registerTerminalCheckpoint(view: CheckpointView): CheckpointRegistration {
    return service().register(view);
}

/** Checkpoints all of a project's registered terminals at once; rejects when one fails. */
export function checkpointProjectTerminals(projectPath: string): Promise<void> {
    return service().checkpointProject(projectPath);
}
