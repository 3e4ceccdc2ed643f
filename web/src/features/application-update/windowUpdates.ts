// The window's one update flow, wired to the application: the check with the stored network
// settings, the updater's operations, browser storage and the settings save before an install.
import { useEffect, useSyncExternalStore } from "react";
import { appStore } from "../../app/appStores";
import { localStorageOrNull } from "../../storage/browserStorage";
import { showToast } from "../../toast/showToast";
import { i18next } from "../../i18n";
import { checkApplicationUpdate, closeUpdateHandle, downloadUpdate, installUpdate } from "./updateCommands";
import { ApplicationUpdateFlow, type UpdateState } from "./updateFlow";
import { checkWithToasts } from "./manualCheck";

let saveSettings: () => Promise<void> = () => Promise.resolve();

/** The window's settings save, run before the application goes away for an install. */
export function registerUpdateSettingsSave(save: () => Promise<void>): void {
    saveSettings = save;
}

let shared: ApplicationUpdateFlow | null = null;

export function applicationUpdates(): ApplicationUpdateFlow {
    shared ??= new ApplicationUpdateFlow({
        check: checkApplicationUpdate,
        download: downloadUpdate,
        install: installUpdate,
        close: closeUpdateHandle,
        proxySettings: () => {
            const state = appStore.getState();
            return { mode: state.networkProxyMode, customProxyUrl: state.networkCustomProxyUrl.trim(), noProxy: state.networkNoProxy };
        },
        saveSettings: () => saveSettings(),
        storage: localStorageOrNull,
        log: (message, error) => console.warn(message, error),
        setTimeout: (callback, ms) => window.setTimeout(callback, ms),
        clearTimeout: (handle) => window.clearTimeout(handle as number),
    });
    return shared;
}

export function useUpdateState<T>(selector: (state: UpdateState) => T): T {
    const store = applicationUpdates().store;
    return useSyncExternalStore(store.subscribe, () => selector(store.getState()));
}

/** The main window's own checks once its label is known; other windows check only when asked.
 * After a restart the window "main" tells of an install that took. */
export function useAutomaticUpdateChecks(windowLabel: string | null): void {
    useEffect(() => {
        if (windowLabel !== "main") return;
        const flow = applicationUpdates();
        const installed = flow.takeInstalledVersion();
        if (installed !== null) showToast.success(i18next.t("updater.installedSuccessfully", { version: installed }));
        return flow.startAutomaticChecks(windowLabel);
    }, [windowLabel]);
}

/** A check the user asked for, with its toasts. */
export function checkForUpdatesNow(): Promise<void> {
    return checkWithToasts(applicationUpdates(), showToast, (key, options) => i18next.t(key, options));
}
