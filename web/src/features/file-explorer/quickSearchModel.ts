// The quick search's lists: the recent picks per project, the entries shown for an empty query,
// and where a name matches a query.
import { baseName, normalizeExplorerPath, type FileTreeEntry } from "./explorerModel";

export const QUICK_SEARCH_RECENT_PREFIX = "mivora:quick-search-recent:";
const RECENT_LIMIT = 20;
export const EMPTY_QUERY_LIMIT = 10;
export const RESULT_LIMIT = 50;

type StorageLike = Pick<Storage, "getItem" | "setItem">;

const recentKey = (projectPath: string) => QUICK_SEARCH_RECENT_PREFIX + normalizeExplorerPath(projectPath).toLowerCase();

export function loadRecentPicks(storage: StorageLike, projectPath: string): string[] {
    try {
        const value = JSON.parse(storage.getItem(recentKey(projectPath)) ?? "[]") as unknown;
        return Array.isArray(value) ? value.filter((item): item is string => typeof item === "string").slice(0, RECENT_LIMIT) : [];
    } catch {
        return [];
    }
}

/** Puts a picked file first; at most 20, without duplicates (compared case-insensitively). */
export function rememberPick(storage: StorageLike, projectPath: string, path: string): void {
    const list = [path, ...loadRecentPicks(storage, projectPath).filter((item) => item.toLowerCase() !== path.toLowerCase())].slice(0, RECENT_LIMIT);
    try {
        storage.setItem(recentKey(projectPath), JSON.stringify(list));
    } catch {
        // The list stays as it was.
    }
}

export interface QuickEntry {
    path: string;
    name: string;
    kind: "file" | "directory";
}

/** The empty query's list: open file tabs (most recent first), recent picks, changed files, then
 * root entries (files first, not ignored first, then by name); each path once; at most ten. */
export function emptyQueryEntries(openTabs: readonly string[], recent: readonly string[], changed: readonly string[], rootEntries: readonly FileTreeEntry[]): QuickEntry[] {
    const seen = new Set<string>();
    const result: QuickEntry[] = [];
    const add = (path: string, kind: "file" | "directory") => {
        const key = path.toLowerCase();
        if (seen.has(key) || result.length >= EMPTY_QUERY_LIMIT) return;
        seen.add(key);
        result.push({ path, name: baseName(path), kind });
    };
    for (const path of openTabs) add(path, "file");
    for (const path of recent) add(path, "file");
    for (const path of changed) add(path, "file");
    const sorted = [...rootEntries].sort(
        (a, b) => Number(a.kind === "directory") - Number(b.kind === "directory") || Number(a.ignored) - Number(b.ignored) || a.name.localeCompare(b.name, undefined, { sensitivity: "base" }),
    );
    for (const entry of sorted) add(entry.path, entry.kind);
    return result;
}

/** The character ranges of `name` to highlight: the query as a substring, else its characters in
 * order; empty when neither matches. */
export function matchRanges(name: string, query: string): Array<[number, number]> {
    const q = query.trim().toLowerCase();
    if (q === "") return [];
    const lower = name.toLowerCase();
    const at = lower.indexOf(q);
    if (at >= 0) return [[at, at + q.length]];
    const ranges: Array<[number, number]> = [];
    let from = 0;
    for (const char of q) {
        const index = lower.indexOf(char, from);
        if (index < 0) return [];
        const last = ranges[ranges.length - 1];
        if (last !== undefined && last[1] === index) last[1] = index + 1;
        else ranges.push([index, index + 1]);
        from = index + 1;
    }
    return ranges;
}

/** The window event every git status refresh publishes. */
export const GIT_STATUS_SNAPSHOT_EVENT = "mivora:git-status-snapshot";

/** The changed files of a git status, as absolute paths: each once, deleted files left out. */
export function changedFilePaths(projectPath: string, statuses: ReadonlyArray<{ path: string; statusType: string }>): string[] {
    const root = normalizeExplorerPath(projectPath);
    const seen = new Set<string>();
    const result: string[] = [];
    for (const status of statuses) {
        if (status.statusType === "deleted" || status.path === "") continue;
        const path = status.path.startsWith("/") ? status.path : `${root === "/" ? "" : root}/${status.path}`;
        if (seen.has(path)) continue;
        seen.add(path);
        result.push(path);
    }
    return result;
}
