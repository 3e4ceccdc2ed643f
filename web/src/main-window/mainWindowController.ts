// The main window's controller: it owns the window's flows (context application, workspace
// recovery, recent projects, task monitor, project opening, close and exit) and the workspace
// operations on the store; the frame component draws what it holds and calls its methods.
import { createStore, type StoreApi } from "zustand/vanilla";
import { permissionDefaultsFrom, SIDE_QUESTION_PERMISSIONS } from "../agents/agentPermissions";
import { emit, listen } from "../bridge";
import { isFolderPickerUnavailable, pickFolder } from "../bridge/commands";
import { errorText } from "../core/errorText";
import { OwnedListeners } from "../core/ownedListeners";
import { lastPathSegment } from "../core/paths";
import {
    DEFAULT_BACKGROUND_SETTINGS,
    parseBackgroundSettings,
    storeBackgroundSettings,
    storedBackgroundSettings,
    type BackgroundSettings,
} from "../features/background/backgroundSettings";
import {
    BACKGROUND_SETTINGS_CHANGED,
    CloseExitController,
    WORKSPACE_CLOSE_REQUESTED,
    WORKSPACE_EXIT_CANCELLED,
    WORKSPACE_EXIT_PREPARE,
    type CloseExitState,
} from "../features/background/closeExit";
import { applicationUpdates } from "../features/application-update/windowUpdates";
import {
    acknowledgeWorkspaceExit,
    completeWorkspaceClose,
    exitBackgroundApplication,
    getBackgroundSettings,
    setBackgroundSettings,
} from "../features/background/commands";
import { openInExplorer } from "../features/file-manager-menu/commands";
import { getWindowProjectContext, listOpenProjectWindows, openProjectWindow } from "../features/project-windows/commands";
import { WindowContextApplier } from "../features/project-windows/contextApplication";
import { ProjectOpener, scheduleStartupRestore, type OpenChoice } from "../features/project-windows/projectOpening";
import { parseWindowContext, WINDOW_CONTEXT_UPDATED, type OpenDisposition, type WindowChoice, type WindowProjectContext } from "../features/project-windows/windowContext";
import { getExistingProjectPaths } from "../features/recent-projects/commands";
import { RecentProjectsSync } from "../features/recent-projects/recentProjects";
import { getWorkspaceRestoreEnabled, readWorkspaceRecovery, saveWorkspaceRecovery } from "../features/recovery/commands";
import { buildRecoveryPayload, type WorkspaceRecoveryPayload } from "../features/recovery/recoveryPayload";
import { RecoverySaver } from "../features/recovery/recoverySaver";
import { RestoreSwitch, WORKSPACE_RESTORE_SETTINGS_CHANGED } from "../features/recovery/restoreSwitch";
import { SoundPlayer } from "../features/notifications/sounds";
import { RestoreQueue } from "../features/sessions/restoreQueue";
import { SessionEventsController, type FocusTarget } from "../features/sessions/sessionEventsController";
import { createAgentSession, createShellSession, relaunchSession, type SessionLauncherDeps } from "../features/sessions/sessionLauncher";
import type { NewSessionCreateRequest } from "../features/new-session/NewSessionDialog";
import { currentSessions, sessionStoreAccess } from "../features/sessions/sessionsSlice";
import type { WorkspaceSession } from "../features/sessions/sessionTypes";
import { generateSessionTitle, readCodexSessionTitles } from "../features/sessions/titles/commands";
import { firstPromptPatch } from "../features/sessions/titles/sessionTitles";
import { TitleScheduler } from "../features/sessions/titles/titleScheduler";
import { SessionActions } from "../features/sidebar/sessionActions";
import { AuxiliaryDockController } from "../features/auxiliary-dock/dockController";
import { confirmCloseProcesses } from "../features/auxiliary-dock/dockDialogs";
import { newSessionDialogState, openNewSessionDialog } from "../features/new-session/newSessionDialogState";
import { buildTaskMonitorSnapshot, TaskMonitorSync, type TaskMonitorSnapshot } from "../features/task-monitor/taskMonitor";
import { withFallbackTexts } from "../i18n";
import { localStorageOrNull } from "../storage/browserStorage";
import type { AppStoreApi } from "../stores/appStore";
import { checkpointProjectTerminals } from "../terminal/checkpoints";
import { cleanupSessionProcess, closePty } from "../terminal/commands";
import { isPlainShell, SHELL_LABELS } from "../terminal/shells";
import { ptyOutputChannel } from "../terminal/ptyOutputChannel";
import { waitForTerminalView } from "../terminal/viewReadiness";
import { showToast } from "../toast/showToast";
import { EditorViewRegistry } from "../workspace/editorViews";
import { fileDocuments } from "../features/file-views/documents";
import { useExplorerReveal } from "../features/file-explorer/revealStore";
import { currentWorkspace, workspaceKeyOf } from "../workspace/workspaceSlice";
import { fileName } from "../workspace/workspace";
import {
    activateTab,
    closeTab,
    emptyWorkspace,
    moveTab,
    newFileDocument,
    newPaneId,
    openFileTab,
    openTab,
    paneCountHolding,
    paneOf,
    promoteTab,
    reorderTab,
    sessionTab,
    setSplitRatio,
    SETTINGS_TAB_ID,
    SKILL_MARKETPLACE_TAB_ID,
    SCHEDULED_TASKS_TAB_ID,
    singleInstanceTab,
    splitPaneWithTab,
    splitTab,
    updateTab,
    type DropSide,
    type SplitSide,
    type Workspace,
} from "../workspace/workspace";

