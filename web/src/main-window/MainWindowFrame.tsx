// The main window's frame: title bar, sidebar and the stage (the launcher, the workspace of tabs in
// split panes, or the home view), with the close, exit and project-open dialogs. The data and the
// flows live in `MainWindowController`; this component draws them and routes the user's actions.
import { useEffect, useMemo, useState } from "react";
import { appStore, useAppStore } from "../app/appStores";
import { currentSessions } from "../features/sessions/sessionsSlice";
import { currentWorkspace } from "../workspace/workspaceSlice";
import { CloseWindowPrompt } from "../features/background/components/CloseWindowPrompt";
import { Launcher } from "../features/project-windows/components/Launcher";
import { PreparingModal } from "../features/background/components/PreparingModal";
import { ProjectOpenChoice } from "../features/project-windows/components/ProjectOpenChoice";
import { ProjectPathPrompt } from "../features/project-windows/components/ProjectPathPrompt";
import { TitleBar } from "./components/TitleBar";
import { UnsavedFilesPrompt } from "../features/background/components/UnsavedFilesPrompt";
import { MainWindowController } from "./mainWindowController";
import { ProjectSidebar, Stage } from "./ProjectStage";
import { useUi } from "./useFrameUi";
import { hasAnyTab, windowTitle } from "../workspace/workspace";
import "./mainWindowFrame.css";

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
    const closeExit = useUi(controller, (state) => state.closeExit);
    const choice = useUi(controller, (state) => state.choice);
    const opening = useUi(controller, (state) => state.opening);
    const pathPrompt = useUi(controller, (state) => state.pathPrompt);

    useEffect(() => {
        document.title = windowTitle(windowMode === "project" ? (project?.name ?? null) : null);
    }, [windowMode, project?.name]);

    const openFolder = () => {
        void controller.chooseFolder().then((path) => {
            if (path !== null) void controller.openProject(path);
        });
    };

    let stage: React.ReactNode;
    if (!contextReady) stage = null;
    else if (windowMode === "launcher" && !hasAnyTab(workspace)) {
        stage = <Launcher recentProjects={recentProjects} onOpenFolder={openFolder} onOpenPath={(path) => void controller.openProject(path)} busy={opening} />;
    } else {
        stage = <Stage controller={controller} workspace={workspace} sessions={sessions} />;
    }

    return (
        <div className="mivora-frame">
            <TitleBar
                currentProject={windowMode === "project" ? project : null}
                recentProjects={recentProjects}
                onSelectProject={(path) => void controller.openProject(path)}
                onOpenFolder={openFolder}
            />
            {windowMode === "project" && project !== null ? (
                <section className="mivora-project" data-project-path={project.path}>
                    <ProjectSidebar controller={controller} sessions={sessions} workspace={workspace} />
                    <div className="mivora-stage">{stage}</div>
                </section>
            ) : (
                <div className="mivora-stage">{stage}</div>
            )}
            <CloseWindowPrompt
                open={closeExit.kind === "close-prompt"}
                defaultRemember={closeExit.kind === "close-prompt" ? closeExit.rememberDefault : true}
                onKeepRunning={(remember) => void controller.closeExit.choose(true, remember)}
                onCloseNow={(remember) => void controller.closeExit.choose(false, remember)}
                onCancel={() => controller.closeExit.dismissPrompt()}
            />
            <UnsavedFilesPrompt
                open={closeExit.kind === "unsaved"}
                paths={closeExit.kind === "unsaved" ? closeExit.paths : []}
                intent={closeExit.kind === "unsaved" ? closeExit.intent : "close"}
                onSave={() => void controller.closeExit.resolveUnsaved("save")}
                onDiscard={() => void controller.closeExit.resolveUnsaved("discard")}
                onCancel={() => void controller.closeExit.resolveUnsaved("cancel")}
            />
            <PreparingModal open={closeExit.kind === "preparing-close" || closeExit.kind === "preparing-exit"} kind={closeExit.kind === "preparing-exit" ? "exit" : "close"} />
            <ProjectPathPrompt open={pathPrompt} busy={opening} onOpenPath={(path) => controller.openTypedPath(path)} onCancel={() => controller.dismissPathPrompt()} />
            <ProjectOpenChoice
                open={choice !== null}
                projectName={choice?.name ?? ""}
                projectPath={choice?.path ?? ""}
                busy={choice?.busy ?? false}
                error={choice?.error ?? null}
                onChoose={(disposition, remember) => void controller.chooseOpen(disposition, remember)}
                onCancel={() => controller.cancelChoice()}
            />
        </div>
    );
}
