// The main window's frame: title bar, sidebar and the stage (the launcher, the workspace of tabs in
// split panes, or the home view), with the close, exit and project-open dialogs. The data and the
// flows live in `MainWindowController`; this component draws them and routes the user's actions.
import { useCallback, useEffect, useMemo, useState } from "react";
import { appStore, useAppStore } from "../app/appStores";
import { whenIdleAfterPaint } from "../app/idle";
import { useShortcut } from "../app/useShortcut";
import { onDemand, useOnDemand } from "../app/onDemand";
import { currentSessions } from "../features/sessions/sessionsSlice";
import { currentWorkspace } from "../workspace/workspaceSlice";
import { Launcher } from "../features/project-windows/components/Launcher";
import { HomeView } from "../features/usage/HomeView";
import { NewSessionHost } from "../features/new-session/NewSessionHost";
import { StatusBar } from "../features/status-bar/StatusBar";
import { TitleBar } from "./components/TitleBar";
import { QuickSearch } from "../features/file-explorer/QuickSearch";
import { GlobalTextSearchHost } from "../features/content-search/GlobalTextSearch";
import { UpdateBadge } from "../features/application-update/UpdateBadge";
import { OPEN_SKILL_MARKETPLACE_EVENT } from "../features/settings/pages/skills/marketplaceLink";
import { useAutomaticUpdateChecks, useUpdateState } from "../features/application-update/windowUpdates";
import { MainWindowController } from "./mainWindowController";
import { useUi } from "./useFrameUi";
import { hasAnyTab, windowTitle } from "../workspace/workspace";
import { followClipboardSessions } from "../features/terminal-extras/clipboardSessionSync";
import { syncClipboardSessions } from "../features/terminal-extras/commands";
import { usePetFileWatch } from "../features/pixel-pet/usePetFileWatch";
import { useVoiceShortcut } from "../features/voice/useVoiceShortcut";
import { VoiceTrigger } from "../features/voice/VoiceTrigger";
import { useRemote } from "../features/remote/remoteHooks";
import { RemoteToggleButton } from "../features/remote/RemoteToggleButton";
import { useDockState } from "../features/auxiliary-dock/useDockState";
import { Tooltip } from "antd";
import { useTranslation } from "react-i18next";
import "./mainWindowFrame.css";

// The launcher draws none of these: they come when a project is shown, a dialog is asked for, or
// the window is idle after its first frame.
const projectParts = onDemand(() => import("./ProjectStage"));
const dialogs = onDemand(() => import("./FrameDialogs"));
const updateDialog = onDemand(() => import("../features/application-update/UpdateDialog"));
const pixelPet = onDemand(() => import("../features/pixel-pet/PixelPetLayer"));
const remoteParts = onDemand(() => import("../features/remote/components/RemoteWorkspace"));

function warnUnloaded(what: string) {
    return (error: unknown) => console.warn(`Could not load ${what} ahead of time:`, error);
}

/** True from the first render at which `value` is, for good. */
function useOnceTrue(value: boolean): boolean {
    const [seen, setSeen] = useState(value);
    if (value && !seen) setSeen(true);
    return seen || value;
}

function useController(): MainWindowController | null {
    const [controller, setController] = useState<MainWindowController | null>(null);
    useEffect(() => {
        const created = new MainWindowController({ store: appStore });
        setController(created);
        created.start();
        return () => created.dispose();
    }, []);
    return controller;
}

export function MainWindowFrame() {
    const controller = useController();
    if (controller === null) return null;
    return <Frame controller={controller} />;
}

/** The title bar's button that shows and hides the auxiliary dock. */
function DockToggle({ controller }: { controller: MainWindowController }) {
    const { t } = useTranslation();
    const open = useDockState(controller.dock, (state) => state.open);
    return (
        <Tooltip title={t("auxiliaryDock.toggle")}>
            <button type="button" className="mivora-titlebar-button" data-action="toggle-auxiliary-dock" aria-pressed={open} aria-label={t("auxiliaryDock.toggle")} onClick={() => controller.dock.toggle()}>
                <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
                    <rect x="1.5" y="2.5" width="13" height="11" rx="1.5" fill="none" stroke="currentColor" strokeWidth="1.2" />
                    <rect x="9.5" y="2.5" width="5" height="11" fill="currentColor" opacity={open ? 0.7 : 0.25} />
                </svg>
            </button>
        </Tooltip>
    );
}