export interface ChoiceState {
    path: string;
    name: string;
    busy: boolean;
    error: string | null;
    attempt(choice: OpenChoice): Promise<string | null>;
}

export interface FrameUiState {
    closeExit: CloseExitState;
    choice: ChoiceState | null;
    opening: boolean;
    /** The typed-path prompt that stands in for a folder picker the window does not have. */
    pathPrompt: boolean;
    /** Stopped sessions whose tab shows the saved history instead of a live terminal. */
    historyPreview: Record<string, true>;
    snapshots: Record<string, TaskMonitorSnapshot>;
    backgroundSettings: BackgroundSettings;
}

export const frameText = withFallbackTexts({
    "sidebar.projectWindowOpenFailed": "无法打开项目窗口",
    "background.exitSaveFailed": "无法保存工作区状态，窗口未关闭。",
    "background.actionFailed": "操作失败：{{error}}",
    "updater.keepOpenDuringDownload": "正在下载或安装更新，请在完成前保持应用打开。",
    "taskMonitor.closeProjectFailed": "无法关闭该项目",
    "settings.menu.title": "设置",
    "auxiliaryDock.saveBeforeCloseFailed": "无法保存 {{file}}，标签未关闭。",
});

/** An update is being downloaded or installed; the close and exit flows ask this. */
export function updateInProgress(): boolean {
    return applicationUpdates().inProgress();
}

export interface MainWindowControllerOptions {
    store: AppStoreApi;
}

export class MainWindowController {
    readonly store: AppStoreApi;
    readonly ui: StoreApi<FrameUiState>;
    readonly editorViews = new EditorViewRegistry();
    readonly restoreSwitch: RestoreSwitch;
    readonly saver: RecoverySaver;
    readonly applier: WindowContextApplier;
    readonly restoreQueue: RestoreQueue;
    readonly recent: RecentProjectsSync;
    readonly taskMonitor: TaskMonitorSync;
    readonly closeExit: CloseExitController;
    readonly opener: ProjectOpener;
    readonly launcherDeps: SessionLauncherDeps;
    readonly sessionEvents: SessionEventsController;
    private readonly sounds = new SoundPlayer();
    /** Title generation and Codex's own names for the window's project. */
    readonly titles: TitleScheduler;
    /** What the sidebar's session menu does. */
    readonly sessionActions: SessionActions;
    /** The right-hand dock: task monitor, side files, side terminals and side agent tasks. */
    readonly dock: AuxiliaryDockController;
    private readonly disposers: Array<() => void> = [];
    /** The window events the controller follows until it is disposed. */
    private readonly events = new OwnedListeners((event, handler) => listen(event, handler));
    private started = false;
    private disposed = false;
    /** Learnt from the host's first refusal: later requests go straight to the typed path. */
    private folderPickerUnavailable = false;

