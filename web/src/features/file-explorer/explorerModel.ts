// The file explorer's rules, free of the page: path comparison, entry-name checks, the stored
// expanded folders per project, and the visible rows of the tree.

export interface FileTreeEntry {
    name: string;
    path: string;
    kind: "file" | "directory";
    hasChildren: boolean;
    ignored: boolean;
}

/** "\" as "/", repeated "/" collapsed, trailing "/" removed. Case is kept: paths compare exactly. */
export function normalizeExplorerPath(path: string): string {
    let value = path.replace(/\\/g, "/").replace(/\/{2,}/g, "/");
    while (value.length > 1 && value.endsWith("/")) value = value.slice(0, -1);
    return value;
}

export function samePath(a: string, b: string): boolean {
    return normalizeExplorerPath(a) === normalizeExplorerPath(b);
}

/** Whether `path` is `folder` or lies inside it ("app" is not inside "ap"). */
export function isInside(path: string, folder: string): boolean {
    const p = normalizeExplorerPath(path);
    const f = normalizeExplorerPath(folder);
    return p === f || p.startsWith(f === "/" ? "/" : `${f}/`);
}

export function parentOf(path: string): string {
    const value = normalizeExplorerPath(path);
    const cut = value.lastIndexOf("/");
    return cut <= 0 ? "/" : value.slice(0, cut);
}

export function baseName(path: string): string {
    const value = normalizeExplorerPath(path);
    return value.slice(value.lastIndexOf("/") + 1) || value;
}

/** Whether a name typed by the user may name an entry. */
export function isValidEntryName(name: string): boolean {
    const value = name.trim();
    if (value === "" || value === "." || value === "..") return false;
    return !/[\\/:*?"<>|]/.test(value);
}

export const EXPANDED_STORAGE_KEY = "mivora:explorer-expanded-paths:v1";
const EXPANDED_PROJECT_LIMIT = 20;

export function expandedProjectKey(projectPath: string): string {
    return normalizeExplorerPath(projectPath).toLowerCase();
}

interface StorageLike {
    getItem(key: string): string | null;
    setItem(key: string, value: string): void;
}

function readExpandedTable(storage: StorageLike): Record<string, string[]> {
    try {
        const value = JSON.parse(storage.getItem(EXPANDED_STORAGE_KEY) ?? "{}") as unknown;
        return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, string[]>) : {};
    } catch {
        return {};
    }
}

export function loadExpandedPaths(storage: StorageLike, projectPath: string): string[] {
    const list = readExpandedTable(storage)[expandedProjectKey(projectPath)];
    return Array.isArray(list) ? list.filter((item): item is string => typeof item === "string") : [];
}

/** Writes a project's expanded folders: its old key goes and the new one is appended; a project
 * without expanded folders is removed; only the 20 most recently written projects stay. */
export function saveExpandedPaths(storage: StorageLike, projectPath: string, paths: readonly string[]): void {
    try {
        const table = readExpandedTable(storage);
        const key = expandedProjectKey(projectPath);
        delete table[key];
        if (paths.length > 0) table[key] = [...paths];
        const keys = Object.keys(table);
        for (const old of keys.slice(0, Math.max(0, keys.length - EXPANDED_PROJECT_LIMIT))) delete table[old];
        storage.setItem(EXPANDED_STORAGE_KEY, JSON.stringify(table));
    } catch {
        // Storage failures leave the tree as it is.
    }
}

export interface TreeRow {
    entry: FileTreeEntry;
    depth: number;
    expanded: boolean;
    loading: boolean;
}

/** The rows the tree shows: root entries, and the children of every expanded folder under it. */
export function visibleRows(root: readonly FileTreeEntry[], children: ReadonlyMap<string, readonly FileTreeEntry[]>, expanded: ReadonlySet<string>, loading: ReadonlySet<string> = new Set()): TreeRow[] {
    const rows: TreeRow[] = [];
    const walk = (entries: readonly FileTreeEntry[], depth: number) => {
        for (const entry of entries) {
            const key = normalizeExplorerPath(entry.path);
            const open = entry.kind === "directory" && expanded.has(key);
            rows.push({ entry, depth, expanded: open, loading: loading.has(key) });
            if (open) walk(children.get(key) ?? [], depth + 1);
        }
    };
    walk(root, 0);
    return rows;
}

