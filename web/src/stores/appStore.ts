// `AppStore`: the window's copy of every persistent setting, the open project and the workspace
// state of all projects, sidebar and pixel-pet preferences. The workspace parts are filled in by
// the main window; this module owns the store's shape, its browser-storage form and the rules by
// which a window loads it.
import { createStore, type StoreApi } from "zustand/vanilla";
import { persist } from "zustand/middleware";
import { normalizeSettingsFields, defaultSettings } from "../settings/normalizeSettings";
import { SETTINGS_FIELDS, type InterfaceSettings, type SettingsField } from "../settings/settingsTypes";
import { localStorageOrNull, type StorageLike } from "./browserStorage";
import { createAppStoreStorage, WRITER_PROJECT_FIELD } from "./appStoreStorage";
import { STORAGE_KEYS } from "./storageKeys";

export const APP_STORE_VERSION = 5;
export const MAX_RECENT_PROJECTS = 10;
export const SIDEBAR_WIDTH_DEFAULT = 260;
export const SIDEBAR_WIDTH_MIN = 200;
export const SIDEBAR_WIDTH_MAX = 480;
export const STALE_SESSION_DAY_CHOICES = [0, 1, 3, 7, 14, 30] as const;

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

export interface RecentProject {
    path: string;
    name: string;
    lastOpenedAt: number;
}

/** One terminal session of a project. The main window and the session pipeline own its fields;
 * the store relies only on these. */
export interface WorkspaceSession {
    id: string;
    name?: string;
    projectPath?: string;
    createdAt?: number;
    lastEventAt?: number;
    status?: string;
    isActive?: boolean;
    archived?: boolean;
    [field: string]: unknown;
}

export interface WorkspaceTab {
    id: string;
    kind: string;
    [field: string]: unknown;
}

export interface WorkspacePane {
    id: string;
    tabIds: string[];
    activeTabId: string | null;
    history: string[];
    [field: string]: unknown;
}

export interface ProjectWorkspace {
    tabsById: Record<string, WorkspaceTab>;
    panesById: Record<string, WorkspacePane>;
    layout: unknown;
    activePaneId: string;
    focusedTabId: string | null;
    [field: string]: unknown;
}

export interface WorkspaceWindowState {
    currentProjectPath: string | null;
    windowMode: "launcher" | "project";
    windowLabel: string;
    tabs: unknown[];
    panes: unknown[];
    sidebarSection: string;
    unreadCount: number;
}

export interface AppStoreData extends StoreSettings, WorkspaceWindowState {
    lastProject: LastProject | null;
    recentProjects: RecentProject[];
    sessionEvents: unknown;
    projectSessions: Record<string, WorkspaceSession[]>;
    projectArchivedSessions: Record<string, WorkspaceSession[]>;
    projectWorkspaces: Record<string, ProjectWorkspace>;
    projectAttentionItems: Record<string, unknown[]>;
    sidebarCollapsed: boolean;
    sidebarWidth: number;
    sidebarPinnedCollapsed: boolean;
    sidebarSessionsCollapsed: boolean;
    sidebarStaleSessionsCollapsed: boolean;
    staleSessionDays: number;
    sidebarGitChangesCollapsed: boolean;
    sidebarGitGraphCollapsed: boolean;
    pixelPetVisible: boolean;
    pixelPetConfig: unknown;
    pixelPetFilePath: string | null;
    /** False until the window's settings came from the application (once per page life). */
    persistentSettingsReady: boolean;
}

export interface AppStoreActions {
    applySettings(patch: Partial<StoreSettings>): void;
    setLastProject(project: LastProject | null): void;
    setCurrentProject(path: string | null): void;
    setPersistentSettingsReady(): void;
}

export type AppState = AppStoreData & AppStoreActions;
export type AppStoreApi = StoreApi<AppState>;

/** The fields written to browser storage (besides the writer's project, which is not stored). API
 * keys are never among them. */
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
] as const satisfies readonly (keyof AppStoreData)[];

export function lastPathSegment(path: string): string {
    const parts = path.split("/").filter((part) => part !== "");
    return parts[parts.length - 1] ?? path;
}

function pickStoreSettings(settings: InterfaceSettings): StoreSettings {
    const result = {} as Record<StoreSettingsField, unknown>;
    for (const field of STORE_SETTINGS_FIELDS) result[field] = settings[field];
    return result as StoreSettings;
}

export function windowDefaults(): WorkspaceWindowState {
    return {
        currentProjectPath: null,
        windowMode: "launcher",
        windowLabel: "main",
        tabs: [],
        panes: [],
        sidebarSection: "sessions",
        unreadCount: 0,
    };
}