    constructor(options: MainWindowControllerOptions) {
        const store = options.store;
        this.store = store;
        this.ui = createStore<FrameUiState>()(() => ({
            closeExit: { kind: "idle" },
            choice: null,
            opening: false,
            pathPrompt: false,
            historyPreview: {},
            snapshots: {},
            backgroundSettings: storedBackgroundSettings(localStorageOrNull()),
        }));

        this.restoreSwitch = new RestoreSwitch(getWorkspaceRestoreEnabled, localStorageOrNull);
        this.saver = new RecoverySaver({
            build: () => this.buildPayload(),
            save: saveWorkspaceRecovery,
        });
        this.launcherDeps = {
            store: sessionStoreAccess(store),
            permissionDefaults: () => permissionDefaultsFrom(store.getState().agentPermissionDefaults),
            waitForView: (sessionId, signal) => waitForTerminalView(sessionId, undefined, signal),
            outputReady: () => ptyOutputChannel().whenReady(),
            onSessionAdded: (session) => this.placeNewSession(session),
        };
        this.dock = new AuxiliaryDockController({
            currentProject: () => store.getState().currentProjectPath,
            sessions: this.launcherDeps.store,
            closePty,
            cleanupSessionProcess,
            confirmCloseProcesses,
            saveFile: async (projectPath, path) => {
                const document = fileDocuments.get(projectPath, path);
                if (document === undefined || (!document.dirty && !document.snapshot.saving)) return true;
                return (await document.save()) || !document.dirty;
            },
            notifySaveFailed: (path, error) =>
                showToast.error({ title: frameText("auxiliaryDock.saveBeforeCloseFailed", { file: fileName(path) }), description: error === null ? undefined : errorText(error) }),
            openInWorkspace: (path) => this.openFile(path, true),
            fileName,
        });
        this.sessionEvents = new SessionEventsController({
            store,
            shownElsewhere: (sessionId) => this.dock.shows(sessionId),
            listen: (event, handler) => listen(event, handler),
            focusSession: (request, target) => this.focusSession(request.sessionId, target),
            playSound: (name) => this.sounds.play(name),
            toast: showToast,
        });
        this.titles = new TitleScheduler({
            store: this.launcherDeps.store,
            projectPath: () => store.getState().currentProjectPath,
            generate: generateSessionTitle,
            readCodexTitles: readCodexSessionTitles,
        });
        this.sessionActions = new SessionActions({
            store,
            closePty,
            openFolder: openInExplorer,
            writeClipboard: (text) => navigator.clipboard.writeText(text),
            retryTitle: (sessionId) => void this.titles.retry(sessionId),
            dropTab: (sessionId) => this.dropSessionTab(sessionId),
            toast: { success: (title) => showToast.success(title), error: (title) => showToast.error(title) },
        });
        this.restoreQueue = new RestoreQueue({
            enabled: () => this.restoreSwitch.current() && store.getState().workspaceRecoveryPhase === "ready" && this.closeExit.state.kind === "idle",
            run: (sessionId, signal) => relaunchSession(this.launcherDeps, sessionId, "auto", { signal }),
        });
        this.applier = new WindowContextApplier({
            store,
            flushRecovery: () => this.saver.flush(),
            restoreEnabled: () => this.restoreSwitch.get(),
            readRecovery: readWorkspaceRecovery,
            // Restored diff tabs cannot be filled again in this build; they are dropped.
            editorViews: this.editorViews,
            setRestoreQueue: (ids) => this.restoreQueue.set(ids),
            onProjectShown: (project) => this.recent.touch(project),
        });
        this.recent = new RecentProjectsSync({
            storage: localStorageOrNull,
            emit,
            listen: (event, handler) => listen(event, handler),
            show: (projects) => store.getState().setRecentProjects(projects),
            initial: () => store.getState().recentProjects,
            existing: getExistingProjectPaths,
            onStorage: (handler) => {
                const onStorage = (event: StorageEvent) => handler(event.key, event.newValue);
                window.addEventListener("storage", onStorage);
                return () => window.removeEventListener("storage", onStorage);
            },
        });
        this.taskMonitor = new TaskMonitorSync({
            windowLabel: () => store.getState().windowLabel,
            snapshot: () => {
                const state = store.getState();
                return buildTaskMonitorSnapshot(state.windowLabel, state.currentProjectPath, currentWorkspace(state), currentSessions(state));
            },
            emit,
            listen: (event, handler) => listen(event, handler),
            onCloseTab: (tabId) => void this.closeTab(tabId),
            onCloseProject: (projectPath) => {
                if (store.getState().currentProjectPath !== projectPath) return;
                if (!this.closeExit.openClosePrompt()) showToast.error(frameText("taskMonitor.closeProjectFailed"));
            },
            onSnapshots: (snapshots) => this.ui.setState({ snapshots: Object.fromEntries(snapshots) }),
        });
        this.closeExit = new CloseExitController({
            getBackgroundSettings: async () => {
                const settings = parseBackgroundSettings(await getBackgroundSettings()) ?? { ...DEFAULT_BACKGROUND_SETTINGS };
                this.takeBackgroundSettings(settings);
                return settings;
            },
            setBackgroundSettings: (settings) => setBackgroundSettings(settings),
            completeWorkspaceClose,
            exitBackgroundApplication,
            acknowledgeWorkspaceExit,
            updateInProgress,
            saveAllDocuments: async () => {
                await fileDocuments.saveAll();
                return this.unsavedPaths();
            },
            discardDocuments: (paths) => this.discardDocuments(paths),
            checkpointTerminals: async () => {
                const path = store.getState().currentProjectPath;
                if (path !== null) await checkpointProjectTerminals(path);
            },
            flushRecovery: () => this.saver.flush(),
            showError: (key, error) => showToast.error(frameText(key, error === undefined ? {} : { error })),
        });
        this.disposers.push(
            this.closeExit.subscribe((state) => {
                this.ui.setState({ closeExit: state });
                if (state.kind === "idle") this.restoreQueue.resume();
            }),
        );
        this.opener = new ProjectOpener({
            currentProjectPath: () => store.getState().currentProjectPath,
            windowLabel: () => store.getState().windowLabel,
            isLauncher: () => store.getState().windowMode === "launcher",
            projectsShownElsewhere: async () => {
                const label = store.getState().windowLabel;
                const windows = await listOpenProjectWindows();
                return windows.filter((context) => context.windowLabel !== label && context.projectPath !== null).map((context) => context.projectPath!);
            },
            behavior: () => store.getState().projectOpenBehavior,
            hasRunningWork: () => this.hasRunningWork(),
            ask: async (path, attempt) => {
                this.ui.setState({ choice: { path, name: lastPathSegment(path), busy: false, error: null, attempt } });
            },
            setBehavior: (behavior) => store.getState().applySettings({ projectOpenBehavior: behavior }),
            flushRecovery: () => this.saver.flush(),
            checkpointTerminals: (projectPath) => checkpointProjectTerminals(projectPath),
            openProjectWindow: (path, disposition) => openProjectWindow(path, disposition),
            dropProject: (projectPath) => this.dropProject(projectPath),
            applyContext: (context) => this.applyContext(context),
            touchRecent: (project) => this.recent.touch(project),
            closeSelf: () => void completeWorkspaceClose(false).catch((error: unknown) => console.warn("Could not close the window:", error)),
            showOpenFailed: (error) => showToast.error({ title: frameText("sidebar.projectWindowOpenFailed"), description: error }),
        });
    }

