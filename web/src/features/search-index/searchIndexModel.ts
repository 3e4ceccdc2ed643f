// The search index as the interface sees it: the status record, which project an event belongs
// to, when the index counts as a background task and how far it has come, and the storage
// page's quota and folder rules. Pure: no bridge, no timers.
//
// Project paths compare exactly, after "\" is turned into "/" and trailing "/" removed: on Linux
// "App" and "app" are two projects with two indexes.

export type IndexState = "disabled" | "preflight" | "building" | "ready" | "paused" | "failed" | "unsupported" | "stale" | "updating";

export interface ProjectSearchIndexStatus {
    projectPath: string;
    enabled: boolean;
    state: IndexState;
    backend: "fts5" | "scan";
    phase: string;
    processedFiles: number;
    totalFiles: number | null;
    indexedFiles: number;
    skippedFiles: number;
    processedBytes: number;
    totalBytes: number | null;
    indexSizeBytes: number;
    startedAt: number | null;
    updatedAt: number | null;
    error: string | null;
}

export interface SearchIndexStorageStatus {
    cacheRoot: string;
    quotaBytes: number;
    usedBytes: number;
    projectCount: number;
}

export const GIB = 1_073_741_824;
export const DEFAULT_QUOTA_GIB = 5;
export const MIN_QUOTA_GIB = 0.25;
export const MAX_QUOTA_GIB = 1024;
export const RELOCATED_FOLDER_NAME = "Mivora Search Index";
/** The settings page re-reads a running build's status this often. */
export const PAGE_POLL_MS = 700;
/** The status bar re-reads a running (or stale) index this often. */
export const TASK_POLL_MS = 1000;

export function normalProjectPath(path: string): string {
    let out = path.replace(/\\/g, "/").replace(/\/{2,}/g, "/");
    while (out.length > 1 && out.endsWith("/")) out = out.slice(0, -1);
    return out;
}

export function sameProject(a: string | null | undefined, b: string | null | undefined): boolean {
    if (a == null || b == null) return false;
    return normalProjectPath(a) === normalProjectPath(b);
}

export function isBuilding(state: IndexState | undefined): boolean {
    return state === "preflight" || state === "building";
}

const TASK_STATES: ReadonlySet<IndexState> = new Set(["preflight", "building", "updating", "stale", "failed", "unsupported"]);

export interface IndexTask {
    state: IndexState | "unavailable";
    /** 0 to 100, or null when the number of files is not known yet. */
    percent: number | null;
    error: string | null;
}

/** The status bar's index task: an enabled index that is working or in trouble, or one whose
 * status could not be read; null when there is nothing to show. */
export function indexTask(status: ProjectSearchIndexStatus | null, readFailed: boolean): IndexTask | null {
    if (readFailed) return { state: "unavailable", percent: null, error: null };
    if (status === null || !status.enabled || !TASK_STATES.has(status.state)) return null;
    return { state: status.state, percent: progressPercent(status), error: status.error };
}

export function progressPercent(status: ProjectSearchIndexStatus): number | null {
    if (status.totalFiles === null || status.totalFiles <= 0) return null;
    return Math.max(0, Math.min(100, Math.round((status.processedFiles / status.totalFiles) * 100)));
}

export function taskNeedsPolling(status: ProjectSearchIndexStatus | null): boolean {
    return status !== null && (status.state === "preflight" || status.state === "building" || status.state === "stale");
}

/** The quota field's value: a multiple of 0.25 GiB from 0.25 to 1,024; an empty field is 5 GiB;
 * null for a value that cannot be entered. */
export function parseQuotaGiB(text: string): number | null {
    const trimmed = text.trim();
    if (trimmed === "") return DEFAULT_QUOTA_GIB;
    if (!/^\d+(\.\d+)?$/.test(trimmed)) return null;
    const value = Number(trimmed);
    if (!Number.isFinite(value) || value < MIN_QUOTA_GIB || value > MAX_QUOTA_GIB) return null;
    if (Math.abs(value * 4 - Math.round(value * 4)) > 1e-9) return null;
    return value;
}

export function quotaBytes(gib: number): number {
    return Math.round(gib * GIB);
}

export function formatQuotaGiB(bytes: number): string {
    return (bytes / GIB).toFixed(2);
}

/** A chosen folder becomes the cache root: trailing separators removed, then "/Mivora Search Index". */
export function relocatedCacheRoot(folder: string): string {
    return `${folder.replace(/[\\/]+$/, "")}/${RELOCATED_FOLDER_NAME}`;
}

export function formatBytes(bytes: number): string {
    if (bytes < 1024) return `${bytes} B`;
    const units = ["KiB", "MiB", "GiB", "TiB"];
    let value = bytes / 1024;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
        value /= 1024;
        unit += 1;
    }
    return `${value.toFixed(value >= 100 ? 0 : value >= 10 ? 1 : 2)} ${units[unit]}`;
}
