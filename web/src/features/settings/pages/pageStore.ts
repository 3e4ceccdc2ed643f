// How the pages change the window's settings: straight into the store; the window's settings life
// saves them and other windows follow.
import { appStore } from "../../../app/appStores";
import type { StoreSettings } from "../settingsSlice";

export function applySettings(patch: Partial<StoreSettings>): void {
    appStore.getState().applySettings(patch);
}
