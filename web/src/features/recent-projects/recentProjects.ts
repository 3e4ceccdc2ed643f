// The recent-project list kept in step between windows. Each window holds entries {project,
// revision, removed} keyed by the normalised path; two entries for one project are resolved by the
// higher revision, and on equal revisions by the higher JSON text, so every window that has seen
// the same entries shows the same list. Removed projects stay as tombstones so that an older entry
// cannot bring them back.
import type { RecentProject } from "./recentProjectsSlice";
import { isRecord } from "../../core/values";
import { parseJson, readItem, writeItem, type StorageLike } from "../../storage/browserStorage";
import { STORAGE_KEYS } from "../../storage/storageKeys";
import { OwnedListeners } from "../../core/ownedListeners";

export const RECENT_PROJECTS_SNAPSHOT = "mivora:recent-projects-snapshot";
export const RECENT_PROJECTS_REQUEST = "mivora:recent-projects-request";
export const MAX_VISIBLE_RECENT = 10;

export interface RecentProjectEntry {
    project: RecentProject;
    revision: number;
    removed: boolean;
}

/** The key a project is merged by: backslashes become "/", a trailing "/" goes, and drive and UNC
 * paths compare without case. */
export function normalizeRecentPath(path: string): string {
    let key = path.replace(/\\/g, "/");
    while (key.length > 1 && key.endsWith("/")) key = key.slice(0, -1);
    if (/^[A-Za-z]:/.test(key) || key.startsWith("//")) key = key.toLowerCase();
    return key;
}

export function parseEntries(value: unknown): RecentProjectEntry[] {
    if (!Array.isArray(value)) return [];
    const entries: RecentProjectEntry[] = [];
    for (const raw of value) {
        if (!isRecord(raw) || !isRecord(raw.project) || typeof raw.revision !== "number" || !Number.isFinite(raw.revision)) continue;
        const { path, name, lastOpenedAt } = raw.project;
        if (typeof path !== "string" || path === "") continue;
        entries.push({
            project: {
                path,
                name: typeof name === "string" && name !== "" ? name : path,
                lastOpenedAt: typeof lastOpenedAt === "number" && Number.isFinite(lastOpenedAt) ? lastOpenedAt : 0,
            },
            revision: raw.revision,
            removed: raw.removed === true,
        });
    }
    return entries;
}

function entryText(entry: RecentProjectEntry): string {
    return JSON.stringify({ project: { path: entry.project.path, name: entry.project.name, lastOpenedAt: entry.project.lastOpenedAt }, revision: entry.revision, removed: entry.removed });
}

function wins(candidate: RecentProjectEntry, current: RecentProjectEntry): boolean {
    if (candidate.revision !== current.revision) return candidate.revision > current.revision;
    return entryText(candidate) > entryText(current);
}

/** The union of entry lists, one entry per project, in key order. */
export function mergeEntries(...lists: readonly RecentProjectEntry[][]): RecentProjectEntry[] {
    const byKey = new Map<string, RecentProjectEntry>();
    for (const list of lists) {
        for (const entry of list) {
            const key = normalizeRecentPath(entry.project.path);
            const current = byKey.get(key);
            if (current === undefined || wins(entry, current)) byKey.set(key, entry);
        }
    }
    return [...byKey.entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)).map(([, entry]) => entry);
}

/** The list shown: projects not removed, newest first (ties by path), at most ten. */
export function visibleProjects(entries: readonly RecentProjectEntry[]): RecentProject[] {
    return entries
        .filter((entry) => !entry.removed)
        .map((entry) => entry.project)
        .sort((a, b) => b.lastOpenedAt - a.lastOpenedAt || (a.path < b.path ? -1 : a.path > b.path ? 1 : 0))
        .slice(0, MAX_VISIBLE_RECENT);
}

function sameProject(a: RecentProject, b: RecentProject): boolean {
    return a.path === b.path && a.name === b.name && a.lastOpenedAt === b.lastOpenedAt;
}

/** The entries after a local change of the list to `next`: changed or new projects get a new
 * revision, projects that left the list get removed entries; the revision is max(now, highest
 * known + 1). */
export function localChange(entries: readonly RecentProjectEntry[], next: readonly RecentProject[], now: number): RecentProjectEntry[] {
    const highest = entries.reduce((max, entry) => Math.max(max, entry.revision), 0);
    const revision = Math.max(now, highest + 1);
    const byKey = new Map(entries.map((entry) => [normalizeRecentPath(entry.project.path), entry]));
    const changes: RecentProjectEntry[] = [];
    const listed = new Set<string>();
    for (const project of next) {
        const key = normalizeRecentPath(project.path);
        listed.add(key);
        const known = byKey.get(key);
        if (known !== undefined && !known.removed && sameProject(known.project, project)) continue;
        changes.push({ project: { ...project }, revision, removed: false });
    }
    for (const [key, entry] of byKey) {
        if (!entry.removed && !listed.has(key)) changes.push({ project: entry.project, revision, removed: true });
    }
    return mergeEntries([...entries], changes);
}

