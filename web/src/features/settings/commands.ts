// Wrappers of the application's settings commands. Each call names its command with a literal,
// so that the back end's tests can check every name the interface uses against its command table.
// Arguments the interface has no value for are sent as null, never left out.
import { invoke } from "../../bridge";
import { setExplorerContextMenuEnabled } from "../file-manager-menu/commands";
import type { SettingsObject } from "./persistentSettingsSync";

/** The application's stored settings record, in its interface form. */
export function getPersistentSettings(): Promise<unknown> {
    return invoke<unknown>("get_persistent_settings", {});
}

/** Seeds the application's settings from `legacySettings` while it has none; answers the stored
 * record either way. */
export function initializePersistentSettings(legacySettings: SettingsObject | null): Promise<unknown> {
    return invoke<unknown>("initialize_persistent_settings", { legacySettings });
}

/** Stores the fields `changedFields` names (all of `settings` when it is null); answers the new
 * settings revision. */
export function savePersistentSettings(settings: SettingsObject, changedFields: string[] | null): Promise<number> {
    return invoke<number>("save_persistent_settings", { settings, changedFields });
}

export interface SettingsCommands {
    getPersistentSettings: typeof getPersistentSettings;
    initializePersistentSettings: typeof initializePersistentSettings;
    savePersistentSettings: typeof savePersistentSettings;
    setExplorerContextMenuEnabled: typeof setExplorerContextMenuEnabled;
}

export const settingsCommands: SettingsCommands = {
    getPersistentSettings,
    initializePersistentSettings,
    savePersistentSettings,
    setExplorerContextMenuEnabled,
};