/** The folder new entries and pastes go to: the selected folder, else the selected file's folder,
 * else the root. */
export function targetFolder(selected: FileTreeEntry | undefined, rootPath: string): string {
    if (selected === undefined) return rootPath;
    return selected.kind === "directory" ? selected.path : parentOf(selected.path);
}

/** The paths of a range of rows between two paths (inclusive), in row order. */
export function rangeBetween(rows: readonly TreeRow[], from: string, to: string): string[] {
    const a = rows.findIndex((row) => samePath(row.entry.path, from));
    const b = rows.findIndex((row) => samePath(row.entry.path, to));
    if (a < 0 || b < 0) return b >= 0 ? [rows[b].entry.path] : [];
    const [start, end] = a <= b ? [a, b] : [b, a];
    return rows.slice(start, end + 1).map((row) => row.entry.path);
}

/** The folder a drop onto a row goes to: the folder itself, or the folder of a file. */
export function dropFolderOf(entry: FileTreeEntry | undefined, rootPath: string): string {
    return targetFolder(entry, rootPath);
}

export type ExternalCopyProblem =
    | "sidebar.externalCopyDestinationRequired"
    | "sidebar.externalCopyNameRequired"
    | "sidebar.externalCopyInvalidName"
    | "sidebar.externalCopyNameExists";

/** What is wrong with an external copy's choices, or null. A name is asked for (and checked) only
 * for a single source; renaming it to a name the destination already holds (compared
 * case-insensitively) is refused. */
export function externalCopyProblem(input: { destination: string; sources: readonly string[]; name: string; existingNames: readonly string[] }): ExternalCopyProblem | null {
    if (input.destination.trim() === "") return "sidebar.externalCopyDestinationRequired";
    if (input.sources.length !== 1) return null;
    const name = input.name.trim();
    if (name === "") return "sidebar.externalCopyNameRequired";
    if (!isValidEntryName(name)) return "sidebar.externalCopyInvalidName";
    if (externalCopyNewName(input.sources, name) !== null && input.existingNames.some((existing) => existing.toLowerCase() === name.toLowerCase())) return "sidebar.externalCopyNameExists";
    return null;
}

/** The new name sent with an external copy: only for a single source whose name was changed. */
export function externalCopyNewName(sources: readonly string[], name: string): string | null {
    if (sources.length !== 1) return null;
    const trimmed = name.trim();
    return trimmed === "" || trimmed === baseName(sources[0]!) ? null : trimmed;
}

/** The paths of the rows a marquee from `fromY` to `toY` touches, given each row's top and bottom
 * in the same coordinates. */
export function rowsInBand(rows: ReadonlyArray<{ path: string; top: number; bottom: number }>, fromY: number, toY: number): string[] {
    const top = Math.min(fromY, toY);
    const bottom = Math.max(fromY, toY);
    return rows.filter((row) => row.bottom > top && row.top <= bottom).map((row) => row.path);
}

/** The marquee's selection: the touched rows, added to the previous selection with a modifier. */
export function marqueeSelection(previous: readonly string[], touched: readonly string[], additive: boolean): string[] {
    if (!additive) return [...touched];
    const result = [...previous];
    for (const path of touched) if (!result.some((item) => samePath(item, path))) result.push(path);
    return result;
}

const EDGE = 24;

/** Pixels to scroll per frame while a marquee is dragged near an edge of the tree: 4 at the edge
 * zone's inner border up to 14 at (or past) the edge itself; negative upwards, 0 elsewhere. */
export function edgeScrollStep(pointerY: number, top: number, bottom: number): number {
    const speed = (depth: number) => Math.round(4 + (Math.min(EDGE, Math.max(0, depth)) / EDGE) * 10);
    if (pointerY < top + EDGE) return -speed(top + EDGE - pointerY);
    if (pointerY > bottom - EDGE) return speed(pointerY - (bottom - EDGE));
    return 0;
}
