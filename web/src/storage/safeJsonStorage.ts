// A zustand persistence storage over local storage that never throws.
import type { PersistStorage, StorageValue } from "zustand/middleware";
import { parseJson, readItem, writeItem, type StorageLike } from "./browserStorage";

export function safeJsonStorage<S>(getStorage: () => StorageLike | null): PersistStorage<S> {
    const lastWritten = new Map<string, string>();
    return {
        getItem(name) {
            const value = parseJson(readItem(getStorage(), name));
            if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
            return value as StorageValue<S>;
        },
        setItem(name, value) {
            const text = JSON.stringify(value);
            // An identical write from this window is skipped.
            if (lastWritten.get(name) === text) return;
            if (writeItem(getStorage(), name, text)) lastWritten.set(name, text);
        },
        removeItem(name) {
            lastWritten.delete(name);
            writeItem(getStorage(), name, null);
        },
    };
}