export function initialAppData(): AppStoreData {
    return {
        ...pickStoreSettings(defaultSettings()),
        ...windowDefaults(),
        lastProject: null,
        recentProjects: [],
        sessionEvents: [],
        projectSessions: {},
        projectArchivedSessions: {},
        projectWorkspaces: {},
        projectAttentionItems: {},
        sidebarCollapsed: false,
        sidebarWidth: SIDEBAR_WIDTH_DEFAULT,
        sidebarPinnedCollapsed: false,
        sidebarSessionsCollapsed: false,
        sidebarStaleSessionsCollapsed: true,
        staleSessionDays: 7,
        sidebarGitChangesCollapsed: false,
        sidebarGitGraphCollapsed: false,
        pixelPetVisible: false,
        pixelPetConfig: null,
        pixelPetFilePath: null,
        persistentSettingsReady: false,
    };
}

type Json = Record<string, unknown>;

function isRecord(value: unknown): value is Json {
    return value !== null && typeof value === "object" && !Array.isArray(value);
}

function sessionTime(session: Json): number {
    for (const field of ["lastEventAt", "lastActivityAt", "createdAt"]) {
        const value = session[field];
        if (typeof value === "number" && Number.isFinite(value)) return value;
    }
    return 0;
}

/** Recent projects rebuilt from the projects' sessions: the newest ten by their latest event or
 * creation time. */
export function rebuildRecentProjects(projectSessions: unknown): RecentProject[] {
    if (!isRecord(projectSessions)) return [];
    const projects: RecentProject[] = [];
    for (const [path, sessions] of Object.entries(projectSessions)) {
        if (!Array.isArray(sessions) || sessions.length === 0) continue;
        const latest = Math.max(...sessions.filter(isRecord).map(sessionTime), 0);
        projects.push({ path, name: lastPathSegment(path), lastOpenedAt: latest });
    }
    projects.sort((a, b) => b.lastOpenedAt - a.lastOpenedAt);
    return projects.slice(0, MAX_RECENT_PROJECTS);
}

