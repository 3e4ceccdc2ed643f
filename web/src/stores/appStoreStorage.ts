// Browser storage of `AppStore`.
//
// Every window writes the store, but no window may overwrite another window's project. A single
// "mivora-settings" value that each window reads, merges and writes back loses entries when two
// windows write at nearly the same moment (each merges into what it read before the other's write
// arrived; local storage gives no atomic read-modify-write across windows, and a window's cached
// view of it may lag behind another window's write). So the store is split:
//   - "mivora-settings" holds {"state": ..., "version": 5} with everything except the project maps;
//     it is written whole, and the last window to write wins, as for any shared preference;
//   - each project's entries of `projectSessions`, `projectArchivedSessions`, `projectWorkspaces`
//     and `projectAttentionItems` live under PROJECT_STATE_KEY_PREFIX + the project path, and only
//     the window showing that project writes that key. A window without a project writes none.
// Reading puts the maps back together. A value of an earlier form that holds the maps inline is
// still read; its projects are moved to their own keys the first time it is read.
import type { PersistStorage, StorageValue } from "zustand/middleware";
import { isRecord, type JsonRecord as Json } from "../core/values";
import { keysWithPrefix, parseJson, readItem, writeItem, type StorageLike } from "../storage/browserStorage";
import { PROJECT_STATE_KEY_PREFIX } from "../storage/storageKeys";

export const PROJECT_MAP_FIELDS = [
    "projectSessions",
    "projectArchivedSessions",
    "projectWorkspaces",
    "projectAttentionItems",
] as const;

export type ProjectMapField = (typeof PROJECT_MAP_FIELDS)[number];

/** The field of the written state that names the writing window's project; it is never stored. */
export const WRITER_PROJECT_FIELD = "__writerProjectPath";

const PROJECT_STATE_VERSION = 1;

export function projectStateKey(projectPath: string): string {
    return PROJECT_STATE_KEY_PREFIX + projectPath;
}

/** One project's entries, as stored under its own key. */
function projectEntries(state: Json, projectPath: string): Json | null {
    const entries: Json = {};
    let any = false;
    for (const field of PROJECT_MAP_FIELDS) {
        const map = state[field];
        if (isRecord(map) && Object.prototype.hasOwnProperty.call(map, projectPath)) {
            entries[field] = map[projectPath];
            any = true;
        }
    }
    return any ? entries : null;
}

export function createAppStoreStorage<S>(getStorage: () => StorageLike | null): PersistStorage<S> {
    const lastWritten = new Map<string, string | null>();

    const write = (key: string, text: string | null) => {
        if (lastWritten.has(key) && lastWritten.get(key) === text) return;
        if (writeItem(getStorage(), key, text)) lastWritten.set(key, text);
    };

    return {
        getItem(name) {
            const storage = getStorage();
            const text = readItem(storage, name);
            const stored = parseJson(text);
            // Writing back what was just read would only risk overwriting a newer write.
            if (text !== null) lastWritten.set(name, text);
            const base: Json = isRecord(stored) ? stored : {};
            const state: Json = isRecord(base.state) ? { ...base.state } : {};
            const projectKeys = keysWithPrefix(storage, PROJECT_STATE_KEY_PREFIX);
            if (!isRecord(stored) && projectKeys.length === 0) return null;

            const maps: Record<ProjectMapField, Json> = {
                projectSessions: {},
                projectArchivedSessions: {},
                projectWorkspaces: {},
                projectAttentionItems: {},
            };
            // Maps held inline by an earlier form of the store.
            const inlineProjects = new Set<string>();
            for (const field of PROJECT_MAP_FIELDS) {
                const inline = state[field];
                if (isRecord(inline)) {
                    Object.assign(maps[field], inline);
                    for (const path of Object.keys(inline)) inlineProjects.add(path);
                }
            }
            const ownKeys = new Set<string>();
            for (const key of projectKeys) {
                const path = key.slice(PROJECT_STATE_KEY_PREFIX.length);
                const raw = readItem(storage, key);
                if (raw !== null) lastWritten.set(key, raw);
                const value = parseJson(raw);
                const entries = isRecord(value) && isRecord(value.state) ? value.state : null;
                if (entries === null || path === "") continue;
                ownKeys.add(path);
                for (const field of PROJECT_MAP_FIELDS) {
                    if (Object.prototype.hasOwnProperty.call(entries, field)) maps[field][path] = entries[field];
                    else delete maps[field][path];
                }
            }
            for (const field of PROJECT_MAP_FIELDS) state[field] = maps[field];

            // Move inline projects to their own keys, so that dropping the inline maps from
            // "mivora-settings" on the next write loses nothing.
            for (const path of inlineProjects) {
                if (ownKeys.has(path)) continue;
                const entries = projectEntries(state, path);
                if (entries !== null) {
                    writeItem(storage, projectStateKey(path), JSON.stringify({ state: entries, version: PROJECT_STATE_VERSION }));
                }
            }

            return { state: state as S, version: typeof base.version === "number" ? base.version : 0 };
        },

        setItem(name, value: StorageValue<S>) {
            const state = value.state as unknown as Json;
            const writer = state[WRITER_PROJECT_FIELD];
            const shared: Json = {};
            for (const [field, member] of Object.entries(state)) {
                if (field === WRITER_PROJECT_FIELD || (PROJECT_MAP_FIELDS as readonly string[]).includes(field)) continue;
                shared[field] = member;
            }
            write(name, JSON.stringify({ state: shared, version: value.version }));
            if (typeof writer === "string" && writer !== "") {
                const entries = projectEntries(state, writer);
                write(
                    projectStateKey(writer),
                    entries === null ? null : JSON.stringify({ state: entries, version: PROJECT_STATE_VERSION }),
                );
            }
        },

        removeItem(name) {
            lastWritten.delete(name);
            writeItem(getStorage(), name, null);
        },
    };
}
