// `AppStore`: the window's store, made of the slices the features own (settings, the window and
// its project, sessions, workspaces, recent projects, workspace recovery, sidebar and pixel-pet
// preferences). This module puts the slices together and owns the store's browser-storage form:
// which fields are written, the version, the migration of older forms and the rules by which a
// window loads it.
import { createStore, type StoreApi } from "zustand/vanilla";
import { persist } from "zustand/middleware";
import { isRecord, type JsonRecord } from "../core/values";
import { createPixelPetSlice, rehydratePixelPet, type PixelPetSlice } from "../features/pixel-pet/pixelPetSlice";
import { createWindowSlice, windowStateDefaults, type WindowSlice } from "../features/project-windows/windowSlice";
import { createRecentProjectsSlice, rebuildRecentProjects, rehydrateRecentProjects, type RecentProjectsSlice } from "../features/recent-projects/recentProjectsSlice";
import { createRecoverySlice, rehydrateRecovery, type RecoverySlice } from "../features/recovery/recoverySlice";
import { createSessionsSlice, rehydrateSessions, sessionsForStorage, type SessionsSlice } from "../features/sessions/sessionsSlice";
import { createSettingsSlice, rehydrateSettings, type SettingsSlice } from "../features/settings/settingsSlice";
import { createSidebarSlice, rehydrateSidebar, type SidebarSlice } from "../features/sidebar/sidebarSlice";
import { localStorageOrNull, type StorageLike } from "../storage/browserStorage";
import { STORAGE_KEYS } from "../storage/storageKeys";
import type { ThemeChoice } from "../theme/themeIds";
import { LAUNCHER_WORKSPACE_KEY, sessionTabsOnly } from "../workspace/workspace";
import { createWorkspaceSlice, rehydrateWorkspaces, type WorkspaceSlice } from "../workspace/workspaceSlice";
import { createAppStoreStorage, WRITER_PROJECT_FIELD } from "./appStoreStorage";

export const APP_STORE_VERSION = 5;

export type AppState = SettingsSlice &
    WindowSlice &
    RecoverySlice &
    SessionsSlice &
    WorkspaceSlice &
    RecentProjectsSlice &
    SidebarSlice &
    PixelPetSlice;
export type AppStoreApi = StoreApi<AppState>;

/** The fields written to browser storage (besides the writer's project, which is not stored), in
 * the order they are written. API keys are never among them. */
export const PERSISTED_FIELDS = [
    "lastProject",
    "recentProjects",
    "sessionEvents",
    "projectSessions",
    "projectArchivedSessions",
    "projectWorkspaces",
    "projectAttentionItems",
    "sidebarCollapsed",
    "sidebarWidth",
    "defaultTerminalShell",
    "sidebarPinnedCollapsed",
    "sidebarSessionsCollapsed",
    "sidebarStaleSessionsCollapsed",
    "staleSessionDays",
    "sidebarGitChangesCollapsed",
    "sidebarGitGraphCollapsed",
    "pixelPetVisible",
    "pixelPetConfig",
    "pixelPetFilePath",
    "voicePolishEnabled",
    "asrLanguage",
    "voicePolishProvider",
    "voicePolishModel",
    "voicePolishAuthMode",
    "voicePolishRegion",
    "voicePolishStyle",
    "voicePolishInstructions",
] as const satisfies readonly (keyof AppState)[];

/** Moves a store of any other version onto the current form. */
export function migrateAppState(persisted: unknown, version: number): JsonRecord {
    const state: JsonRecord = isRecord(persisted) ? { ...persisted } : {};
    if (version === APP_STORE_VERSION) return state;
    if (!Array.isArray(state.recentProjects)) state.recentProjects = rebuildRecentProjects(state.projectSessions);
    delete state.voicePolishCustomPrompt;
    for (const field of ["voiceTriggerVisible", "startupRestoreLastProject", "explorerContextMenuEnabled"]) {
        if (typeof state[field] !== "boolean") state[field] = true;
    }
    // asrAuthMode, asrModel, asrRegion, voicePolishStyle, voiceInputTarget, terminalRenderer and
    // terminalScrollback are normalised with every other setting when the store is loaded.
    return state;
}

/** The state a window starts from, given what browser storage held (already migrated): each slice
 * reads its own fields. Whatever the version, the window's own fields start afresh and every
 * session is stopped. */
export function rehydrateAppState(persisted: unknown, current: AppState, now: number): AppState {
    const stored: JsonRecord = isRecord(persisted) ? persisted : {};
    return {
        ...current,
        ...rehydrateSettings(stored),
        ...windowStateDefaults(),
        ...rehydrateRecovery(),
        ...rehydrateSessions(stored, now),
        ...rehydrateWorkspaces(stored),
        ...rehydrateRecentProjects(stored),
        ...rehydrateSidebar(stored),
        ...rehydratePixelPet(stored),
    };
}

export function persistedAppState(state: AppState): JsonRecord {
    const written: JsonRecord = { [WRITER_PROJECT_FIELD]: state.currentProjectPath };
    for (const field of PERSISTED_FIELDS) written[field] = state[field];
    Object.assign(written, sessionsForStorage(state, Date.now()));
    written.projectWorkspaces = Object.fromEntries(
        Object.entries(state.projectWorkspaces)
            .filter(([path]) => path !== LAUNCHER_WORKSPACE_KEY)
            .map(([path, workspace]) => [path, sessionTabsOnly(workspace)]),
    );
    return written;
}

/** The theme the root script painted the first frame in. */
export interface StartupThemeRecord extends ThemeChoice {
    systemPrefersDark?: boolean;
}

export interface AppStoreOptions {
    getStorage?: () => StorageLike | null;
    now?: () => number;
    /** The record the root script published, so that the store agrees with the first paint. */
    startupTheme?: StartupThemeRecord | null;
}

export function createAppStore(options: AppStoreOptions = {}): AppStoreApi {
    const getStorage = options.getStorage ?? localStorageOrNull;
    const now = options.now ?? (() => Date.now());
    const store = createStore<AppState>()(
        persist(
            (set, get) => ({
                ...createSettingsSlice(set, get),
                ...createWindowSlice(set, get),
                ...createRecoverySlice(set, get),
                ...createSessionsSlice(set, get),
                ...createWorkspaceSlice(set, get),
                ...createRecentProjectsSlice(set, get),
                ...createSidebarSlice(set, get),
                ...createPixelPetSlice(set, get),
            }),
            {
                name: STORAGE_KEYS.appStore,
                version: APP_STORE_VERSION,
                storage: createAppStoreStorage<AppState>(getStorage),
                partialize: (state) => persistedAppState(state) as unknown as AppState,
                migrate: (persisted, version) => migrateAppState(persisted, version) as unknown as AppState,
                merge: (persisted, current) => ({ ...current, ...rehydrateAppState(persisted, current, now()) }),
            },
        ),
    );
    const theme = options.startupTheme;
    if (theme) {
        store.getState().applySettings({
            lightTheme: theme.lightTheme,
            darkTheme: theme.darkTheme,
            themeCategory: theme.themeCategory,
        });
    }
    return store;
}