/** A project moved to the top of the list. */
export function withProjectOnTop(list: readonly RecentProject[], project: { path: string; name: string }, now: number): RecentProject[] {
    const key = normalizeRecentPath(project.path);
    const rest = list.filter((entry) => normalizeRecentPath(entry.path) !== key);
    return [{ path: project.path, name: project.name, lastOpenedAt: now }, ...rest].slice(0, MAX_VISIBLE_RECENT);
}

export interface RecentProjectsSyncDeps {
    storage(): StorageLike | null;
    emit(event: string, payload?: unknown): Promise<void> | void;
    listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
    /** Shows the visible list (the store's `recentProjects`). */
    show(projects: RecentProject[]): void;
    /** The list the store holds when the sync starts. */
    initial(): RecentProject[];
    /** The paths of the given projects that still exist. */
    existing?(paths: string[]): Promise<string[]>;
    /** The browser's storage event, for changes other windows make to local storage. */
    onStorage?(handler: (key: string | null, value: string | null) => void): () => void;
    now?(): number;
}

export class RecentProjectsSync {
    private entries: RecentProjectEntry[] = [];
    private lastStoredText: string | null = null;
    private readonly listeners = new OwnedListeners((event, handler) => this.deps.listen(event, handler));

    constructor(private readonly deps: RecentProjectsSyncDeps) {}

    private now(): number {
        return this.deps.now?.() ?? Date.now();
    }

    async start(): Promise<void> {
        const stored = parseEntries(parseJson(readItem(this.deps.storage(), STORAGE_KEYS.recentProjects)));
        // Projects this window's store knows but no window has announced yet.
        const seed = stored.length === 0 ? this.deps.initial().map((project) => ({ project, revision: 0, removed: false })) : [];
        this.merge(stored, seed);
        await this.listeners.listen(RECENT_PROJECTS_SNAPSHOT, (payload) => this.merge(parseEntries(payload)));
        await this.listeners.listen(RECENT_PROJECTS_REQUEST, () => void this.announce());
        if (this.deps.onStorage) {
            this.listeners.add(
                this.deps.onStorage((key, value) => {
                    if (key === STORAGE_KEYS.recentProjects) this.merge(parseEntries(parseJson(value)));
                }),
            );
        }
        void Promise.resolve(this.deps.emit(RECENT_PROJECTS_REQUEST)).catch(() => undefined);
        await this.verify();
    }

    dispose(): void {
        this.listeners.dispose();
    }

    get snapshot(): RecentProjectEntry[] {
        return this.entries;
    }

    /** Takes entries from elsewhere (another window, storage) into this window's list. */
    merge(...lists: RecentProjectEntry[][]): void {
        this.entries = mergeEntries(this.entries, ...lists);
        this.persist();
        this.deps.show(visibleProjects(this.entries));
    }

    /** The user's (or this window's) change of the list; announced to the other windows. */
    setList(next: RecentProject[]): void {
        this.entries = localChange(this.entries, next, this.now());
        this.persist();
        this.deps.show(visibleProjects(this.entries));
        void this.announce();
    }

    /** Moves a project to the top of the list. */
    touch(project: { path: string; name: string }): void {
        this.setList(withProjectOnTop(visibleProjects(this.entries), project, this.now()));
    }

    remove(path: string): void {
        const key = normalizeRecentPath(path);
        this.setList(visibleProjects(this.entries).filter((project) => normalizeRecentPath(project.path) !== key));
    }

    private async announce(): Promise<void> {
        try {
            await this.deps.emit(RECENT_PROJECTS_SNAPSHOT, this.entries);
        } catch (error) {
            console.warn("Could not send the recent projects:", error);
        }
    }

    private persist(): void {
        const text = JSON.stringify(this.entries);
        const storage = this.deps.storage();
        if (text === this.lastStoredText || text === readItem(storage, STORAGE_KEYS.recentProjects)) {
            this.lastStoredText = text;
            return;
        }
        if (writeItem(storage, STORAGE_KEYS.recentProjects, text)) this.lastStoredText = text;
    }

    /** Drops projects that no longer exist. */
    async verify(): Promise<void> {
        if (!this.deps.existing) return;
        const shown = visibleProjects(this.entries);
        if (shown.length === 0) return;
        let existing: string[];
        try {
            existing = await this.deps.existing(shown.map((project) => project.path));
        } catch (error) {
            console.warn("Could not check the recent projects:", error);
            return;
        }
        if (this.listeners.disposed) return;
        const alive = new Set(existing.map(normalizeRecentPath));
        const kept = visibleProjects(this.entries).filter((project) => alive.has(normalizeRecentPath(project.path)));
        if (kept.length !== visibleProjects(this.entries).length) this.setList(kept);
    }
}
