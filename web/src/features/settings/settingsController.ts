// The settings life of one window: loading the application's settings into the stores, saving the
// user's changes, and following the changes other windows make.
//
// Main and worker windows: initialise (adopting settings still held only in browser storage), then
// save every change 250 ms after the last one, and follow the five persistent-* events. The
// overlay window only follows the theme.
import type { WindowRole } from "../../app/windowRole";
import { errorText } from "../../core/errorText";
import { isRecord, type JsonRecord as Json } from "../../core/values";
import type { SettingsCommands } from "./commands";
import type { StoreApi } from "zustand/vanilla";
import { lastPathSegment } from "../../core/paths";
import type { AuxiliaryDockStoreApi } from "../../stores/auxiliaryDockStore";
import type { ShortcutStoreApi } from "../../shortcuts/shortcutStore";
import type { ShowToast } from "../../toast/showToast";
import { normalizeShortcutOverrides } from "../../shortcuts/shortcutKeys";
import { normalizeNoProxy, normalizeSettings, normalizeSettingsFields } from "./normalizeSettings";
import { PersistentSettingsSync, type SettingsObject } from "./persistentSettingsSync";
import { STORE_SETTINGS_FIELDS, type SettingsSlice, type StoreSettings } from "./settingsSlice";
import { DARK_THEME_IDS, THEME_CATEGORIES, THEME_IDS } from "../../theme/themeIds";
import { SETTINGS_FIELDS, type InterfaceSettings } from "./settingsTypes";

export const SETTINGS_SAVE_DELAY_MS = 250;
export const LOAD_ERROR_TOAST_KEY = "persistent-settings-load-error";
export const SAVE_ERROR_TOAST_KEY = "persistent-settings-save-error";

export const SETTINGS_EVENTS = {
    settings: "persistent-settings-updated",
    theme: "persistent-theme-updated",
    networkProxy: "persistent-network-proxy-updated",
    explorerContextMenu: "persistent-explorer-context-menu-updated",
    shortcuts: "persistent-shortcuts-updated",
} as const;

/** Fields a full-record update event does not set: the application writes them by other paths. */
const NOT_FROM_SETTINGS_EVENT = ["lastProjectPath", "explorerContextMenuEnabled", "terminalQuickCommands"];

/** How often the start-up read is repeated while update events keep overtaking it. */
const MAX_INITIAL_READS = 5;

export type ListenFn = <T>(event: string, handler: (payload: T) => void) => Promise<() => void>;

export interface SettingsControllerDeps {
    role: WindowRole;
    /** The window's store (its settings slice). */
    appStore: Pick<StoreApi<SettingsSlice>, "getState" | "subscribe">;
    shortcutStore: ShortcutStoreApi;
    dockStore: AuxiliaryDockStoreApi;
    commands: SettingsCommands;
    listen: ListenFn;
    toast: ShowToast;
    t: (key: string, options?: Record<string, unknown>) => string;
    saveDelayMs?: number;
    logger?: Pick<Console, "warn">;
}

export interface SettingsController {
    /** Starts the window's settings life; later calls return the same promise. */
    start(): Promise<void>;
    /** Stops saving and following (tests, page teardown). */
    stop(): void;
    /** Resolves once pending saves have run (tests). */
    flush(): Promise<void>;
    readonly sync: PersistentSettingsSync;
}