/** Moves a store of any other version onto the current form. */
export function migrateAppState(persisted: unknown, version: number): Json {
    const state: Json = isRecord(persisted) ? { ...persisted } : {};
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

function sessionList(value: unknown, projectPath: string, archived: boolean, now: number): WorkspaceSession[] {
    if (!Array.isArray(value)) return [];
    const sessions: WorkspaceSession[] = [];
    for (const entry of value) {
        if (!isRecord(entry) || typeof entry.id !== "string" || entry.id === "") continue;
        const session: WorkspaceSession = { ...entry, id: entry.id, isActive: false, status: "stopped" };
        if (archived) {
            session.archived = true;
            if (typeof session.name !== "string" || session.name.trim() === "") session.name = session.id;
            if (typeof session.projectPath !== "string" || session.projectPath === "") session.projectPath = projectPath;
            if (typeof session.createdAt !== "number" || !Number.isFinite(session.createdAt)) session.createdAt = now;
        }
        sessions.push(session);
    }
    return sessions;
}

function sessionMap(value: unknown, archived: boolean, now: number): Record<string, WorkspaceSession[]> {
    const result: Record<string, WorkspaceSession[]> = {};
    if (!isRecord(value)) return result;
    for (const [path, sessions] of Object.entries(value)) result[path] = sessionList(sessions, path, archived, now);
    return result;
}

function objectMap<T>(value: unknown, accept: (entry: unknown) => entry is T): Record<string, T> {
    const result: Record<string, T> = {};
    if (!isRecord(value)) return result;
    for (const [key, entry] of Object.entries(value)) if (accept(entry)) result[key] = entry;
    return result;
}

function recentProjects(value: unknown): RecentProject[] {
    if (!Array.isArray(value)) return [];
    return value
        .filter((entry): entry is Json => isRecord(entry) && typeof entry.path === "string" && entry.path !== "")
        .map((entry) => ({
            path: entry.path as string,
            name: typeof entry.name === "string" && entry.name !== "" ? entry.name : lastPathSegment(entry.path as string),
            lastOpenedAt: typeof entry.lastOpenedAt === "number" ? entry.lastOpenedAt : 0,
        }))
        .slice(0, MAX_RECENT_PROJECTS);
}

function bool(value: unknown, fallback: boolean): boolean {
    return typeof value === "boolean" ? value : fallback;
}

/** The state a window starts from, given what browser storage held (already migrated). Whatever
 * the version, the window's own fields start afresh and every session is stopped. */
export function rehydrateAppState(persisted: unknown, current: AppStoreData, now: number): AppStoreData {
    const stored: Json = isRecord(persisted) ? persisted : {};
    const defaults = initialAppData();
    const settingsPatch: Json = {};
    for (const field of STORE_SETTINGS_FIELDS) {
        if (Object.prototype.hasOwnProperty.call(stored, field)) settingsPatch[field] = stored[field];
    }
    const settings = normalizeSettingsFields(settingsPatch, defaultSettings());
    const lastProject =
        isRecord(stored.lastProject) && typeof stored.lastProject.path === "string" && stored.lastProject.path.trim() !== ""
            ? { path: stored.lastProject.path.trim(), name: lastPathSegment(stored.lastProject.path.trim()) }
            : null;
    const width = typeof stored.sidebarWidth === "number" && Number.isFinite(stored.sidebarWidth) ? stored.sidebarWidth : defaults.sidebarWidth;
    return {
        ...current,
        ...settings,
        ...windowDefaults(),
        lastProject,
        recentProjects: recentProjects(stored.recentProjects),
        sessionEvents: stored.sessionEvents ?? defaults.sessionEvents,
        projectSessions: sessionMap(stored.projectSessions, false, now),
        projectArchivedSessions: sessionMap(stored.projectArchivedSessions, true, now),
        projectWorkspaces: objectMap(stored.projectWorkspaces, (entry): entry is ProjectWorkspace => isRecord(entry)),
        projectAttentionItems: objectMap(stored.projectAttentionItems, (entry): entry is unknown[] => Array.isArray(entry)),
        sidebarCollapsed: bool(stored.sidebarCollapsed, defaults.sidebarCollapsed),
        sidebarWidth: Math.min(SIDEBAR_WIDTH_MAX, Math.max(SIDEBAR_WIDTH_MIN, width)),
        sidebarPinnedCollapsed: bool(stored.sidebarPinnedCollapsed, defaults.sidebarPinnedCollapsed),
        sidebarSessionsCollapsed: bool(stored.sidebarSessionsCollapsed, defaults.sidebarSessionsCollapsed),
        sidebarStaleSessionsCollapsed: bool(stored.sidebarStaleSessionsCollapsed, defaults.sidebarStaleSessionsCollapsed),
        staleSessionDays: (STALE_SESSION_DAY_CHOICES as readonly unknown[]).includes(stored.staleSessionDays)
            ? (stored.staleSessionDays as number)
            : defaults.staleSessionDays,
        sidebarGitChangesCollapsed: bool(stored.sidebarGitChangesCollapsed, defaults.sidebarGitChangesCollapsed),
        sidebarGitGraphCollapsed: bool(stored.sidebarGitGraphCollapsed, defaults.sidebarGitGraphCollapsed),
        pixelPetVisible: bool(stored.pixelPetVisible, defaults.pixelPetVisible),
        pixelPetConfig: stored.pixelPetConfig ?? defaults.pixelPetConfig,
        pixelPetFilePath: typeof stored.pixelPetFilePath === "string" ? stored.pixelPetFilePath : null,
        persistentSettingsReady: false,
    };
}

/** Keeps only the session tabs of a workspace, with the panes pointing at them. */
export function sessionTabsOnly(workspace: ProjectWorkspace): ProjectWorkspace {
    if (!isRecord(workspace.tabsById) || !isRecord(workspace.panesById)) return workspace;
    const tabsById: Record<string, WorkspaceTab> = {};
    for (const [id, tab] of Object.entries(workspace.tabsById)) if (isRecord(tab) && tab.kind === "session") tabsById[id] = tab;
    const panesById: Record<string, WorkspacePane> = {};
    for (const [id, pane] of Object.entries(workspace.panesById)) {
        if (!isRecord(pane)) continue;
        const keep = (tabId: unknown) => typeof tabId === "string" && tabId in tabsById;
        const tabIds = Array.isArray(pane.tabIds) ? pane.tabIds.filter(keep) : [];
        const history = Array.isArray(pane.history) ? pane.history.filter(keep) : [];
        panesById[id] = { ...pane, tabIds, history, activeTabId: keep(pane.activeTabId) ? pane.activeTabId : (tabIds[0] ?? null) };
    }
    const focusedTabId = workspace.focusedTabId !== null && workspace.focusedTabId in tabsById ? workspace.focusedTabId : null;
    return { ...workspace, tabsById, panesById, focusedTabId };
}

export function persistedAppState(state: AppStoreData): Json {
    const written: Json = { [WRITER_PROJECT_FIELD]: state.currentProjectPath };
    for (const field of PERSISTED_FIELDS) written[field] = state[field];
    written.projectWorkspaces = Object.fromEntries(
        Object.entries(state.projectWorkspaces).map(([path, workspace]) => [path, sessionTabsOnly(workspace)]),
    );
    return written;
}

export interface StartupThemeRecord {
    lightTheme: InterfaceSettings["lightTheme"];
    darkTheme: InterfaceSettings["darkTheme"];
    themeCategory: InterfaceSettings["themeCategory"];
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
            (set) => ({
                ...initialAppData(),
                applySettings(patch) {
                    set(patch);
                },
                setLastProject(project) {
                    set({ lastProject: project });
                },
                setCurrentProject(path) {
                    set({ currentProjectPath: path, windowMode: path === null ? "launcher" : "project" });
                },
                setPersistentSettingsReady() {
                    set({ persistentSettingsReady: true });
                },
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
