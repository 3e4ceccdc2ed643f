// When the window's git status is refreshed: at once when the window becomes active (focused and
// visible), every 30 s while it stays so, and 1 s after the last of a burst of requests (watcher
// events, "mivora:git-refresh", the end of an operation). Never while a refresh runs or a git
// write operation is marked running, and not within 5 s after a refresh ended: a request held back
// so runs once the reason is gone. A request while inactive only marks a refresh as due, done on
// activation. Stale answers are dropped through the store's generations.
//
// Timers and the clock are injected, so the rules are tested without waiting.
import type { GitFileStatus, GitRepoInfo, GitStatusSnapshot, GitStatusStore } from "./gitStatusModel";

export const REFRESH_DEBOUNCE_MS = 1_000;
export const REFRESH_POLL_MS = 30_000;
export const REFRESH_COOLDOWN_MS = 5_000;

export interface RefreshTimers {
    now(): number;
    setTimeout(fn: () => void, ms: number): unknown;
    clearTimeout(handle: unknown): void;
    setInterval(fn: () => void, ms: number): unknown;
    clearInterval(handle: unknown): void;
}

export interface GitRefreshDeps {
    store: GitStatusStore;
    repoInfo(projectPath: string): Promise<GitRepoInfo>;
    status(projectPath: string): Promise<GitFileStatus[]>;
    /** Publishes a refresh's result to the window ("mivora:git-status-snapshot"). */
    publish?(snapshot: GitStatusSnapshot): void;
    /** A failed refresh: its project and the error text. */
    failed?(projectPath: string, error: string): void;
    timers?: RefreshTimers;
}

const realTimers: RefreshTimers = {
    now: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
};

function errorText(error: unknown): string {
    return typeof error === "string" ? error : error instanceof Error ? error.message : JSON.stringify(error);
}

export class GitRefreshController {
    private readonly timers: RefreshTimers;
    private project: string | null = null;
    private active = false;
    private running = false;
    private due = false;
    private held = false;
    private cooldownUntil = 0;
    private debounce: unknown = null;
    private poll: unknown = null;
    private cooldownTimer: unknown = null;
    private readonly operations = new Set<string>();
    private operationCounter = 0;
    private disposed = false;

    constructor(private readonly deps: GitRefreshDeps) {
        this.timers = deps.timers ?? realTimers;
    }

    get projectPath(): string | null {
        return this.project;
    }

    get refreshing(): boolean {
        return this.running;
    }

    /** Binds the controller to a project (null: none); a change refreshes when active. */
    setProject(projectPath: string | null): void {
        if (projectPath === this.project) return;
        this.project = projectPath;
        this.clearDebounce();
        if (projectPath !== null) {
            if (this.active) this.tryRefresh();
            else this.due = true;
        }
    }

    setActive(active: boolean): void {
        if (active === this.active) return;
        this.active = active;
        if (active) {
            this.due = false;
            this.tryRefresh();
            this.poll = this.timers.setInterval(() => this.tryRefresh(), REFRESH_POLL_MS);
        } else {
            if (this.poll !== null) this.timers.clearInterval(this.poll);
            this.poll = null;
            this.clearDebounce();
            this.due = true;
        }
    }

    /** A refresh after the debounce; while inactive it only becomes due. */
    request(): void {
        if (this.disposed) return;
        if (!this.active) {
            this.due = true;
            return;
        }
        this.clearDebounce();
        this.debounce = this.timers.setTimeout(() => {
            this.debounce = null;
            this.tryRefresh();
        }, REFRESH_DEBOUNCE_MS);
    }

    /** A refresh without the debounce and regardless of activity; the other rules hold. */
    refreshNow(): void {
        this.clearDebounce();
        this.tryRefresh();
    }

    /** Marks a git write operation running; the returned id ends it. */
    beginOperation(): string {
        const id = `git-operation-${this.timers.now()}-${++this.operationCounter}`;
        this.operations.add(id);
        return id;
    }

    endOperation(id: string): void {
        if (!this.operations.delete(id)) return;
        if (this.operations.size === 0) this.request();
    }

    /** Runs `work` marked as an operation. */
    async operation<T>(work: () => Promise<T>): Promise<T> {
        const id = this.beginOperation();
        try {
            return await work();
        } finally {
            this.endOperation(id);
        }
    }

    get isDue(): boolean {
        return this.due;
    }

    dispose(): void {
        this.disposed = true;
        this.clearDebounce();
        if (this.poll !== null) this.timers.clearInterval(this.poll);
        if (this.cooldownTimer !== null) this.timers.clearTimeout(this.cooldownTimer);
        this.poll = null;
        this.cooldownTimer = null;
    }

    private clearDebounce(): void {
        if (this.debounce !== null) this.timers.clearTimeout(this.debounce);
        this.debounce = null;
    }

    private tryRefresh(): void {
        if (this.disposed || this.project === null) return;
        if (this.running || this.operations.size > 0) {
            this.held = true;
            return;
        }
        const wait = this.cooldownUntil - this.timers.now();
        if (wait > 0) {
            this.held = true;
            if (this.cooldownTimer === null)
                this.cooldownTimer = this.timers.setTimeout(() => {
                    this.cooldownTimer = null;
                    this.releaseHeld();
                }, wait);
            return;
        }
        void this.run(this.project);
    }

    private releaseHeld(): void {
        if (!this.held) return;
        this.held = false;
        this.tryRefresh();
    }

    private async run(projectPath: string): Promise<void> {
        const { store } = this.deps;
        this.running = true;
        this.held = false;
        const generation = store.begin(projectPath);
        try {
            const info = await this.deps.repoInfo(projectPath);
            const statuses = info.isRepo ? await this.deps.status(projectPath) : [];
            if (this.project !== projectPath || !store.isLatest(projectPath, generation)) return;
            store.apply(projectPath, generation, { isRepo: info.isRepo, branchInfo: info.branchInfo, fileStatuses: statuses, error: null });
            this.deps.publish?.({ generation, projectPath, isRepo: info.isRepo, statuses, branch: info.branchInfo });
        } catch (error) {
            const text = errorText(error);
            if (store.apply(projectPath, generation, { error: text })) this.deps.failed?.(projectPath, text);
        } finally {
            this.running = false;
            this.cooldownUntil = this.timers.now() + REFRESH_COOLDOWN_MS;
            if (this.held && !this.disposed) {
                this.cooldownTimer ??= this.timers.setTimeout(() => {
                    this.cooldownTimer = null;
                    this.releaseHeld();
                }, REFRESH_COOLDOWN_MS);
            }
        }
    }
}