    /** Runs once settings are ready: the syncs, the listeners and the window context. */
    start(): void {
        if (this.started || this.disposed) return;
        this.started = true;
        const { store } = this;

        // Every change of the store, the editor views or the phase arms the recovery timer; changes
        // of sessions, panes, tabs or project the task monitor's.
        let previous = store.getState();
        this.disposers.push(
            store.subscribe((state) => {
                const before = previous;
                previous = state;
                if (state.persistentSettingsReady) this.saver.notify();
                if (
                    state.projectWorkspaces !== before.projectWorkspaces ||
                    state.projectSessions !== before.projectSessions ||
                    state.currentProjectPath !== before.currentProjectPath ||
                    state.windowLabel !== before.windowLabel
                ) {
                    this.taskMonitor.notifyChange();
                    this.abortVanishedRestores(before, state);
                }
                if (state.workspaceRecoveryPhase !== before.workspaceRecoveryPhase) this.restoreQueue.resume();
                if (state.currentProjectPath !== before.currentProjectPath) this.titles.projectChanged();
                else if (state.projectSessions !== before.projectSessions) {
                    this.titles.notify();
                    this.followSessionNames();
                }
                if (state.projectSessions !== before.projectSessions) this.followDockSessions();
            }),
            this.editorViews.subscribe(() => this.saver.notify()),
            this.restoreSwitch.subscribe((enabled) => {
                if (!enabled) this.restoreQueue.set([]);
            }),
        );

        void this.recent.start();
        void this.taskMonitor.start();
        this.sessionEvents.start();
        this.titles.start();
        const { events } = this;
        void events.listen(WINDOW_CONTEXT_UPDATED, (payload) => {
            const context = parseWindowContext(payload);
            if (context !== null) void this.applyContext(context);
        });
        void events.listen(WORKSPACE_CLOSE_REQUESTED, (payload) => void this.closeExit.requestClose(payload === true));
        void events.listen(WORKSPACE_EXIT_PREPARE, (payload) => {
            if (typeof payload === "string") void this.closeExit.prepareExit(payload);
        });
        void events.listen(WORKSPACE_EXIT_CANCELLED, (payload) => {
            if (typeof payload === "string") this.closeExit.exitCancelled(payload);
        });
        void events.listen(BACKGROUND_SETTINGS_CHANGED, (payload) => {
            const settings = parseBackgroundSettings(payload);
            if (settings !== null) this.takeBackgroundSettings(settings);
        });
        void events.listen(WORKSPACE_RESTORE_SETTINGS_CHANGED, (payload) => {
            if (typeof payload === "boolean") this.restoreSwitch.set(payload);
        });

        getWindowProjectContext().then(
            async (value) => {
                const context = parseWindowContext(value);
                if (context === null || this.disposed) return;
                await this.applyContext(context);
                const state = store.getState();
                const cancel = scheduleStartupRestore({
                    windowLabel: state.windowLabel,
                    isLauncher: () => store.getState().windowMode === "launcher",
                    enabled: state.startupRestoreLastProject,
                    lastProjectPath: state.lastProject?.path ?? null,
                    open: (path) => void this.openProject(path, "auto"),
                });
                this.disposers.push(cancel);
            },
            (error: unknown) => console.warn("Could not read the window context:", error),
        );
    }

    dispose(): void {
        this.disposed = true;
        this.events.dispose();
        this.sessionEvents.dispose();
        for (const dispose of this.disposers.splice(0)) dispose();
        this.saver.dispose();
        this.recent.dispose();
        this.taskMonitor.dispose();
        this.restoreQueue.dispose();
        this.titles.dispose();
    }

