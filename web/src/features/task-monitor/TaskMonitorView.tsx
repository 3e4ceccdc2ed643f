// The task monitor: every known project with its agent tasks, the current project's from this
// window's workspace and the others' from the snapshots their windows publish. While shown it asks
// every 2 s for the open windows and for fresh snapshots.
import { CloseOutlined } from "@ant-design/icons";
import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../core/errorText";
import { showToast } from "../../toast/showToast";
import { monitorProjects, monitorSummary, type MonitorInput, type MonitorProject } from "./taskMonitor";

export const TASK_MONITOR_REFRESH_MS = 2_000;

export interface TaskMonitorActions {
    /** Refreshes the list of open windows and asks every window for its snapshot. */
    refresh(): Promise<void>;
    /** Activates a tab of this window's workspace. */
    activateTab(tabId: string): void;
    focusProjectWindow(projectPath: string, sessionId: string): Promise<boolean>;
    requestCloseTab(windowLabel: string, tabId: string): Promise<void> | void;
    requestCloseProject(windowLabel: string, projectPath: string): Promise<void> | void;
}

export interface TaskMonitorViewProps {
    shown: boolean;
    input: MonitorInput;
    actions: TaskMonitorActions;
}

const STATUS_KEYS: Record<string, string> = {
    running: "taskMonitor.statusRunning",
    starting: "taskMonitor.statusStarting",
    waiting: "taskMonitor.statusWaiting",
    idle: "taskMonitor.statusIdle",
    completed: "taskMonitor.statusCompleted",
    error: "taskMonitor.statusError",
    stopped: "taskMonitor.statusStopped",
};

/** Clicking a task: this window's activates it, another's is brought forward in its window. */
export async function navigateToTask(project: MonitorProject, tabId: string, actions: TaskMonitorActions, fail: (error: unknown) => void): Promise<void> {
    if (project.current) {
        actions.activateTab(tabId);
        return;
    }
    try {
        if (!(await actions.focusProjectWindow(project.path, tabId))) fail(null);
    } catch (error) {
        fail(error);
    }
}

/** Closing a project: its window comes forward and is asked to close it (its close prompt). */
export async function closeMonitoredProject(project: MonitorProject, actions: TaskMonitorActions, fail: (error: unknown) => void): Promise<void> {
    if (project.windowLabel === null) return;
    try {
        // No window shows the project any more: there is nothing to ask.
        if (!(await actions.focusProjectWindow(project.path, ""))) {
            fail(null);
            return;
        }
        await actions.requestCloseProject(project.windowLabel, project.path);
    } catch (error) {
        fail(error);
    }
}

export function TaskMonitorView({ shown, input, actions }: TaskMonitorViewProps) {
    const { t } = useTranslation();
    const latest = useRef(actions);
    latest.current = actions;
    useEffect(() => {
        if (!shown) return;
        const tick = () => void latest.current.refresh().catch((error: unknown) => console.warn("Could not refresh the task monitor:", error));
        tick();
        const timer = window.setInterval(tick, TASK_MONITOR_REFRESH_MS);
        return () => window.clearInterval(timer);
    }, [shown]);

    const projects = monitorProjects(input);
    const summary = monitorSummary(projects);
    const failed = (key: string) => (error: unknown) => showToast.error(error === null ? t(key) : { title: t(key), description: errorText(error) });
    return (
        <div className="mivora-task-monitor" data-task-monitor="">
            <div className="mivora-task-monitor-summary" data-task-monitor-summary={`${summary.projects}/${summary.tabs}/${summary.running}/${summary.completed}/${summary.failed}`}>
                {t("taskMonitor.summary", { ...summary })}
            </div>
            {projects.map((project) => (
                <section key={project.path} className="mivora-task-monitor-project" data-task-monitor-project={project.path}>
                    <div className="mivora-task-monitor-project-head" title={project.path}>
                        <span className="mivora-task-monitor-name">{project.name}</span>
                        <span className="mivora-task-monitor-status">{project.current ? t("taskMonitor.currentWindow") : project.windowLabel === null ? t("taskMonitor.notOpen") : ""}</span>
                        {project.windowLabel !== null && (
                            <button
                                type="button"
                                className="mivora-titlebar-button"
                                aria-label={t("taskMonitor.closeProject")}
                                title={t("taskMonitor.closeProject")}
                                data-action="task-monitor-close-project"
                                onClick={() => void closeMonitoredProject(project, actions, failed("taskMonitor.closeProjectFailed"))}
                            >
                                <CloseOutlined />
                            </button>
                        )}
                    </div>
                    {project.tabs.length === 0 ? (
                        <div className="mivora-task-monitor-empty">{t("taskMonitor.noTasks")}</div>
                    ) : (
                        project.tabs.map((tab) => (
                            <div
                                key={tab.id}
                                className="mivora-task-monitor-task"
                                data-task-monitor-task={tab.id}
                                data-task-status={tab.status}
                                role="button"
                                onClick={() => void navigateToTask(project, tab.id, actions, failed("taskMonitor.navigateFailed"))}
                            >
                                <span className="mivora-task-monitor-name">{tab.name}</span>
                                <span className="mivora-task-monitor-status">{STATUS_KEYS[tab.status] === undefined ? tab.status : t(STATUS_KEYS[tab.status]!)}</span>
                                {project.windowLabel !== null && (
                                    <button
                                        type="button"
                                        className="mivora-titlebar-button"
                                        aria-label={t("taskMonitor.closeTask")}
                                        title={t("taskMonitor.closeTask")}
                                        data-action="task-monitor-close-task"
                                        onClick={(event) => {
                                            event.stopPropagation();
                                            void Promise.resolve(actions.requestCloseTab(project.windowLabel!, tab.id)).catch((error: unknown) => console.warn("Could not ask to close the task:", error));
                                        }}
                                    >
                                        <CloseOutlined />
                                    </button>
                                )}
                            </div>
                        ))
                    )}
                </section>
            ))}
        </div>
    );
}
