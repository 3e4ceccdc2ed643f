// The window's remote-side git stores, keyed by project path: the remote state with the one busy
// label a project may carry (at most one git write at a time) and the background fetch's state,
// the branch list, and the background fetch itself.
//
// Invariants: a project has at most one busy label, and it is cleared in every outcome of the work
// that set it; one fetch per project runs at a time (a later call shares the running one); an
// answer of the branch list or remote state whose generation is no longer the project's latest
// changes nothing.
import { afterFetch, initialFetchState, mayAttemptFetch, type FetchState } from "./gitRemoteModel";
import type { GitBranchListItem, GitRemoteResult } from "./gitCommands";

export type GitBusyLabel = "commit" | "push" | "pull" | "sync" | "branch" | "add" | "manage" | "upstream" | "publish";

export interface RemoteState {
    remotes: { name: string; url: string }[];
    upstream: string | null;
    hasCommit: boolean;
    branches: string[];
    branchName: string | null;
    requiresFetch: boolean;
}

export interface GitRemoteEntry {
    remote: { data: RemoteState | null; error: string | null };
    busy: GitBusyLabel | null;
    fetch: FetchState;
}

const EMPTY_REMOTE: GitRemoteEntry = { remote: { data: null, error: null }, busy: null, fetch: initialFetchState() };

class Listeners {
    private listeners = new Set<() => void>();
    subscribe(listener: () => void): () => void {
        this.listeners.add(listener);
        return () => this.listeners.delete(listener);
    }
    protected notify(): void {
        for (const listener of this.listeners) listener();
    }
}

export class GitRemoteStore extends Listeners {
    private entries = new Map<string, GitRemoteEntry>();
    private generations = new Map<string, number>();
    private fetches = new Map<string, Promise<GitRemoteResult>>();

    get(projectPath: string): GitRemoteEntry {
        return this.entries.get(projectPath) ?? EMPTY_REMOTE;
    }

    private update(projectPath: string, change: (entry: GitRemoteEntry) => GitRemoteEntry): void {
        this.entries.set(projectPath, change(this.get(projectPath)));
        this.notify();
    }

    isBusy(projectPath: string): boolean {
        return this.get(projectPath).busy !== null;
    }

    /** Runs `work` under the busy label; undefined without running when the project is busy. */
    async withBusy<T>(projectPath: string, label: GitBusyLabel, work: () => Promise<T>): Promise<T | undefined> {
        if (this.isBusy(projectPath)) return undefined;
        this.update(projectPath, (entry) => ({ ...entry, busy: label }));
        try {
            return await work();
        } finally {
            this.update(projectPath, (entry) => ({ ...entry, busy: null }));
        }
    }

    /** Reads the remote state again; a stale answer is dropped. Resolves with the state applied, or null. */
    async refreshRemote(projectPath: string, load: (projectPath: string) => Promise<RemoteState>): Promise<RemoteState | null> {
        const generation = (this.generations.get(projectPath) ?? 0) + 1;
        this.generations.set(projectPath, generation);
        try {
            const data = await load(projectPath);
            if (this.generations.get(projectPath) !== generation) return null;
            this.update(projectPath, (entry) => ({ ...entry, remote: { data, error: null } }));
            return data;
        } catch (error) {
            if (this.generations.get(projectPath) === generation) {
                const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
                this.update(projectPath, (entry) => ({ ...entry, remote: { data: entry.remote.data, error: text } }));
            }
            return null;
        }
    }

    /**
     * Attempts a fetch unless one runs (then its promise is shared), the project is busy, or (unless
     * forced) the back-off wait has not passed; null when no attempt was made. An answer without
     * success counts as a failure with its message.
     */
    fetch(
        projectPath: string,
        run: (projectPath: string) => Promise<GitRemoteResult>,
        options: { intervalMinutes: number; now: number; forced?: boolean },
    ): Promise<GitRemoteResult> | null {
        const running = this.fetches.get(projectPath);
        if (running) return running;
        const entry = this.get(projectPath);
        if (!mayAttemptFetch(entry.fetch, options.intervalMinutes, entry.busy !== null, options.now, options.forced)) return null;
        this.update(projectPath, (e) => ({ ...e, fetch: { ...e.fetch, fetching: true, lastAttemptAt: options.now } }));
        const attempt = (async () => {
            let outcome: GitRemoteResult;
            try {
                outcome = await run(projectPath);
            } catch (error) {
                outcome = { success: false, message: typeof error === "string" ? error : error instanceof Error ? error.message : String(error) };
            }
            this.update(projectPath, (e) => ({ ...e, fetch: afterFetch(e.fetch, options.now, outcome) }));
            return outcome;
        })();
        this.fetches.set(projectPath, attempt);
        void attempt.finally(() => this.fetches.delete(projectPath));
        return attempt;
    }
}