    applyContext(context: WindowProjectContext): Promise<void> {
        return this.applier.apply(context);
    }

    private takeBackgroundSettings(settings: BackgroundSettings): void {
        storeBackgroundSettings(localStorageOrNull(), settings);
        this.ui.setState({ backgroundSettings: settings });
    }

    private buildPayload(): WorkspaceRecoveryPayload | null {
        const state = this.store.getState();
        const projectPath = state.currentProjectPath;
        if (projectPath === null || state.workspaceRecoveryPhase !== "ready" || !state.windowContextReady) return null;
        const workspace = state.projectWorkspaces[projectPath] ?? emptyWorkspace();
        const files = Object.values(workspace.tabsById).filter((tab) => tab.kind === "file").map((tab) => tab.resourceId);
        const diffs = Object.fromEntries(Object.entries(state.diffDocuments).filter(([id]) => workspace.tabsById[id] !== undefined));
        return buildRecoveryPayload({
            projectPath,
            workspace,
            sessions: state.projectSessions[projectPath] ?? [],
            editorViews: this.editorViews.viewsFor(files),
            diffs,
            now: Date.now(),
        });
    }

    private abortVanishedRestores(before: ReturnType<AppStoreApi["getState"]>, after: ReturnType<AppStoreApi["getState"]>): void {
        const beforeWs = currentWorkspace(before);
        const afterWs = currentWorkspace(after);
        if (beforeWs === afterWs) return;
        for (const id of Object.keys(beforeWs.tabsById)) if (afterWs.tabsById[id] === undefined) this.restoreQueue.abort(id);
    }

    // --- Workspace operations on the window's current workspace ---

    private key(): string {
        return workspaceKeyOf(this.store.getState());
    }

    workspace(): Workspace {
        return currentWorkspace(this.store.getState());
    }

    update(change: (workspace: Workspace) => Workspace): void {
        this.store.getState().updateWorkspace(this.key(), change);
    }

    hasRunningWork(): boolean {
        const state = this.store.getState();
        const running = currentSessions(state).some((session) => session.isActive && (session.status === "starting" || session.status === "running" || session.status === "waiting"));
        const dirty = Object.values(currentWorkspace(state).tabsById).some((tab) => tab.dirty);
        return running || dirty;
    }

    private unsavedPaths(): string[] {
        // The documents with unsaved text, and file tabs still marked dirty.
        const paths = new Set(fileDocuments.unsaved().map((document) => document.path));
        for (const tab of Object.values(this.workspace().tabsById)) if (tab.kind === "file" && tab.dirty) paths.add(tab.resourceId);
        return [...paths];
    }

    private discardDocuments(paths: string[]): void {
        void fileDocuments.discardAll(paths);
        const set = new Set(paths);
        this.update((ws) => {
            const tabsById = { ...ws.tabsById };
            for (const tab of Object.values(ws.tabsById)) if (tab.kind === "file" && set.has(tab.resourceId)) tabsById[tab.id] = { ...tab, dirty: false };
            return { ...ws, tabsById };
        });
    }

    /** Opens the settings tab (in the launcher's workspace while the window has no project). */
    openSettings(): void {
        const now = Date.now();
        this.update((ws) => openTab(ws, singleInstanceTab(SETTINGS_TAB_ID, frameText("settings.menu.title"), now), now));
    }

    /** Opens the scheduled-tasks tab (the title bar's button). */
    openScheduledTasks(): void {
        const now = Date.now();
        this.update((ws) => openTab(ws, singleInstanceTab(SCHEDULED_TASKS_TAB_ID, frameText("titleBar.scheduledTasks"), now), now));
    }

    /** Opens the skill marketplace tab (the skills settings page links to it). */
    openSkillMarketplace(): void {
        const now = Date.now();
        this.update((ws) => openTab(ws, singleInstanceTab(SKILL_MARKETPLACE_TAB_ID, frameText("settings.skills.marketplace"), now), now));
    }

    /** Opens a session's tab in the active pane. A stopped session that is not being restored shows
     * its saved history until the user resumes it. */
    openSession(sessionId: string): void {
        const session = this.launcherDeps.store.get(sessionId);
        if (session === undefined) return;
        const now = Date.now();
        const open = this.workspace().tabsById[sessionId] !== undefined;
        if (!open && !session.isActive && session.workspaceRestorePending !== true && session.status !== "starting") {
            this.ui.setState((ui) => ({ historyPreview: { ...ui.historyPreview, [sessionId]: true } }));
        }
        this.update((ws) => openTab(ws, sessionTab(session, now), now));
        this.sessionEvents.markFocusedSessionSeen();
    }

    /** A "focus-session-request" (a notification was clicked): the session comes forward in its
     * place (a dock session in the dock) and the window takes focus. */
    focusSession(sessionId: string, target: FocusTarget): void {
        if (target.kind === "dock") this.dock.showSession(sessionId);
        else if (target.kind === "pane-tab") this.activate(sessionId, target.paneId);
        else if (target.kind === "open") this.openSession(sessionId);
        if (typeof window !== "undefined") window.focus();
        this.sessionEvents.markFocusedSessionSeen();
    }