function Frame({ controller }: { controller: MainWindowController }) {
    const windowMode = useAppStore((state) => state.windowMode);
    const contextReady = useAppStore((state) => state.windowContextReady);
    const project = useAppStore((state) => state.currentProject);
    const recentProjects = useAppStore((state) => state.recentProjects);
    const workspace = useAppStore(currentWorkspace);
    const projectSessions = useAppStore((state) => state.projectSessions);
    const currentProjectPath = useAppStore((state) => state.currentProjectPath);
    const sessions = useMemo(() => currentSessions({ currentProjectPath, projectSessions }), [currentProjectPath, projectSessions]);
    const windowLabel = useAppStore((state) => state.windowLabel);
    const opening = useUi(controller, (state) => state.opening);
    useAutomaticUpdateChecks(contextReady ? windowLabel : null);
    const UpdateDialog = useOnDemand(updateDialog, useOnceTrue(useUpdateState((state) => state.modalOpen)))?.UpdateDialog;
    const defaultAgentId = useAppStore((state) => state.defaultAgentId);
    const [idle, setIdle] = useState(false);
    const petVisible = useAppStore((state) => state.pixelPetVisible);
    const PixelPet = useOnDemand(pixelPet, contextReady && petVisible)?.PixelPetLayer;
    usePetFileWatch(contextReady);
    const dialogsWanted = useOnceTrue(useUi(controller, (state) => state.closeExit.kind !== "idle" || state.choice !== null || state.pathPrompt));
    const showsProject = contextReady && (windowMode !== "launcher" || hasAnyTab(workspace));
    const parts = useOnDemand(projectParts, showsProject);
    const Dialogs = useOnDemand(dialogs, dialogsWanted || idle)?.default;

    // Once the first frame is up and the window has nothing else to do, the project's parts are
    // fetched and the dialogs mounted (closed), so that opening a project or a dialog waits for no
    // download and no first styling.
    useEffect(() => {
        if (!contextReady) return;
        return whenIdleAfterPaint(() => {
            void projectParts.load().catch(warnUnloaded("the project view"));
            setIdle(true);
        });
    }, [contextReady]);

    // Screenshots pasted into sessions this window no longer holds may be deleted.
    useEffect(() => {
        if (!contextReady || typeof window === "undefined") return;
        return followClipboardSessions(appStore, syncClipboardSessions, window.localStorage);
    }, [contextReady]);

    useEffect(() => {
        document.title = windowTitle(windowMode === "project" ? (project?.name ?? null) : null);
    }, [windowMode, project?.name]);

    // Stable, so that the title bar and the launcher draw again only when what they show changes.
    const openFolder = useCallback(() => {
        void controller.chooseFolder().then((path) => {
            if (path !== null) void controller.openProject(path);
        });
    }, [controller]);
    const openPath = useCallback((path: string) => void controller.openProject(path), [controller]);
    useShortcut("openSettings", () => controller.openSettings());
    useVoiceShortcut(useAppStore((state) => state.voiceShortcut), contextReady);
    const voiceTriggerVisible = useAppStore((state) => state.voiceTriggerVisible);
    useEffect(() => {
        const open = () => controller.openSkillMarketplace();
        window.addEventListener(OPEN_SKILL_MARKETPLACE_EVENT, open);
        return () => window.removeEventListener(OPEN_SKILL_MARKETPLACE_EVENT, open);
    }, [controller]);
    const updateBadge = useMemo(() => <UpdateBadge />, []);
    // The remote workspace is fetched when first shown (or once the window is idle); until then
    // its title-bar button needs only the small store module.
    const remoteVisible = useRemote((state) => state.visible);
    const remote = useOnDemand(remoteParts, useOnceTrue(remoteVisible) || idle);
    const remoteToggle = useMemo(() => <RemoteToggleButton />, []);

    const focusedTab = workspace.focusedTabId === null ? undefined : workspace.tabsById[workspace.focusedTabId];
    const focusedSession = focusedTab?.kind === "session" ? sessions.find((session) => session.id === focusedTab.resourceId) : undefined;
    const createSession = useCallback((request: Parameters<MainWindowController["createAgentSession"]>[0]) => controller.createAgentSession(request), [controller]);
    const openSettingsTab = useCallback(() => controller.openSettings(), [controller]);
    const openScheduledTasks = useCallback(() => controller.openScheduledTasks(), [controller]);

    let stage: React.ReactNode = null;
    if (!contextReady) {
        // Launcher or project: the window's context says which.
    } else if (!showsProject) {
        stage = (
            <div className="mivora-launcher-stage">
                <Launcher recentProjects={recentProjects} onOpenFolder={openFolder} onOpenPath={openPath} busy={opening} />
                <HomeView />
            </div>
        );
    } else if (parts !== null) {
        stage = <parts.Stage controller={controller} workspace={workspace} sessions={sessions} />;
    }

    return (
        <div className={remoteVisible ? "mivora-frame is-remote" : "mivora-frame"}>
            <TitleBar
                currentProject={windowMode === "project" ? project : null}
                recentProjects={recentProjects}
                onSelectProject={openPath}
                onOpenFolder={openFolder}
                updateBadge={updateBadge}
                onOpenScheduledTasks={openScheduledTasks}
                remoteToggle={remoteToggle}
                dockToggle={windowMode === "project" && project !== null ? <DockToggle controller={controller} /> : undefined}
                quickSearch={
                    windowMode === "project" && project !== null ? (
                        <QuickSearch
                            projectPath={project.path}
                            openFilePaths={Object.values(workspace.tabsById)
                                .filter((tab) => tab.kind === "file")
                                .sort((a, b) => b.lastActivatedAt - a.lastActivatedAt)
                                .map((tab) => tab.resourceId)}
                            onOpenFile={(path) => controller.openFile(path, true)}
                            onRevealFolder={(path) => controller.revealInExplorer(path)}
                        />
                    ) : undefined
                }
                quickCommands={
                    windowMode === "project" && project !== null && parts !== null ? <parts.ProjectQuickCommands controller={controller} /> : undefined
                }
            />
            {windowMode === "project" && project !== null ? (
                <>
                    <section className="mivora-project" data-project-path={project.path}>
                        {parts !== null && <parts.ProjectSidebar controller={controller} sessions={sessions} workspace={workspace} />}
                        <div className="mivora-stage-column">
                            <div className="mivora-stage" style={{ position: "relative" }}>
                                {stage}
                                <VoiceTrigger visible={voiceTriggerVisible} />
                            </div>
                            {parts !== null && <parts.ProjectRunner controller={controller} />}
                        </div>
                        {parts !== null && <parts.ProjectDock controller={controller} projectPath={project.path} workspace={workspace} sessions={sessions} />}
                    </section>
                    <StatusBar activeSessionAgentId={focusedSession?.agentId ?? null} activeSessionId={focusedSession?.id ?? null} activeSessionRunning={focusedSession !== undefined && !["completed", "error", "stopped"].includes(focusedSession.status)} focusedTabKind={focusedTab?.kind ?? null} focusedTabId={focusedTab?.id ?? null} defaultAgentId={defaultAgentId} />
                    <GlobalTextSearchHost projectPath={project.path} onOpenFile={(path) => controller.openFile(path, true)} />
                    <NewSessionHost projectPath={project.path} sessions={sessions} onCreate={createSession} onOpenSettingsTab={openSettingsTab} />
                </>
            ) : (
                <div className="mivora-stage">{stage}</div>
            )}
            {Dialogs !== undefined && <Dialogs controller={controller} />}
            {UpdateDialog !== undefined && <UpdateDialog />}
            {PixelPet !== undefined && petVisible && (
                <PixelPet
                    current={focusedSession === undefined ? null : { status: focusedSession.status, active: focusedSession.isActive }}
                    sessions={sessions.map((session) => ({ status: session.status, active: session.isActive }))}
                />
            )}
            {remote !== null && <remote.default />}
        </div>
    );
}
