// The settings' part of the window's store: the window's copy of every persistent setting that
// lives in this store, and the last project (the setting `lastProjectPath` in the form the window
// uses). Shortcuts and dock widths live in stores of their own.
import { lastPathSegment } from "../../core/paths";
import { isRecord, type JsonRecord } from "../../core/values";
import type { SliceCreator } from "../../stores/slice";
import { defaultSettings, normalizeSettingsFields } from "./normalizeSettings";
import { SETTINGS_FIELDS, type InterfaceSettings, type SettingsField } from "./settingsTypes";

/** Settings that live in other stores (`ShortcutStore`, `AuxiliaryDockStore`) or in another form
 * (`lastProject`). */
type ElsewhereField = "lastProjectPath" | "keyboardShortcuts" | "auxiliaryDockWidths";
export type StoreSettingsField = Exclude<SettingsField, ElsewhereField>;
export type StoreSettings = Omit<InterfaceSettings, ElsewhereField>;

export const STORE_SETTINGS_FIELDS = SETTINGS_FIELDS.filter(
    (field): field is StoreSettingsField =>
        field !== "lastProjectPath" && field !== "keyboardShortcuts" && field !== "auxiliaryDockWidths",
);

export interface LastProject {
    path: string;
    name: string;
}

export interface SettingsSlice extends StoreSettings {
    lastProject: LastProject | null;
    /** False until the window's settings came from the application (once per page life). */
    persistentSettingsReady: boolean;
    applySettings(patch: Partial<StoreSettings>): void;
    setLastProject(project: LastProject | null): void;
    setPersistentSettingsReady(): void;
}

function storeSettingsOf(settings: InterfaceSettings): StoreSettings {
    const result = {} as Record<StoreSettingsField, unknown>;
    for (const field of STORE_SETTINGS_FIELDS) result[field] = settings[field];
    return result as StoreSettings;
}

export const createSettingsSlice: SliceCreator<SettingsSlice> = (set) => ({
    ...storeSettingsOf(defaultSettings()),
    lastProject: null,
    persistentSettingsReady: false,
    applySettings(patch) {
        set(patch);
    },
    setLastProject(project) {
        set({ lastProject: project });
    },
    setPersistentSettingsReady() {
        set({ persistentSettingsReady: true });
    },
});

/** What a new window takes from browser storage: the settings it holds, normalised (settings it
 * does not hold keep their current values), and the last project. */
export function rehydrateSettings(stored: JsonRecord): Partial<StoreSettings> & Pick<SettingsSlice, "lastProject" | "persistentSettingsReady"> {
    const patch: JsonRecord = {};
    for (const field of STORE_SETTINGS_FIELDS) {
        if (Object.prototype.hasOwnProperty.call(stored, field)) patch[field] = stored[field];
    }
    const path = isRecord(stored.lastProject) && typeof stored.lastProject.path === "string" ? stored.lastProject.path.trim() : "";
    return {
        ...(normalizeSettingsFields(patch, defaultSettings()) as Partial<StoreSettings>),
        lastProject: path !== "" ? { path, name: lastPathSegment(path) } : null,
        persistentSettingsReady: false,
    };
}