    /** A line typed into a session's terminal was sent: the first one names the session. */
    promptCommitted(sessionId: string, line: string): void {
        const store = this.launcherDeps.store;
        const session = store.get(sessionId);
        if (session === undefined || session.hasPromptHistory === true || line.trim() === "") return;
        const now = Date.now();
        store.update(sessionId, { hasPromptHistory: true, lastActivityAt: now, ...firstPromptPatch(session, line, now) });
    }

    private dropHistoryPreview(sessionId: string): void {
        this.ui.setState((ui) => {
            if (!ui.historyPreview[sessionId]) return {};
            const historyPreview = { ...ui.historyPreview };
            delete historyPreview[sessionId];
            return { historyPreview };
        });
    }

    /** Dock tabs carry their session's name; a tab whose session is gone closes. */
    private followDockSessions(): void {
        const sessions = this.store.getState().projectSessions;
        const names = new Map<string, string>();
        for (const list of Object.values(sessions)) for (const session of list) names.set(session.id, session.name);
        this.dock.followNames(names);
        this.dock.pruneMissing((projectPath, sessionId) => (sessions[projectPath] ?? []).some((session) => session.id === sessionId));
    }

    /** Session tabs carry their session's name (a rename, a new title). */
    private followSessionNames(): void {
        const names = new Map(currentSessions(this.store.getState()).map((session) => [session.id, session.name]));
        const renamed = Object.values(this.workspace().tabsById).filter((tab) => tab.kind === "session" && names.has(tab.resourceId) && names.get(tab.resourceId) !== tab.title);
        if (renamed.length === 0) return;
        this.update((ws) => renamed.reduce((current, tab) => updateTab(current, tab.id, { title: names.get(tab.resourceId)! }), ws));
    }

    /** An archived session's tab leaves the workspace (its terminal was stopped already). */
    private dropSessionTab(sessionId: string): void {
        this.restoreQueue.abort(sessionId);
        this.dropHistoryPreview(sessionId);
        if (this.workspace().tabsById[sessionId] !== undefined) this.update((ws) => closeTab(ws, sessionId));
    }

    resumeFromHistory(sessionId: string): void {
        this.ui.setState((ui) => {
            const historyPreview = { ...ui.historyPreview };
            delete historyPreview[sessionId];
            return { historyPreview };
        });
        void relaunchSession(this.launcherDeps, sessionId, "resume");
    }

    restartSession(sessionId: string): void {
        void relaunchSession(this.launcherDeps, sessionId, "restart");
    }

    /** Where the next new session's tab goes: a new pane split off this one (set only while a
     * split's terminal is being created). */
    private pendingSplit: { paneId: string; side: SplitSide } | null = null;

    private placeNewSession(session: WorkspaceSession): void {
        if (session.presentation === "auxiliary") {
            this.dock.addSession(session, isPlainShell(session.agentId) ? "terminal" : "task");
            return;
        }
        if (session.presentation !== undefined && session.presentation !== "workspace") return;
        const now = Date.now();
        const tab = sessionTab(session, now);
        if (this.pendingSplit !== null) {
            const { paneId, side } = this.pendingSplit;
            this.pendingSplit = null;
            this.update((ws) => splitPaneWithTab(ws, paneId, tab, side, newPaneId(now), now));
            return;
        }
        this.update((ws) => openTab(ws, tab, now));
    }

    /** Starts the agent session the new-session dialog asked for: in a tab of the active pane, or
     * as a side task in the dock when the dock opened the dialog. */
    async createAgentSession(request: NewSessionCreateRequest): Promise<WorkspaceSession | null> {
        const projectPath = this.store.getState().currentProjectPath;
        const presentation = newSessionDialogState.getState().target === "auxiliary" ? "auxiliary" : "workspace";
        return createAgentSession(this.launcherDeps, { projectPath, ...request, presentation });
    }

    /** A side question: a new agent session with the fixed safe options, started with the
     * question's prompt and named after it, as a task tab of the dock. */
    async startSideTask(request: { agentId: string; name: string; prompt: string }): Promise<WorkspaceSession | null> {
        const projectPath = this.store.getState().currentProjectPath;
        return createAgentSession(this.launcherDeps, { projectPath, agentId: request.agentId, name: request.name, prompt: request.prompt, permissions: SIDE_QUESTION_PERMISSIONS, titleSource: "manual", presentation: "auxiliary" });
    }

    /** Starts an agent task in the dock with a first prompt (the git panel's request to resolve
     * conflicts). */
    async askAgent(agentId: string, prompt: string): Promise<WorkspaceSession | null> {
        const projectPath = this.store.getState().currentProjectPath;
        return createAgentSession(this.launcherDeps, { projectPath, agentId, name: frameText("sidebar.gitConflictAgentTitle"), prompt, presentation: "auxiliary" });
    }

