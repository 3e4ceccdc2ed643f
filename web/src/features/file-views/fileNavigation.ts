// Requests to open a file at a place ("mivora:file-navigation" on the window, sent by the search
// panel and by terminal links). The file view showing the file moves there at once; a file that
// has no view yet finds its request waiting when its view mounts. Only the last request per file
// is kept, and each is taken once.
import type { EditorRange } from "../../components/monaco/MonacoTextEditor";
import { normalizeDocumentPath } from "./fileDocument";

export const FILE_NAVIGATION_EVENT = "mivora:file-navigation";

/** The event's detail: the path and the place, in the field names of a search match (the shorter
 * `line` / `column` names are accepted too). */
export interface FileNavigationDetail {
    path: string;
    lineNumber?: number;
    startColumn?: number;
    endLineNumber?: number;
    endColumn?: number;
    line?: number;
    column?: number;
}

type Listener = (range: EditorRange) => void;

const positive = (value: unknown): number | undefined => (typeof value === "number" && Number.isInteger(value) && value >= 1 ? value : undefined);

/** The range a request names; null when it names no line. */
export function navigationRange(detail: FileNavigationDetail): EditorRange | null {
    const startLine = positive(detail.lineNumber) ?? positive(detail.line);
    if (startLine === undefined) return null;
    const range: EditorRange = { startLine };
    const startColumn = positive(detail.startColumn) ?? positive(detail.column);
    if (startColumn !== undefined) range.startColumn = startColumn;
    const endLine = positive(detail.endLineNumber);
    const endColumn = positive(detail.endColumn);
    if (endLine !== undefined && endLine >= startLine) {
        range.endLine = endLine;
        if (endColumn !== undefined) range.endColumn = endColumn;
    } else if (endColumn !== undefined && startColumn !== undefined && endColumn >= startColumn) {
        range.endLine = startLine;
        range.endColumn = endColumn;
    }
    return range;
}

/** Pending reveals per normalised path, and the views that are showing each path. */
export class FileNavigationHub {
    private readonly pending = new Map<string, EditorRange>();
    private readonly views = new Map<string, Set<Listener>>();

    /** A request: a view of the file takes it now; otherwise it waits, replacing an older one. */
    navigate(detail: FileNavigationDetail): void {
        if (typeof detail?.path !== "string" || detail.path === "") return;
        const range = navigationRange(detail);
        if (range === null) return;
        const key = normalizeDocumentPath(detail.path);
        const listeners = this.views.get(key);
        if (listeners !== undefined && listeners.size > 0) {
            this.pending.delete(key);
            for (const listener of listeners) listener(range);
            return;
        }
        this.pending.set(key, range);
    }

    /** The waiting request for a file, removed as it is taken. */
    take(path: string): EditorRange | null {
        const key = normalizeDocumentPath(path);
        const range = this.pending.get(key) ?? null;
        this.pending.delete(key);
        return range;
    }

    /** A view of the file: later requests for it go to `listener` instead of waiting. */
    watch(path: string, listener: Listener): () => void {
        const key = normalizeDocumentPath(path);
        let listeners = this.views.get(key);
        if (listeners === undefined) {
            listeners = new Set();
            this.views.set(key, listeners);
        }
        listeners.add(listener);
        return () => {
            listeners.delete(listener);
            if (listeners.size === 0) this.views.delete(key);
        };
    }
}

export const fileNavigation = new FileNavigationHub();

let listening = false;

/** Starts taking the window's navigation events (once per window). */
export function listenForFileNavigation(target: Pick<Window, "addEventListener"> = window): void {
    if (listening) return;
    listening = true;
    target.addEventListener(FILE_NAVIGATION_EVENT, (event) => fileNavigation.navigate((event as CustomEvent<FileNavigationDetail>).detail));
}

/** Asks the file views to show a place in a file. */
export function requestFileNavigation(detail: FileNavigationDetail): void {
    listenForFileNavigation();
    window.dispatchEvent(new CustomEvent<FileNavigationDetail>(FILE_NAVIGATION_EVENT, { detail }));
}
