// `ShortcutStore`: the user's shortcut overrides (shortcut id -> key text in normal form).
import { createStore, type StoreApi } from "zustand/vanilla";
import { persist } from "zustand/middleware";
import { normalizeShortcutOverrides } from "./shortcutKeys";
import { localStorageOrNull, type StorageLike } from "../storage/browserStorage";
import { safeJsonStorage } from "../storage/safeJsonStorage";
import { STORAGE_KEYS } from "../storage/storageKeys";

export interface ShortcutState {
    overrides: Record<string, string>;
    setOverride(id: string, keys: string | null): void;
    replaceOverrides(overrides: Record<string, string>): void;
}

export type ShortcutStoreApi = StoreApi<ShortcutState>;

export function createShortcutStore(getStorage: () => StorageLike | null = localStorageOrNull): ShortcutStoreApi {
    return createStore<ShortcutState>()(
        persist(
            (set) => ({
                overrides: {},
                setOverride(id, keys) {
                    set((state) => {
                        const next = { ...state.overrides };
                        if (keys === null) delete next[id];
                        else next[id] = keys;
                        return { overrides: normalizeShortcutOverrides(next) };
                    });
                },
                replaceOverrides(overrides) {
                    set({ overrides: normalizeShortcutOverrides(overrides) });
                },
            }),
            {
                name: STORAGE_KEYS.shortcuts,
                version: 0,
                storage: safeJsonStorage(getStorage),
                partialize: (state) => ({ overrides: state.overrides }),
                merge: (persisted, current) => ({
                    ...current,
                    overrides: normalizeShortcutOverrides((persisted as { overrides?: unknown } | null)?.overrides),
                }),
            },
        ),
    );
}