    /** The dock's add menu: a plain shell shown in the dock. */
    async newSideTerminal(): Promise<void> {
        const state = this.store.getState();
        const projectPath = state.currentProjectPath;
        if (projectPath === null) return;
        const shell = state.defaultTerminalShell;
        await createShellSession(this.launcherDeps, {
            projectPath,
            shell,
            menuText: frameText(`newSessionMenu.${shell}`, { defaultValue: SHELL_LABELS[shell] }),
            presentation: "auxiliary",
        });
    }

    /** The dock's add menu: the new-session dialog, whose session becomes a dock task. */
    newSideTask(): void {
        openNewSessionDialog("auxiliary");
    }

    /** Opens a plain shell tab in the active pane (or, for a split, in a new pane). */
    async newTerminal(split?: { paneId: string; side: SplitSide }): Promise<void> {
        const state = this.store.getState();
        const projectPath = state.currentProjectPath;
        if (projectPath === null) return;
        const shell = state.defaultTerminalShell;
        this.pendingSplit = split ?? null;
        try {
            await createShellSession(this.launcherDeps, {
                projectPath,
                shell,
                menuText: frameText(`newSessionMenu.${shell}`, { defaultValue: SHELL_LABELS[shell] }),
                splitNextToTabId: split ? (this.workspace().panesById[split.paneId]?.activeTabId ?? split.paneId) : null,
            });
        } finally {
            this.pendingSplit = null;
        }
    }

    /** Shows an entry in the sidebar's file tree. */
    revealInExplorer(path: string): void {
        this.store.setState({ sidebarSection: "project", sidebarCollapsed: false });
        useExplorerReveal.getState().reveal(path);
    }

    /** A file view's document turned dirty or clean; typing into a preview tab keeps the tab. */
    fileTabChanged(tabId: string, patch: { dirty?: boolean; keep?: boolean }): void {
        const tab = this.workspace().tabsById[tabId];
        if (tab === undefined) return;
        if (patch.keep === true && tab.preview) this.update((ws) => promoteTab(ws, tabId));
        if (patch.dirty !== undefined && patch.dirty !== tab.dirty) this.update((ws) => updateTab(ws, tabId, { dirty: patch.dirty }));
    }

    activate(tabId: string, paneId?: string): void {
        this.update((ws) => activateTab(ws, tabId, Date.now(), paneId));
        if (this.workspace().tabsById[tabId]?.kind === "session") this.sessionEvents.markFocusedSessionSeen();
    }

    /** Closes a tab in one pane (or everywhere). Session tabs stop their terminal first; a file tab
     * with unsaved changes asks `confirmDirty` first. */
    async closeTab(tabId: string, paneId?: string, confirmDirty?: () => Promise<boolean>): Promise<void> {
        const ws = this.workspace();
        const tab = ws.tabsById[tabId];
        if (tab === undefined) return;
        if (tab.kind === "file" && tab.dirty) {
            if (!confirmDirty || !(await confirmDirty())) return;
            const projectPath = this.store.getState().currentProjectPath;
            if (projectPath !== null) void fileDocuments.get(projectPath, tab.resourceId)?.discardChanges();
            const { [tab.resourceId]: _discarded, ...rest } = this.store.getState().openDocuments;
            this.store.getState().setOpenDocuments(rest);
        }
        const lastHolder = paneId === undefined || paneCountHolding(ws, tabId) <= 1;
        if (tab.kind === "session" && lastHolder) {
            const sessionId = tab.resourceId;
            this.restoreQueue.abort(sessionId);
            await closePty(sessionId).catch((error: unknown) => console.warn("Could not close the terminal:", error));
            const session = this.launcherDeps.store.get(sessionId);
            const ephemeral = session !== undefined && (isPlainShell(session.agentId) || (session.ephemeral === true && session.hasPromptHistory !== true));
            if (session !== undefined) {
                if (ephemeral) this.launcherDeps.store.remove(sessionId);
                else this.launcherDeps.store.update(sessionId, { isActive: false, status: "stopped" });
            }
            this.dropHistoryPreview(sessionId);
        }
        if (tab.kind === "diff") {
            const { [tabId]: _gone, ...rest } = this.store.getState().diffDocuments;
            this.store.getState().setDiffDocuments(rest);
        }
        this.update((current) => closeTab(current, tabId, paneId));
    }

    /** Closes the pane's other tabs one by one (each unsaved file asks first). */
    async closeOthers(tabId: string, confirmDirty?: () => Promise<boolean>): Promise<void> {
        const pane = paneOf(this.workspace(), tabId);
        if (pane === undefined) return;
        for (const id of pane.tabIds) if (id !== tabId) await this.closeTab(id, pane.id, confirmDirty);
    }

