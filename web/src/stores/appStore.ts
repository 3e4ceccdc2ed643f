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
import { emptyWorkspace, LAUNCHER_WORKSPACE_KEY, normalizeWorkspace, type FileDocument, type Workspace } from "../main-window/workspace";
import { parseStoredWorkspace } from "../main-window/workspaceShape";

export const APP_STORE_VERSION = 5;
export const MAX_RECENT_PROJECTS = 10;
export const SIDEBAR_WIDTH_DEFAULT = 248;
export const SIDEBAR_WIDTH_MIN = 220;
export const SIDEBAR_WIDTH_MAX = 600;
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

import type { SessionStoreAccess, WorkspaceSession } from "../sessions/sessionTypes";

export type { WorkspaceSession } from "../sessions/sessionTypes";

export type { FileDocument, Workspace as ProjectWorkspace } from "../main-window/workspace";

export interface WindowProject {
    path: string;
    name: string;
}

export type RecoveryPhase = "idle" | "loading" | "ready" | "error";

export interface WorkspaceWindowState {
    currentProjectPath: string | null;
    windowMode: "launcher" | "project";
    windowLabel: string;
    /** The window's context came from the application at least once. */
    windowContextReady: boolean;
    /** The project the application says this window shows. */
    windowProject: WindowProject | null;
    currentProject: WindowProject | null;
    tabs: unknown[];
    panes: unknown[];
    sidebarSection: string;
    unreadCount: number;
    /** The documents of the open file tabs, by path (never written to storage). */
    openDocuments: Record<string, FileDocument>;
    /** The diff tabs' sources, by tab id (never written to storage). */
    diffDocuments: Record<string, DiffDocument>;
    workspaceRecoveryPhase: RecoveryPhase;
}

export interface DiffDocument {
    path: string;
    name: string;
    staged: boolean;
    oldPath?: string;
    revision?: string;
}

