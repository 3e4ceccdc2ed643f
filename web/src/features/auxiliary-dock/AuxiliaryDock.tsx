// The right-hand auxiliary dock: the task monitor and the project's side files, side terminals and
// side agent tasks, each tab's content kept mounted while its tab exists (a side terminal keeps its
// screen when another tab is shown or the dock is hidden). Dragging the left edge sets the width of
// the shown tab's kind.
import { Dropdown, type MenuProps } from "antd";
import { CloseOutlined, PlusOutlined } from "@ant-design/icons";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { i18next } from "../../i18n";
import { errorText } from "../../core/errorText";
import { showToast } from "../../toast/showToast";
import { useAppStore, useAuxiliaryDockStore, auxiliaryDockStore, useTerminalAppearance } from "../../app/appStores";
import { agentProfileOf } from "../../agents/agentProfiles";
import { TerminalView } from "../../terminal/TerminalView";
import type { SessionStoreAccess, WorkspaceSession } from "../sessions/sessionTypes";
import { FileDocumentView, type SideTaskRequest } from "../file-views/FileDocumentView";
import { useDarkTheme } from "../file-views/FileTabView";
import { openInAssociatedApplication } from "../file-views/fileCommands";
import { openInExplorer } from "../file-manager-menu/commands";
import type { AuxiliaryDockController } from "./dockController";
import { activeDockTab, clampDockWidth, dockWidth, visibleDockTabs, type DockTab } from "./dockTabs";
import { DockFilePicker } from "./DockFilePicker";
import { useDockState } from "./useDockState";
import "./auxiliaryDock.css";

export interface AuxiliaryDockProps {
    dock: AuxiliaryDockController;
    projectPath: string;
    /** The project's sessions. */
    sessions: readonly WorkspaceSession[];
    sessionStore: SessionStoreAccess;
    onNewSideTerminal(): void;
    onNewSideTask(): void;
    onStartSideTask(request: SideTaskRequest): Promise<boolean>;
    /** The task monitor's content; `shown` while its tab is the one shown. */
    taskMonitor(shown: boolean): ReactNode;
}

function reportFailure(error: unknown) {
    showToast.error(i18next.t("auxiliaryDock.actionFailed", { error: errorText(error) }));
}

