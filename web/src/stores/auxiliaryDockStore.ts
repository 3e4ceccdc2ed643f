// `AuxiliaryDockStore`: the width of the auxiliary dock per dock tab kind.
import { createStore, type StoreApi } from "zustand/vanilla";
import { persist } from "zustand/middleware";
import { localStorageOrNull, type StorageLike } from "../storage/browserStorage";
import { safeJsonStorage } from "../storage/safeJsonStorage";
import { STORAGE_KEYS } from "../storage/storageKeys";

export interface AuxiliaryDockState {
    widths: Record<string, number>;
    /** True once the user resized the dock in this page's life (not persisted): widths that arrive
     * from the application afterwards must not undo the user's change. */
    changedByUser: boolean;
    setWidth(kind: string, width: number): void;
    restoreWidths(widths: Record<string, number>): void;
}

export type AuxiliaryDockStoreApi = StoreApi<AuxiliaryDockState>;

function finiteWidths(value: unknown): Record<string, number> {
    if (value === null || typeof value !== "object" || Array.isArray(value)) return {};
    const result: Record<string, number> = {};
    for (const [kind, width] of Object.entries(value as Record<string, unknown>)) {
        if (typeof width === "number" && Number.isFinite(width)) result[kind] = width;
    }
    return result;
}

export function createAuxiliaryDockStore(getStorage: () => StorageLike | null = localStorageOrNull): AuxiliaryDockStoreApi {
    return createStore<AuxiliaryDockState>()(
        persist(
            (set) => ({
                widths: {},
                changedByUser: false,
                setWidth(kind, width) {
                    if (!Number.isFinite(width)) return;
                    set((state) => ({ widths: { ...state.widths, [kind]: width }, changedByUser: true }));
                },
                restoreWidths(widths) {
                    set({ widths: finiteWidths(widths) });
                },
            }),
            {
                name: STORAGE_KEYS.auxiliaryDock,
                version: 0,
                storage: safeJsonStorage(getStorage),
                partialize: (state) => ({ widths: state.widths }),
                merge: (persisted, current) => ({
                    ...current,
                    widths: finiteWidths((persisted as { widths?: unknown } | null)?.widths),
                }),
            },
        ),
    );
}
