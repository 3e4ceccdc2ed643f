// Access to local storage that never throws: a restricted or full storage leaves the stores working
// in memory.

export type StorageLike = Pick<Storage, "getItem" | "setItem" | "removeItem" | "key" | "length">;

export function localStorageOrNull(): StorageLike | null {
    try {
        return typeof window === "undefined" ? null : window.localStorage;
    } catch {
        return null;
    }
}

export function readItem(storage: StorageLike | null, key: string): string | null {
    if (storage === null) return null;
    try {
        return storage.getItem(key);
    } catch {
        return null;
    }
}

/** Writes a value; a failure is logged as "Unable to update item" and otherwise ignored. */
export function writeItem(storage: StorageLike | null, key: string, value: string | null): boolean {
    if (storage === null) return false;
    try {
        if (value === null) storage.removeItem(key);
        else storage.setItem(key, value);
        return true;
    } catch (error) {
        console.warn(`Unable to update item '${key}' in browser storage:`, error);
        return false;
    }
}

export function keysWithPrefix(storage: StorageLike | null, prefix: string): string[] {
    if (storage === null) return [];
    const keys: string[] = [];
    try {
        for (let i = 0; i < storage.length; i++) {
            const key = storage.key(i);
            if (key !== null && key.startsWith(prefix)) keys.push(key);
        }
    } catch {
        return keys;
    }
    return keys;
}

export function parseJson(text: string | null): unknown {
    if (text === null) return null;
    try {
        return JSON.parse(text);
    } catch {
        return null;
    }
}