export function AuxiliaryDock(props: AuxiliaryDockProps) {
    const { t } = useTranslation();
    const { dock, projectPath } = props;
    const open = useDockState(dock, (state) => state.open);
    const tabs = useDockState(dock, (state) => state.tabs);
    const active = useDockState(dock, (state) => activeDockTab(state, projectPath));
    const widths = useAuxiliaryDockStore((state) => state.widths);
    const [windowWidth, setWindowWidth] = useState(() => window.innerWidth || 1280);
    const [picking, setPicking] = useState(false);
    const drag = useRef<{ startX: number; startWidth: number } | null>(null);
    useEffect(() => {
        const onResize = () => setWindowWidth(window.innerWidth || 1280);
        window.addEventListener("resize", onResize);
        return () => window.removeEventListener("resize", onResize);
    }, []);

    const shown = visibleDockTabs({ open, tabs, activeTabIdByProject: {} }, projectPath);
    const width = dockWidth(widths, active.kind, windowWidth);
    const byId = new Map(props.sessions.map((session) => [session.id, session]));

    const addMenu: MenuProps = {
        items: [
            { key: "terminal", label: <span data-action="dock-new-terminal">{t("auxiliaryDock.newSideTerminal")}</span> },
            { key: "task", label: <span data-action="dock-new-task">{t("auxiliaryDock.newSideTask")}</span> },
            { key: "file", label: <span data-action="dock-open-file">{t("auxiliaryDock.openFile")}</span> },
        ],
        onClick: ({ key }) => {
            if (key === "terminal") props.onNewSideTerminal();
            else if (key === "task") props.onNewSideTask();
            else setPicking(true);
        },
    };

    const tabMenu = (tab: DockTab): MenuProps => {
        const items: NonNullable<MenuProps["items"]> = [];
        if (tab.kind === "file") {
            if (tab.preview) items.push({ key: "pin", label: <span data-dock-menu="pin">{t("auxiliaryDock.pin")}</span> });
            items.push(
                { key: "workspace", label: <span data-dock-menu="open-in-workspace">{t("auxiliaryDock.openInWorkspace")}</span> },
                { key: "reveal", label: <span data-dock-menu="reveal">{t("auxiliaryDock.reveal")}</span> },
                { key: "copy", label: <span data-dock-menu="copy-path">{t("auxiliaryDock.copyPath")}</span> },
                { key: "app", label: <span data-dock-menu="open-with-app">{t("auxiliaryDock.openWithApp")}</span> },
                { type: "divider" },
            );
        }
        if (tab.kind !== "task-monitor") items.push({ key: "close", label: <span data-dock-menu="close">{t("auxiliaryDock.close")}</span> });
        items.push(
            { key: "others", label: <span data-dock-menu="close-others">{t("auxiliaryDock.closeOthers")}</span> },
            { key: "all", label: <span data-dock-menu="close-all">{t("auxiliaryDock.closeAll")}</span> },
        );
        return {
            items,
            onClick: ({ key }) => {
                if (key === "pin") dock.pin(tab.id);
                else if (key === "workspace") void dock.openInWorkspace(tab.id);
                else if (key === "reveal") openInExplorer(tab.resourceId).catch(reportFailure);
                else if (key === "copy")
                    navigator.clipboard.writeText(tab.resourceId).then(() => showToast.success(t("auxiliaryDock.pathCopied")), reportFailure);
                else if (key === "app") openInAssociatedApplication(tab.resourceId).catch(reportFailure);
                else if (key === "close") void dock.close({ kind: "one", tabId: tab.id });
                else if (key === "others") void dock.close({ kind: "others", tabId: tab.id });
                else if (key === "all") void dock.close({ kind: "all" });
            },
        };
    };

    return (
        <aside className="mivora-dock" data-auxiliary-dock={open ? "open" : "closed"} data-dock-kind={active.kind} style={{ width, display: open ? undefined : "none" }}>
            <div
                className="mivora-dock-resize"
                role="separator"
                aria-label={t("auxiliaryDock.resize")}
                onPointerDown={(event) => {
                    drag.current = { startX: event.clientX, startWidth: width };
                    (event.target as HTMLElement).setPointerCapture?.(event.pointerId);
                }}
                onPointerMove={(event) => {
                    if (drag.current === null) return;
                    auxiliaryDockStore.getState().setWidth(active.kind, clampDockWidth(drag.current.startWidth + drag.current.startX - event.clientX));
                }}
                onPointerUp={() => {
                    drag.current = null;
                }}
            />
            <div className="mivora-dock-bar">
                <div className="mivora-dock-tabs" role="tablist">
                    {shown.map((tab) => (
                        <Dropdown key={tab.id} menu={tabMenu(tab)} trigger={["contextMenu"]}>
                            <div
                                role="tab"
                                className={`mivora-dock-tab${tab.id === active.id ? " is-active" : ""}${tab.preview ? " is-preview" : ""}`}
                                aria-selected={tab.id === active.id}
                                data-dock-tab={tab.id}
                                data-dock-tab-kind={tab.kind}
                                data-dock-preview={tab.preview ? "true" : "false"}
                                title={tab.kind === "file" ? tab.resourceId : undefined}
                                onClick={() => dock.activate(tab.id)}
                                onDoubleClick={() => dock.pin(tab.id)}
                            >
                                <span className="mivora-dock-tab-title">{tab.kind === "task-monitor" ? t("taskMonitor.title") : tab.title}</span>
                                {tab.kind !== "task-monitor" && (
                                    <span
                                        role="button"
                                        className="mivora-dock-tab-close"
                                        aria-label={t("auxiliaryDock.close")}
                                        data-dock-close={tab.id}
                                        onClick={(event) => {
                                            event.stopPropagation();
                                            void dock.close({ kind: "one", tabId: tab.id });
                                        }}
                                    >
                                        <CloseOutlined />
                                    </span>
                                )}
                            </div>
                        </Dropdown>
                    ))}
                </div>
                <Dropdown menu={addMenu} trigger={["click"]} placement="bottomRight">
                    <button type="button" className="mivora-dock-add" data-action="dock-add" aria-label={t("auxiliaryDock.add")}>
                        <PlusOutlined />
                    </button>
                </Dropdown>
            </div>
            <div className="mivora-dock-content">
                {shown.map((tab) => (
                    <div key={tab.id} className="mivora-dock-view" data-dock-view={tab.id} style={{ display: tab.id === active.id ? undefined : "none" }}>
                        {tab.kind === "task-monitor" ? (
                            props.taskMonitor(open && tab.id === active.id)
                        ) : tab.kind === "file" ? (
                            <DockFileView dock={dock} tab={tab} projectPath={projectPath} shown={open && tab.id === active.id} onStartSideTask={props.onStartSideTask} />
                        ) : (
                            <DockSessionView session={byId.get(tab.resourceId)} projectPath={projectPath} shown={open && tab.id === active.id} store={props.sessionStore} onClose={() => void dock.close({ kind: "one", tabId: tab.id })} onStartSideTask={props.onStartSideTask} />
                        )}
                    </div>
                ))}
            </div>
            {picking && (
                <DockFilePicker
                    projectPath={projectPath}
                    onPick={(path) => {
                        setPicking(false);
                        dock.openFile(path);
                    }}
                    onClose={() => setPicking(false)}
                />
            )}
        </aside>
    );
}