export interface AppStoreData extends StoreSettings, WorkspaceWindowState {
    lastProject: LastProject | null;
    recentProjects: RecentProject[];
    sessionEvents: unknown;
    projectSessions: Record<string, WorkspaceSession[]>;
    projectArchivedSessions: Record<string, WorkspaceSession[]>;
    projectWorkspaces: Record<string, Workspace>;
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

export interface WindowContextPatch {
    windowLabel?: string;
    windowMode?: "launcher" | "project";
    windowProject?: WindowProject | null;
    windowContextReady?: boolean;
}

export interface AppStoreActions {
    applySettings(patch: Partial<StoreSettings>): void;
    setLastProject(project: LastProject | null): void;
    /** Sets the window's current project (null: launcher mode); the name defaults to the path's
     * last segment. */
    setCurrentProject(path: string | null, name?: string): void;
    setPersistentSettingsReady(): void;
    setWindowContextState(patch: WindowContextPatch): void;
    setRecoveryPhase(phase: RecoveryPhase): void;
    // Sessions, per project.
    setProjectSessions(projectPath: string, sessions: WorkspaceSession[]): void;
    addSession(session: WorkspaceSession): void;
    updateSession(id: string, patch: Partial<WorkspaceSession>): void;
    removeSession(id: string): void;
    // Workspaces, per project (and "__launcher__").
    setWorkspace(key: string, workspace: Workspace): void;
    updateWorkspace(key: string, change: (workspace: Workspace) => Workspace): void;
    setOpenDocuments(documents: Record<string, FileDocument>): void;
    setDiffDocuments(documents: Record<string, DiffDocument>): void;
    // Recent projects.
    setRecentProjects(projects: RecentProject[]): void;
    setUnreadCount(count: number): void;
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
        windowContextReady: false,
        windowProject: null,
        currentProject: null,
        tabs: [],
        panes: [],
        sidebarSection: "sessions",
        unreadCount: 0,
        openDocuments: {},
        diffDocuments: {},
        workspaceRecoveryPhase: "idle",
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
        // Read defensively: whatever the stored record lacks stays missing until the session pipeline
        // touches it.
        const session = { ...entry, id: entry.id, isActive: false, status: "stopped" } as unknown as WorkspaceSession;
        if (archived) {
            session.archived = true;
            if (typeof session.name !== "string" || session.name.trim() === "") session.name = session.id;
            if (typeof session.path !== "string" || session.path === "") session.path = projectPath;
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

function workspaceMap(value: unknown): Record<string, Workspace> {
    const result: Record<string, Workspace> = {};
    if (!isRecord(value)) return result;
    for (const [key, entry] of Object.entries(value)) {
        const workspace = parseStoredWorkspace(entry);
        if (workspace !== null) result[key] = workspace;
    }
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
        projectWorkspaces: workspaceMap(stored.projectWorkspaces),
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
export function sessionTabsOnly(workspace: Workspace): Workspace {
    const closing = Object.values(workspace.tabsById).filter((tab) => tab.kind !== "session").map((tab) => tab.id);
    if (closing.length === 0) return workspace;
    const tabsById = Object.fromEntries(Object.entries(workspace.tabsById).filter(([, tab]) => tab.kind === "session"));
    const keep = (id: string | null) => id !== null && id in tabsById;
    const panesById = Object.fromEntries(
        Object.entries(workspace.panesById).map(([id, pane]) => {
            const tabIds = pane.tabIds.filter(keep);
            const history = pane.history.filter(keep);
            return [id, { ...pane, tabIds, history, activeTabId: keep(pane.activeTabId) ? pane.activeTabId : (history.at(-1) ?? tabIds.at(-1) ?? null) }];
        }),
    );
    const normalized = normalizeWorkspace({ ...workspace, tabsById, panesById, focusedTabId: keep(workspace.focusedTabId) ? workspace.focusedTabId : null });
    return { ...normalized, focusedTabId: keep(workspace.focusedTabId) ? workspace.focusedTabId : null };
}

export function persistedAppState(state: AppStoreData): Json {
    const written: Json = { [WRITER_PROJECT_FIELD]: state.currentProjectPath };
    for (const field of PERSISTED_FIELDS) written[field] = state[field];
    written.projectWorkspaces = Object.fromEntries(
        Object.entries(state.projectWorkspaces)
            .filter(([path]) => path !== LAUNCHER_WORKSPACE_KEY)
            .map(([path, workspace]) => [path, sessionTabsOnly(workspace)]),
    );
    return written;
}

/** The key of the workspace the window shows: its project's path, or "__launcher__". */
export function workspaceKeyOf(state: Pick<AppStoreData, "currentProjectPath">): string {
    return state.currentProjectPath ?? LAUNCHER_WORKSPACE_KEY;
}

// One shared value, so that selectors of a missing workspace give the same object every time.
const NO_WORKSPACE: Workspace = emptyWorkspace();
const NO_SESSIONS: WorkspaceSession[] = [];

export function currentWorkspace(state: Pick<AppStoreData, "currentProjectPath" | "projectWorkspaces">): Workspace {
    return state.projectWorkspaces[workspaceKeyOf(state)] ?? NO_WORKSPACE;
}

/** The sessions of the window's current project. */
export function currentSessions(state: Pick<AppStoreData, "currentProjectPath" | "projectSessions">): WorkspaceSession[] {
    return state.currentProjectPath === null ? NO_SESSIONS : (state.projectSessions[state.currentProjectPath] ?? NO_SESSIONS);
}

/** The store seen as the session store that the launcher, the relaunch and the restore queue work
 * with: sessions of every project, found by id. */
export function sessionStoreAccess(store: AppStoreApi): SessionStoreAccess {
    return {
        get(id) {
            for (const list of Object.values(store.getState().projectSessions)) {
                const found = list.find((entry) => entry.id === id);
                if (found !== undefined) return found;
            }
            return undefined;
        },
        list(projectPath) {
            return store.getState().projectSessions[projectPath] ?? [];
        },
        add(session) {
            store.getState().addSession(session);
        },
        update(id, patch) {
            store.getState().updateSession(id, patch);
        },
        remove(id) {
            store.getState().removeSession(id);
        },
    };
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
                setCurrentProject(path, name) {
                    if (path === null) {
                        set({ currentProjectPath: null, currentProject: null });
                        return;
                    }
                    set({ currentProjectPath: path, currentProject: { path, name: name ?? lastPathSegment(path) }, windowMode: "project" });
                },
                setPersistentSettingsReady() {
                    set({ persistentSettingsReady: true });
                },
                setWindowContextState(patch) {
                    set(patch);
                },
                setRecoveryPhase(phase) {
                    set({ workspaceRecoveryPhase: phase });
                },
                setProjectSessions(projectPath, sessions) {
                    set((state) => ({ projectSessions: { ...state.projectSessions, [projectPath]: sessions } }));
                },
                addSession(session) {
                    const projectPath = session.path;
                    if (typeof projectPath !== "string" || projectPath === "") return;
                    set((state) => {
                        const list = (state.projectSessions[projectPath] ?? []).filter((entry) => entry.id !== session.id);
                        return { projectSessions: { ...state.projectSessions, [projectPath]: [...list, session] } };
                    });
                },
                updateSession(id, patch) {
                    set((state) => {
                        for (const [projectPath, list] of Object.entries(state.projectSessions)) {
                            const index = list.findIndex((entry) => entry.id === id);
                            if (index < 0) continue;
                            const next = [...list];
                            next[index] = { ...list[index]!, ...patch, id };
                            return { projectSessions: { ...state.projectSessions, [projectPath]: next } };
                        }
                        return {};
                    });
                },
                removeSession(id) {
                    set((state) => {
                        for (const [projectPath, list] of Object.entries(state.projectSessions)) {
                            if (!list.some((entry) => entry.id === id)) continue;
                            return { projectSessions: { ...state.projectSessions, [projectPath]: list.filter((entry) => entry.id !== id) } };
                        }
                        return {};
                    });
                },
                setWorkspace(key, workspace) {
                    set((state) => ({ projectWorkspaces: { ...state.projectWorkspaces, [key]: normalizeWorkspace(workspace) } }));
                },
                updateWorkspace(key, change) {
                    set((state) => {
                        const before = state.projectWorkspaces[key] ?? emptyWorkspace();
                        const after = change(before);
                        if (after === before) return {};
                        return { projectWorkspaces: { ...state.projectWorkspaces, [key]: normalizeWorkspace(after) } };
                    });
                },
                setOpenDocuments(documents) {
                    set({ openDocuments: documents });
                },
                setDiffDocuments(documents) {
                    set({ diffDocuments: documents });
                },
                setRecentProjects(projects) {
                    set({ recentProjects: projects.slice(0, MAX_RECENT_PROJECTS) });
                },
                setUnreadCount(count) {
                    set({ unreadCount: count });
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