export function createSettingsController(deps: SettingsControllerDeps): SettingsController {
    const { role, appStore, shortcutStore, dockStore, commands, toast, t } = deps;
    const logger = deps.logger ?? console;
    const saveDelayMs = deps.saveDelayMs ?? SETTINGS_SAVE_DELAY_MS;
    const sync = new PersistentSettingsSync(NOT_FROM_SETTINGS_EVENT);
    const sendsDockWidths = role !== "worker";

    let started: Promise<void> | null = null;
    let stopped = false;
    let canSave = false;
    let saveTimer: ReturnType<typeof setTimeout> | null = null;
    let lastSave: Promise<void> = Promise.resolve();
    let saveErrorShown = false;
    let adopting = false;
    const cleanups: Array<() => void> = [];

    /** The window's settings object, built from the stores. */
    function readSettings(): SettingsObject {
        const state = appStore.getState();
        const settings: SettingsObject = {};
        for (const field of STORE_SETTINGS_FIELDS) settings[field] = state[field];
        settings.terminalLineHeight = 1;
        settings.lastProjectPath = state.lastProject?.path ?? null;
        settings.keyboardShortcuts = shortcutStore.getState().overrides;
        if (sendsDockWidths) settings.auxiliaryDockWidths = dockStore.getState().widths;
        return settings;
    }

    function currentSettings(): InterfaceSettings {
        return normalizeSettings(readSettings());
    }

    /** Puts fields into the stores they live in. */
    function applyFields(fields: Partial<InterfaceSettings>, initial = false): void {
        const patch: Partial<Record<keyof StoreSettings, unknown>> = {};
        for (const field of STORE_SETTINGS_FIELDS) {
            if (Object.prototype.hasOwnProperty.call(fields, field)) patch[field] = fields[field];
        }
        if (Object.keys(patch).length > 0) appStore.getState().applySettings(patch as Partial<StoreSettings>);
        if (Object.prototype.hasOwnProperty.call(fields, "lastProjectPath")) {
            const path = fields.lastProjectPath ?? null;
            appStore.getState().setLastProject(path === null ? null : { path, name: lastPathSegment(path) });
        }
        if (fields.keyboardShortcuts !== undefined) shortcutStore.getState().replaceOverrides(fields.keyboardShortcuts);
        if (fields.auxiliaryDockWidths !== undefined && sendsDockWidths) {
            // At start-up the stored widths give way to a resize the user made in the meantime.
            if (!initial || !dockStore.getState().changedByUser) dockStore.getState().restoreWidths(fields.auxiliaryDockWidths);
        }
    }

    function receive(remote: Partial<InterfaceSettings>, revision?: unknown): void {
        const local = readSettings();
        const adopt = sync.receive(remote as SettingsObject, local, revision);
        const changed: SettingsObject = {};
        for (const [field, value] of Object.entries(adopt)) {
            if (JSON.stringify(value) !== JSON.stringify(local[field])) changed[field] = value;
        }
        if (Object.keys(changed).length === 0) return;
        // What comes from elsewhere is stored already: it neither needs a save nor delays one.
        adopting = true;
        try {
            applyFields(changed as Partial<InterfaceSettings>);
        } finally {
            adopting = false;
        }
    }

    // --- saving ---------------------------------------------------------------------------------

    function runSave(): void {
        saveTimer = null;
        if (!canSave || stopped) return;
        lastSave = sync
            .save(readSettings, (settings, changedFields) => commands.savePersistentSettings(settings, changedFields))
            .then(
                () => {
                    if (saveErrorShown) {
                        saveErrorShown = false;
                        toast.destroy(SAVE_ERROR_TOAST_KEY);
                    }
                },
                (error: unknown) => {
                    saveErrorShown = true;
                    toast.error({
                        key: SAVE_ERROR_TOAST_KEY,
                        title: t("settings.persistence.saveFailedTitle"),
                        description: t("settings.persistence.saveFailedDescription", { error: errorText(error) }),
                        duration: 0,
                    });
                },
            );
    }

    function scheduleSave(): void {
        if (!canSave || stopped) return;
        if (saveTimer !== null) clearTimeout(saveTimer);
        saveTimer = setTimeout(runSave, saveDelayMs);
    }

    /** Watches the stores; a change of any settings field schedules a save. */
    function watchForChanges(): void {
        let previous = readSettings();
        const check = () => {
            const next = readSettings();
            const changed = SETTINGS_FIELDS.some((field) => next[field] !== previous[field] && !NOT_FROM_SETTINGS_EVENT.includes(field));
            previous = next;
            if (changed && !adopting) scheduleSave();
        };
        cleanups.push(appStore.subscribe(check), shortcutStore.subscribe(check), dockStore.subscribe(check));
    }

    // --- following ------------------------------------------------------------------------------

    async function listenSafely<T>(event: string, handler: (payload: T) => void): Promise<void> {
        try {
            const unlisten = await deps.listen<T>(event, handler);
            if (stopped) unlisten();
            else cleanups.push(unlisten);
        } catch (error) {
            logger.warn(`Could not listen to ${event}; settings from other windows will not arrive:`, error);
        }
    }

    function themeFields(payload: unknown): Pick<InterfaceSettings, "lightTheme" | "darkTheme" | "themeCategory"> | null {
        if (!isRecord(payload)) return null;
        const { lightTheme, darkTheme, themeCategory } = payload;
        if (!(THEME_IDS as readonly unknown[]).includes(lightTheme)) return null;
        if (!(DARK_THEME_IDS as readonly unknown[]).includes(darkTheme)) return null;
        if (!(THEME_CATEGORIES as readonly unknown[]).includes(themeCategory)) return null;
        return { lightTheme, darkTheme, themeCategory } as Pick<InterfaceSettings, "lightTheme" | "darkTheme" | "themeCategory">;
    }

    function onSettingsUpdated(payload: unknown): void {
        if (!isRecord(payload) || !isRecord(payload.settings)) return;
        const settings: Json = { ...payload.settings };
        for (const field of NOT_FROM_SETTINGS_EVENT) delete settings[field];
        receive(normalizeSettingsFields(settings, currentSettings()), payload.revision);
    }

    function onThemeUpdated(payload: unknown): void {
        const theme = themeFields(payload);
        if (theme !== null) receive(theme, (payload as Json).revision);
    }

    function onNetworkProxyUpdated(payload: unknown): void {
        if (!isRecord(payload)) return;
        const mode = payload.networkProxyMode;
        if (mode !== "disabled" && mode !== "system" && mode !== "custom") return;
        receive(
            {
                networkProxyMode: mode,
                networkCustomProxyUrl: typeof payload.networkCustomProxyUrl === "string" ? payload.networkCustomProxyUrl.trim() : "",
                networkNoProxy: normalizeNoProxy(payload.networkNoProxy),
            },
            payload.revision,
        );
    }

    function onExplorerContextMenuUpdated(payload: unknown): void {
        if (!isRecord(payload) || typeof payload.explorerContextMenuEnabled !== "boolean") return;
        receive({ explorerContextMenuEnabled: payload.explorerContextMenuEnabled }, payload.revision);
    }

    function onShortcutsUpdated(payload: unknown): void {
        if (!isRecord(payload) || typeof payload.voiceShortcut !== "string") return;
        receive(
            {
                keyboardShortcuts: normalizeShortcutOverrides(payload.keyboardShortcuts),
                voiceShortcut: normalizeSettingsFields({ voiceShortcut: payload.voiceShortcut }, currentSettings()).voiceShortcut,
            },
            payload.revision,
        );
    }

    async function followOtherWindows(): Promise<void> {
        let updates = 0;
        await listenSafely<unknown>(SETTINGS_EVENTS.settings, (payload) => {
            updates++;
            onSettingsUpdated(payload);
        });
        await listenSafely<unknown>(SETTINGS_EVENTS.theme, onThemeUpdated);
        await listenSafely<unknown>(SETTINGS_EVENTS.networkProxy, onNetworkProxyUpdated);
        await listenSafely<unknown>(SETTINGS_EVENTS.explorerContextMenu, onExplorerContextMenuUpdated);
        await listenSafely<unknown>(SETTINGS_EVENTS.shortcuts, onShortcutsUpdated);
        // Changes saved between the start-up answer and the subscription arrive by this read.
        for (let attempt = 0; attempt < MAX_INITIAL_READS && !stopped; attempt++) {
            const before = updates;
            let record: unknown;
            try {
                record = await commands.getPersistentSettings();
            } catch (error) {
                logger.warn("Could not read the settings after subscribing to their updates:", error);
                return;
            }
            if (stopped || updates !== before) continue;
            const full = normalizeSettings(record);
            receive(sendsDockWidths ? full : withoutDockWidths(full));
            return;
        }
    }

    function withoutDockWidths(settings: InterfaceSettings): Partial<InterfaceSettings> {
        const { auxiliaryDockWidths: _unused, ...rest } = settings;
        void _unused;
        return rest;
    }

    // --- start-up -------------------------------------------------------------------------------

    async function startMainOrWorker(): Promise<void> {
        let record: unknown;
        try {
            record = await commands.initializePersistentSettings(readSettings());
        } catch (error) {
            // Nothing is saved during this run: the stores may hold anything but the stored settings.
            toast.error({
                key: LOAD_ERROR_TOAST_KEY,
                title: t("settings.persistence.loadFailedTitle"),
                description: t("settings.persistence.loadFailedDescription", { error: errorText(error) }),
                duration: 0,
            });
            return;
        }
        if (stopped) return;
        const settings = normalizeSettings(record);
        applyFields(settings, true);
        sync.initialize({ ...settings });
        if (!settings.explorerContextMenuEnabled) {
            commands.setExplorerContextMenuEnabled(false).catch((error: unknown) => {
                logger.warn("Could not remove the file-manager entries:", error);
            });
        }
        appStore.getState().setPersistentSettingsReady();
        canSave = true;
        watchForChanges();
        // Edits made while the settings were loading (a resized dock, say) go out now.
        scheduleSave();
        await followOtherWindows();
    }

    async function startOverlay(): Promise<void> {
        let themeArrived = false;
        await listenSafely<unknown>(SETTINGS_EVENTS.theme, (payload) => {
            const theme = themeFields(payload);
            if (theme === null) return;
            themeArrived = true;
            appStore.getState().applySettings(theme);
        });
        try {
            const record = await commands.getPersistentSettings();
            if (themeArrived || stopped) return;
            const { lightTheme, darkTheme, themeCategory } = normalizeSettings(record);
            appStore.getState().applySettings({ lightTheme, darkTheme, themeCategory });
        } catch (error) {
            logger.warn("Could not read the theme setting:", error);
        }
    }

    return {
        sync,
        start() {
            started ??= role === "overlay" ? startOverlay() : startMainOrWorker();
            return started;
        },
        stop() {
            stopped = true;
            canSave = false;
            if (saveTimer !== null) clearTimeout(saveTimer);
            saveTimer = null;
            for (const cleanup of cleanups.splice(0)) cleanup();
        },
        async flush() {
            if (saveTimer !== null) {
                clearTimeout(saveTimer);
                runSave();
            }
            await lastSave;
        },
    };
}