export interface GitBranchEntry {
    branches: GitBranchListItem[];
    loading: boolean;
    error: string | null;
}

const EMPTY_BRANCHES: GitBranchEntry = { branches: [], loading: false, error: null };

export class GitBranchStore extends Listeners {
    private entries = new Map<string, GitBranchEntry>();
    private generations = new Map<string, number>();

    get(projectPath: string): GitBranchEntry {
        return this.entries.get(projectPath) ?? EMPTY_BRANCHES;
    }

    async refresh(projectPath: string, load: (projectPath: string) => Promise<GitBranchListItem[]>): Promise<void> {
        const generation = (this.generations.get(projectPath) ?? 0) + 1;
        this.generations.set(projectPath, generation);
        this.entries.set(projectPath, { ...this.get(projectPath), loading: true });
        this.notify();
        try {
            const branches = await load(projectPath);
            if (this.generations.get(projectPath) !== generation) return;
            this.entries.set(projectPath, { branches, loading: false, error: null });
        } catch (error) {
            if (this.generations.get(projectPath) !== generation) return;
            const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
            this.entries.set(projectPath, { ...this.get(projectPath), loading: false, error: text });
        }
        this.notify();
    }
}

export interface GitAutoFetchDeps {
    remoteStore: GitRemoteStore;
    isRepo(projectPath: string): Promise<boolean>;
    remoteState(projectPath: string): Promise<RemoteState>;
    fetch(projectPath: string): Promise<GitRemoteResult>;
    settings(): { enabled: boolean; intervalMinutes: number };
    visible(): boolean;
    now(): number;
    /** After a successful background fetch: the status, the remote state and the graph are refreshed. */
    fetched(projectPath: string): void;
    setInterval(callback: () => void, ms: number): unknown;
    clearInterval(handle: unknown): void;
}

export const AUTO_FETCH_CHECK_MS = 60_000;

/** The background fetch of the current project: a check at once and then every 60 s. */
export class GitAutoFetch {
    private project: string | null = null;
    private timer: unknown = null;
    private checking = false;

    constructor(private readonly deps: GitAutoFetchDeps) {}

    /** Binds to the project (null: none) and runs the first check; resolves when that check ends. */
    setProject(projectPath: string | null): Promise<void> {
        if (this.timer !== null) this.deps.clearInterval(this.timer);
        this.timer = null;
        this.project = projectPath;
        if (projectPath === null) return Promise.resolve();
        this.timer = this.deps.setInterval(() => void this.check(), AUTO_FETCH_CHECK_MS);
        return this.check();
    }

    /** One check; resolves when it (and any fetch it started) is over. */
    async check(): Promise<void> {
        const projectPath = this.project;
        const { enabled, intervalMinutes } = this.deps.settings();
        if (projectPath === null || !enabled || this.checking || !this.deps.visible()) return;
        this.checking = true;
        try {
            if (!(await this.deps.isRepo(projectPath))) return;
            const state = await this.deps.remoteStore.refreshRemote(projectPath, this.deps.remoteState);
            if (state === null || state.remotes.length === 0 || this.project !== projectPath) return;
            await this.attempt(projectPath, intervalMinutes, false);
        } catch (error) {
            console.warn("git background fetch:", error);
        } finally {
            this.checking = false;
        }
    }

    /** A fetch now; `forced` skips the interval check (the remote menu's fetch). Null when none ran. */
    async attempt(projectPath: string, intervalMinutes: number, forced: boolean): Promise<GitRemoteResult | null> {
        const running = this.deps.remoteStore.fetch(projectPath, this.deps.fetch, { intervalMinutes, now: this.deps.now(), forced });
        if (running === null) return null;
        const outcome = await running;
        if (outcome.success) this.deps.fetched(projectPath);
        return outcome;
    }
}
