// The background settings: whether closing the window keeps Mivora running in the background, and
// whether to ask first. The window keeps a copy in browser storage for the time before the
// application answered.
import { parseJson, readItem, writeItem, type StorageLike } from "../../storage/browserStorage";
import { STORAGE_KEYS } from "../../storage/storageKeys";

export interface BackgroundSettings {
    runInBackground: boolean;
    askBeforeClose: boolean;
}

export const DEFAULT_BACKGROUND_SETTINGS: Readonly<BackgroundSettings> = { runInBackground: false, askBeforeClose: true };

export function parseBackgroundSettings(value: unknown): BackgroundSettings | null {
    if (value === null || typeof value !== "object") return null;
    const raw = value as Record<string, unknown>;
    return {
        runInBackground: typeof raw.runInBackground === "boolean" ? raw.runInBackground : false,
        askBeforeClose: typeof raw.askBeforeClose === "boolean" ? raw.askBeforeClose : true,
    };
}

export type CloseBehaviour = "ask" | "background" | "close";

export function closeBehaviourOf(settings: BackgroundSettings): CloseBehaviour {
    if (settings.askBeforeClose) return "ask";
    return settings.runInBackground ? "background" : "close";
}

/** The stored copy; the defaults when there is none (or it cannot be read). */
export function storedBackgroundSettings(storage: StorageLike | null): BackgroundSettings {
    return parseBackgroundSettings(parseJson(readItem(storage, STORAGE_KEYS.backgroundSettings))) ?? { ...DEFAULT_BACKGROUND_SETTINGS };
}

export function storeBackgroundSettings(storage: StorageLike | null, settings: BackgroundSettings): void {
    writeItem(storage, STORAGE_KEYS.backgroundSettings, JSON.stringify(settings));
}
