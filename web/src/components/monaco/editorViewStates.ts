// Where editors were: a file's cursor and scroll position, kept per file path while the window
// lives, and a diff's position kept with the two texts it was taken on.

const textViews = new Map<string, unknown>();
const diffViews = new Map<string, { original: string; modified: string; state: unknown }>();
const LIMIT = 200;

function remember<V>(map: Map<string, V>, key: string, value: V): void {
    map.delete(key);
    map.set(key, value);
    if (map.size > LIMIT) map.delete(map.keys().next().value as string);
}

export function saveTextViewState(path: string, state: unknown): void {
    if (state !== null && state !== undefined) remember(textViews, path, state);
}

export function textViewState(path: string): unknown {
    return textViews.get(path);
}

export function saveDiffViewState(key: string, original: string, modified: string, state: unknown): void {
    if (state !== null && state !== undefined) remember(diffViews, key, { original, modified, state });
}

/** The diff's stored position, only when it was taken on these same texts. */
export function diffViewState(key: string, original: string, modified: string): unknown {
    const stored = diffViews.get(key);
    return stored !== undefined && stored.original === original && stored.modified === modified ? stored.state : undefined;
}