    async closeAll(paneId: string, confirmDirty?: () => Promise<boolean>): Promise<void> {
        const pane = this.workspace().panesById[paneId];
        if (pane === undefined) return;
        for (const id of pane.tabIds) await this.closeTab(id, paneId, confirmDirty);
    }

    reorder(tabId: string, targetTabId: string, side: DropSide): void {
        this.update((ws) => reorderTab(ws, tabId, targetTabId, side));
    }

    move(tabId: string, fromPaneId: string, toPaneId: string, targetTabId: string | null, side: DropSide): void {
        this.update((ws) => moveTab(ws, tabId, fromPaneId, toPaneId, targetTabId, side, Date.now()));
    }

    /** Splits a pane: with more than one tab the tab moves into the new pane; otherwise a new
     * terminal opens there. */
    split(paneId: string, tabId: string | null, side: SplitSide): void {
        const pane = this.workspace().panesById[paneId];
        if (pane === undefined) return;
        if (tabId !== null && pane.tabIds.length > 1 && pane.tabIds.includes(tabId)) {
            const now = Date.now();
            this.update((ws) => splitTab(ws, tabId, side, paneId, newPaneId(now), now));
            return;
        }
        void this.newTerminal({ paneId, side });
    }

    setRatio(path: readonly number[], ratio: number): void {
        this.update((ws) => setSplitRatio(ws, path, ratio));
    }

    /** Opens a file (preview unless `permanent`). */
    openFile(path: string, permanent = false): void {
        const documents = this.store.getState().openDocuments;
        if (documents[path] === undefined) this.store.getState().setOpenDocuments({ ...documents, [path]: newFileDocument(path) });
        this.update((ws) => openFileTab(ws, path, Date.now(), !permanent));
    }

    // --- Projects ---

    async openProject(path: string, disposition?: OpenDisposition): Promise<void> {
        this.ui.setState({ opening: true });
        try {
            await this.opener.open(path, disposition === undefined ? {} : { disposition });
        } finally {
            this.ui.setState({ opening: false });
        }
    }

    async chooseOpen(disposition: WindowChoice, remember: boolean): Promise<void> {
        const choice = this.ui.getState().choice;
        if (choice === null || choice.busy) return;
        this.ui.setState({ choice: { ...choice, busy: true, error: null } });
        const failure = await choice.attempt({ disposition, remember });
        if (failure === null) this.ui.setState({ choice: null });
        else this.ui.setState({ choice: { ...choice, busy: false, error: failure } });
    }

    cancelChoice(): void {
        this.ui.setState({ choice: null });
    }

    /** The window's old project was replaced: its sessions stop, its workspace and documents go. */
    private dropProject(projectPath: string): void {
        const state = this.store.getState();
        // What is dropped here must not be saved as the old project's recovery.
        state.setRecoveryPhase("idle");
        const sessions = (state.projectSessions[projectPath] ?? []).map((session) =>
            session.status === "running" || session.status === "starting" ? { ...session, isActive: false, status: "stopped" } : { ...session, isActive: false },
        );
        state.setProjectSessions(projectPath, sessions);
        state.setWorkspace(projectPath, emptyWorkspace());
        state.setOpenDocuments({});
        state.setDiffDocuments({});
        this.editorViews.clear();
    }

    /** Shows a session's folder or a file in the file manager. */
    openInFileManager(tabId: string): void {
        const tab = this.workspace().tabsById[tabId];
        if (tab === undefined) return;
        let target: string | null = null;
        if (tab.kind === "file") target = tab.resourceId;
        else if (tab.kind === "session") {
            const session = this.launcherDeps.store.get(tab.resourceId);
            target = session?.lastWorkingDirectory ?? session?.path ?? null;
        }
        if (target === null) return;
        openInExplorer(target).catch((error: unknown) => showToast.error(frameText("background.actionFailed", { error: errorText(error) })));
    }

    removeRecent(path: string): void {
        this.recent.remove(path);
    }

    /** The folder the user picked; null when they dismissed the picker, or when the window has no
     * picker: the typed-path prompt opens instead and opens the project itself. */
    async chooseFolder(): Promise<string | null> {
        if (this.folderPickerUnavailable) {
            this.ui.setState({ pathPrompt: true });
            return null;
        }
        try {
            return await pickFolder();
        } catch (error) {
            if (isFolderPickerUnavailable(error)) {
                this.folderPickerUnavailable = true;
                this.ui.setState({ pathPrompt: true });
                return null;
            }
            showToast.error({ title: frameText("sidebar.projectWindowOpenFailed"), description: errorText(error) });
            return null;
        }
    }

    /** A path typed into the prompt that stands in for the picker. */
    openTypedPath(path: string): void {
        this.ui.setState({ pathPrompt: false });
        void this.openProject(path);
    }

    dismissPathPrompt(): void {
        this.ui.setState({ pathPrompt: false });
    }
}
