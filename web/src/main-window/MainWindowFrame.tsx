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
import { NewSessionHost } from "../features/new-session/NewSessionHost";
import { StatusBar } from "../features/status-bar/StatusBar";
import { TitleBar } from "./components/TitleBar";
import { UpdateBadge } from "../features/application-update/UpdateBadge";
import { useAutomaticUpdateChecks, useUpdateState } from "../features/application-update/windowUpdates";
import { MainWindowController } from "./mainWindowController";
import { useUi } from "./useFrameUi";
import { hasAnyTab, windowTitle } from "../workspace/workspace";
import "./mainWindowFrame.css";

// The launcher draws none of these: they come when a project is shown, a dialog is asked for, or
// the window is idle after its first frame.
const projectParts = onDemand(() => import("./ProjectStage"));
const dialogs = onDemand(() => import("./FrameDialogs"));
const updateDialog = onDemand(() => import("../features/application-update/UpdateDialog"));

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
    const updateBadge = useMemo(() => <UpdateBadge />, []);

    const focusedTab = workspace.focusedTabId === null ? undefined : workspace.tabsById[workspace.focusedTabId];
    const focusedSession = focusedTab?.kind === "session" ? sessions.find((session) => session.id === focusedTab.resourceId) : undefined;
    const createSession = useCallback((request: Parameters<MainWindowController["createAgentSession"]>[0]) => controller.createAgentSession(request), [controller]);
    const openSettingsTab = useCallback(() => controller.openSettings(), [controller]);

    let stage: React.ReactNode = null;
    if (!contextReady) {
        // Launcher or project: the window's context says which.
    } else if (!showsProject) {
        stage = <Launcher recentProjects={recentProjects} onOpenFolder={openFolder} onOpenPath={openPath} busy={opening} />;
    } else if (parts !== null) {
        stage = <parts.Stage controller={controller} workspace={workspace} sessions={sessions} />;
    }

    return (
        <div className="mivora-frame">
            <TitleBar
                currentProject={windowMode === "project" ? project : null}
                recentProjects={recentProjects}
                onSelectProject={openPath}
                onOpenFolder={openFolder}
                updateBadge={updateBadge}
            />
            {windowMode === "project" && project !== null ? (
                <>
                    <section className="mivora-project" data-project-path={project.path}>
                        {parts !== null && <parts.ProjectSidebar controller={controller} sessions={sessions} workspace={workspace} />}
                        <div className="mivora-stage">{stage}</div>
                    </section>
                    <StatusBar activeSessionAgentId={focusedSession?.agentId ?? null} focusedTabKind={focusedTab?.kind ?? null} defaultAgentId={defaultAgentId} />
                    <NewSessionHost projectPath={project.path} sessions={sessions} onCreate={createSession} onOpenSettingsTab={openSettingsTab} />
                </>
            ) : (
                <div className="mivora-stage">{stage}</div>
            )}
            {Dialogs !== undefined && <Dialogs controller={controller} />}
            {UpdateDialog !== undefined && <UpdateDialog />}
        </div>
    );
}
