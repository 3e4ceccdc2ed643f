// The window's auxiliary dock with the task monitor as its first tab: the dock's actions come from
// the window's controller, the task monitor's lists from the window's store and snapshots.
import { useCallback, useState } from "react";
import { emit } from "../bridge";
import { useAppStore } from "../app/appStores";
import { AuxiliaryDock } from "../features/auxiliary-dock/AuxiliaryDock";
import { listOpenProjectWindows } from "../features/project-windows/commands";
import type { WorkspaceSession } from "../features/sessions/sessionTypes";
import { focusProjectWindow } from "../features/task-monitor/commands";
import { buildTaskMonitorSnapshot, TASK_MONITOR_REQUEST } from "../features/task-monitor/taskMonitor";
import { TaskMonitorView, type TaskMonitorActions } from "../features/task-monitor/TaskMonitorView";
import type { Workspace } from "../workspace/workspace";
import type { MainWindowController } from "./mainWindowController";
import { useUi } from "./useFrameUi";

function ProjectTaskMonitor({ controller, shown, workspace, sessions }: { controller: MainWindowController; shown: boolean; workspace: Workspace; sessions: WorkspaceSession[] }) {
    const current = useAppStore((state) => state.currentProject);
    const windowLabel = useAppStore((state) => state.windowLabel);
    const recent = useAppStore((state) => state.recentProjects);
    const snapshots = useUi(controller, (state) => state.snapshots);
    const [windows, setWindows] = useState<Array<{ windowLabel: string; projectPath: string | null }>>([]);
    const refresh = useCallback(async () => {
        const open = await listOpenProjectWindows();
        setWindows(open.map((context) => ({ windowLabel: context.windowLabel, projectPath: context.projectPath })));
        await emit(TASK_MONITOR_REQUEST);
    }, []);
    const actions: TaskMonitorActions = {
        refresh,
        activateTab: (tabId) => controller.activate(tabId),
        focusProjectWindow,
        requestCloseTab: (label, tabId) => controller.taskMonitor.requestCloseTab(label, tabId),
        requestCloseProject: (label, projectPath) => controller.taskMonitor.requestCloseProject(label, projectPath),
    };
    const currentTabs = buildTaskMonitorSnapshot(windowLabel, current?.path ?? null, workspace, sessions).tabs;
    return (
        <TaskMonitorView
            shown={shown}
            input={{ current: current === null ? null : { path: current.path, name: current.name }, windowLabel, currentTabs, recent, snapshots, windows }}
            actions={actions}
        />
    );
}

export function ProjectDock({ controller, projectPath, workspace, sessions }: { controller: MainWindowController; projectPath: string; workspace: Workspace; sessions: WorkspaceSession[] }) {
    return (
        <AuxiliaryDock
            dock={controller.dock}
            projectPath={projectPath}
            sessions={sessions}
            sessionStore={controller.launcherDeps.store}
            onNewSideTerminal={() => void controller.newSideTerminal()}
            onNewSideTask={() => controller.newSideTask()}
            onStartSideTask={async (request) => (await controller.startSideTask(request)) !== null}
            taskMonitor={(shown) => <ProjectTaskMonitor controller={controller} shown={shown} workspace={workspace} sessions={sessions} />}
        />
    );
}