function DockFileView({ dock, tab, projectPath, shown, onStartSideTask }: { dock: AuxiliaryDockController; tab: DockTab; projectPath: string; shown: boolean; onStartSideTask(request: SideTaskRequest): Promise<boolean> }) {
    const dark = useDarkTheme();
    const fontSize = useAppStore((state) => state.editorFontSize);
    const { t } = useTranslation();
    return (
        <div className="mivora-dock-file" data-dock-file={tab.resourceId}>
            <div className="mivora-dock-file-bar">
                <button type="button" data-action="dock-open-in-workspace" onClick={() => void dock.openInWorkspace(tab.id)}>
                    {t("auxiliaryDock.openInWorkspace")}
                </button>
            </div>
            <div className="mivora-dock-file-body">
                <FileDocumentView
                    key={`${projectPath}\n${tab.resourceId}`}
                    projectPath={projectPath}
                    path={tab.resourceId}
                    active={shown}
                    dark={dark}
                    fontSize={fontSize}
                    toolbar={false}
                    onTyped={() => dock.pin(tab.id)}
                    onOpenProjectPath={(path) => dock.openFile(path)}
                    onStartSideTask={onStartSideTask}
                />
            </div>
        </div>
    );
}

function DockSessionView({ session, projectPath, shown, store, onClose, onStartSideTask }: { session: WorkspaceSession | undefined; projectPath: string; shown: boolean; store: SessionStoreAccess; onClose(): void; onStartSideTask(request: SideTaskRequest): Promise<boolean> }) {
    const appearance = useTerminalAppearance();
    if (session === undefined) return null;
    return (
        <TerminalView
            sessionId={session.id}
            projectPath={projectPath}
            active={session.isActive && session.status !== "starting"}
            focused={shown}
            session={session}
            stableCursor={agentProfileOf(session.agentId)?.quirks.stableCursor === true}
            {...appearance}
            onExit={(code) => store.update(session.id, { isActive: false, status: "stopped", exitCode: code })}
            onClose={onClose}
            onSessionPatch={(patch) => store.update(session.id, patch)}
            onStartSideTask={onStartSideTask}
        />
    );
}
