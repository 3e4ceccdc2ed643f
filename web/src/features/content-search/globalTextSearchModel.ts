// The search-in-files panel's pure model: the records of search_project_text, the file filter,
// the results grouped by file, and the parts of one match line.
//
// Invariants: only batches of the current search id are taken; files keep their arrival order;
// a match (path, line, start column, end line, end column) appears once. Columns are 1-based
// UTF-16 units, the same units JavaScript strings index by.

/** Window event that opens the search panel, scoped to a folder when `scopePath` is given. */
export const OPEN_GLOBAL_TEXT_SEARCH_EVENT = "mivora:open-global-text-search";
/** Window event that asks the file views to show a place in a file. */
export const FILE_NAVIGATION_EVENT = "mivora:file-navigation";

export interface ContentSearchRequest {
    searchId: string;
    projectPath: string;
    scopePath: string | null;
    query: string;
    caseSensitive: boolean;
    wholeWord: boolean;
    useRegex: boolean;
    includePatterns: string[];
    excludePatterns: string[];
}

export interface ContentSearchMatch {
    path: string;
    relativePath: string;
    lineNumber: number;
    startColumn: number;
    endLineNumber: number;
    endColumn: number;
    lineText: string;
    lineTextStartColumn: number;
    lineTextTruncated: boolean;
    contextBefore: string[];
    contextAfter: string[];
}

export interface ContentSearchBatch {
    searchId: string;
    matches: ContentSearchMatch[];
}

export interface ContentSearchSummary {
    searchId: string;
    scannedFiles: number;
    skippedFiles: number;
    matchedFiles: number;
    matchCount: number;
    durationMs: number;
    truncated: boolean;
    cancelled: boolean;
    backend: "index" | "scan";
    fallbackReason: string | null;
    candidateFiles: number | null;
    indexGeneration: number | null;
    indexState: string;
}

export interface FileResults {
    path: string;
    relativePath: string;
    matches: ContentSearchMatch[];
}

export interface SearchResults {
    files: FileResults[];
    keys: Set<string>;
}

export function emptyResults(): SearchResults {
    return { files: [], keys: new Set() };
}

// The filter text split on ",", ";" and line breaks into include patterns.
export function splitFilterPatterns(text: string): string[] {
    return text
        .split(/[,;\r\n]/)
        .map((p) => p.trim())
        .filter((p) => p.length > 0);
}

export function matchKey(m: ContentSearchMatch): string {
    return `${m.path}\u0000${m.lineNumber}:${m.startColumn}-${m.endLineNumber}:${m.endColumn}`;
}

// Adds a batch when it belongs to the current search; otherwise the results stay as they are.
export function addBatch(results: SearchResults, currentId: string | null, batch: ContentSearchBatch): SearchResults {
    if (currentId === null || batch.searchId !== currentId || batch.matches.length === 0) return results;
    const files = results.files.map((f) => ({ ...f, matches: [...f.matches] }));
    const keys = new Set(results.keys);
    const index = new Map(files.map((f, i) => [f.path, i]));
    for (const m of batch.matches) {
        const key = matchKey(m);
        if (keys.has(key)) continue;
        keys.add(key);
        let at = index.get(m.path);
        if (at === undefined) {
            at = files.length;
            index.set(m.path, at);
            files.push({ path: m.path, relativePath: m.relativePath, matches: [] });
        }
        files[at].matches.push(m);
    }
    return { files, keys };
}

export interface MatchLineParts {
    leadingEllipsis: boolean;
    before: string;
    marked: string;
    after: string;
    trailingEllipsis: boolean;
}

// The shown line: the text before the match, the marked part (to the end of the line when the
// match spans lines) and the rest, with "…" marks where the line was cut.
export function matchLineParts(m: ContentSearchMatch): MatchLineParts {
    const text = m.lineText;
    const start = Math.max(0, Math.min(text.length, m.startColumn - m.lineTextStartColumn));
    const end =
        m.endLineNumber === m.lineNumber ? Math.max(start, Math.min(text.length, m.endColumn - m.lineTextStartColumn)) : text.length;
    return {
        leadingEllipsis: m.lineTextStartColumn > 1,
        before: text.slice(0, start),
        marked: text.slice(start, end),
        after: text.slice(end),
        trailingEllipsis: m.lineTextTruncated,
    };
}
