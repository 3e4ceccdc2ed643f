// The window's title bar: logo and name, the project switcher, the drag area, an optional slot for
// the auxiliary-dock toggle, and the minimise, maximise/restore and close buttons.
import { GitCloneDialog, useCloneEvents } from "../../features/git/GitCloneDialog";
import { memo, useCallback, useEffect, useState, type MouseEvent as ReactMouseEvent, type ReactNode } from "react";
import { Dropdown, Tooltip, type MenuProps } from "antd";
import { BlockOutlined, BorderOutlined, CloseOutlined, DownOutlined, FieldTimeOutlined, FolderOpenOutlined, MinusOutlined } from "@ant-design/icons";
import { useTranslation } from "react-i18next";
import { ProjectAvatar, type ProjectEntry } from "../../features/project-windows/components/ProjectAvatar";
import { ProjectIconEditor } from "../../features/project-icons/ProjectIconEditor";
import { CreateProjectDialog } from "../../features/project-creation/CreateProjectDialog";
import { closeWindow, isWindowMaximized, minimizeWindow, startWindowDragging, toggleMaximizeWindow } from "../../bridge/commands";
import "./titleBar.css";

export interface TitleBarProps {
    currentProject: ProjectEntry | null;
    recentProjects: ProjectEntry[];
    onSelectProject(path: string): void;
    onOpenFolder(): void;
    /** The auxiliary-dock toggle, when the window shows a project. */
    dockToggle?: ReactNode;
    /** The update badge, while an update is known. */
    updateBadge?: ReactNode;
    /** The file-name finder, when the window shows a project. */
    quickSearch?: ReactNode;
    /** The quick-command menu, when the window shows a project. */
    quickCommands?: ReactNode;
    /** Opens the scheduled-tasks tab. */
    onOpenScheduledTasks?: () => void;
    /** The button that shows the remote hosts' workspace. */
    remoteToggle?: ReactNode;
}

const RESIZE_SETTLE_MS = 120;

// Pointer downs on these start no window drag: they belong to a control.
const INTERACTIVE = "button, a, input, textarea, select, [role='button'], [role='menuitem'], [data-no-drag]";

function logWindowError(operation: string) {
    return (error: unknown) => console.warn(`Could not ${operation} the window:`, error);
}

export const TitleBar = memo(function TitleBar({ currentProject, recentProjects, onSelectProject, onOpenFolder, dockToggle, updateBadge, quickSearch, quickCommands, onOpenScheduledTasks, remoteToggle }: TitleBarProps) {
    const { t } = useTranslation();
    const [maximized, setMaximized] = useState(false);

    const refreshMaximized = useCallback(() => {
        isWindowMaximized().then(setMaximized, logWindowError("read the state of"));
    }, []);

    useEffect(() => {
        refreshMaximized();
        // A resize by the window manager comes as a stream of events: ask once it has settled.
        let timer: ReturnType<typeof setTimeout> | null = null;
        const onResize = () => {
            if (timer !== null) clearTimeout(timer);
            timer = setTimeout(() => {
                timer = null;
                refreshMaximized();
            }, RESIZE_SETTLE_MS);
        };
        window.addEventListener("resize", onResize);
        return () => {
            window.removeEventListener("resize", onResize);
            if (timer !== null) clearTimeout(timer);
        };
    }, [refreshMaximized]);

    const toggleMaximized = () => {
        toggleMaximizeWindow().then(refreshMaximized, logWindowError("maximise"));
    };

    const onBarMouseDown = (event: ReactMouseEvent<HTMLElement>) => {
        if (event.button !== 0) return;
        const target = event.target as Element | null;
        // Menus and tooltips are drawn elsewhere in the page; their events still bubble up here.
        if (target === null || !event.currentTarget.contains(target) || target.closest(INTERACTIVE) !== null) return;
        // The second press of a double click toggles the maximised state instead of dragging.
        if (event.detail >= 2) {
            toggleMaximized();
            return;
        }
        startWindowDragging().catch(logWindowError("drag"));
    };

    const [editingIcon, setEditingIcon] = useState(false);
    const [creatingProject, setCreatingProject] = useState(false);
    const [cloning, setCloning] = useState(false);
    useCloneEvents(onSelectProject);
    const others = recentProjects.filter((project) => project.path !== currentProject?.path);
    const menu: MenuProps = {
        items: [
            ...(others.length === 0
                ? [{ key: "none", disabled: true, label: t("titleBar.noRecentProjects") }]
                : [
                      {
                          type: "group" as const,
                          key: "recent",
                          label: t("titleBar.recentProjects"),
                          children: others.map((project) => ({
                              key: `project:${project.path}`,
                              label: (
                                  <span className="mivora-switcher-item" title={project.path} data-recent-project-menu={project.path}>
                                      <ProjectAvatar project={project} size={16} />
                                      <span className="mivora-switcher-name">{project.name}</span>
                                  </span>
                              ),
                          })),
                      },
                  ]),
            { type: "divider" as const },
            ...(currentProject !== null ? [{ key: "edit-icon", label: <span data-action="edit-project-icon">{t("projectIcons.edit")}</span> }] : []),
            { key: "create-project", label: <span data-action="switcher-create-project">{t("projectLauncher.createProject")}</span> },
            { key: "clone-repository", label: <span data-action="switcher-clone-repository">{t("projectLauncher.cloneRepository")}</span> },
            { key: "open-folder", icon: <FolderOpenOutlined />, label: t("titleBar.openFolder") },
        ],
        onClick: ({ key }) => {
            if (key === "open-folder") onOpenFolder();
            else if (key === "edit-icon") setEditingIcon(true);
            else if (key === "create-project") setCreatingProject(true);
            else if (key === "clone-repository") setCloning(true);
            else if (key.startsWith("project:")) onSelectProject(key.slice("project:".length));
        },
    };

    return (
        <header className="mivora-titlebar" onMouseDown={onBarMouseDown}>
            {currentProject !== null && editingIcon && <ProjectIconEditor projectPath={currentProject.path} open onClose={() => setEditingIcon(false)} />}
            {creatingProject && <CreateProjectDialog open onClose={() => setCreatingProject(false)} onCreated={onSelectProject} />}
            {cloning && <GitCloneDialog open onClose={() => setCloning(false)} />}
            <span className="mivora-titlebar-brand">
                <svg className="mivora-titlebar-logo" viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">
                    <rect x="1" y="1" width="14" height="14" rx="3.5" fill="currentColor" opacity="0.18" />
                    <path d="M4 11.5V4.5l4 4 4-4v7" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" />
                </svg>
                <span className="mivora-titlebar-name">Mivora</span>
            </span>
            <Dropdown menu={menu} trigger={["click"]} placement="bottomLeft">
                <button type="button" className="mivora-switcher" data-action="project-switcher" aria-label={t("titleBar.switchProject")}>
                    {currentProject !== null && <ProjectAvatar project={currentProject} size={16} />}
                    <span className="mivora-switcher-name" title={currentProject?.path}>
                        {currentProject?.name ?? t("titleBar.noProject")}
                    </span>
                    <DownOutlined className="mivora-switcher-caret" />
                </button>
            </Dropdown>
            {quickSearch !== undefined && <span className="mivora-titlebar-slot">{quickSearch}</span>}
            {quickCommands !== undefined && <span className="mivora-titlebar-slot">{quickCommands}</span>}
            <div className="mivora-titlebar-drag" data-drag-area="" />
            {onOpenScheduledTasks !== undefined && (
                <span className="mivora-titlebar-slot">
                    <Tooltip title={t("titleBar.scheduledTasks")}>
                        <button type="button" className="mivora-titlebar-button" data-action="open-scheduled-tasks" aria-label={t("titleBar.scheduledTasks")} onClick={onOpenScheduledTasks}>
                            <FieldTimeOutlined />
                        </button>
                    </Tooltip>
                </span>
            )}
            {remoteToggle !== undefined && <span className="mivora-titlebar-slot">{remoteToggle}</span>}
            {updateBadge !== undefined && <span className="mivora-titlebar-slot">{updateBadge}</span>}
            {dockToggle !== undefined && <span className="mivora-titlebar-slot">{dockToggle}</span>}
            <span className="mivora-window-controls">
                <Tooltip title={t("titleBar.minimize")}>
                    <button type="button" data-action="window-minimize" aria-label={t("titleBar.minimize")} onClick={() => void minimizeWindow().catch(logWindowError("minimise"))}>
                        <MinusOutlined />
                    </button>
                </Tooltip>
                <Tooltip title={t(maximized ? "titleBar.restore" : "titleBar.maximize")}>
                    <button
                        type="button"
                        data-action="window-maximize"
                        data-maximized={maximized ? "true" : "false"}
                        aria-label={t(maximized ? "titleBar.restore" : "titleBar.maximize")}
                        onClick={toggleMaximized}
                    >
                        {maximized ? <BlockOutlined /> : <BorderOutlined />}
                    </button>
                </Tooltip>
                <Tooltip title={t("titleBar.close")}>
                    <button
                        type="button"
                        className="mivora-window-close"
                        data-action="window-close"
                        aria-label={t("titleBar.close")}
                        onClick={() => void closeWindow().catch(logWindowError("close"))}
                    >
                        <CloseOutlined />
                    </button>
                </Tooltip>
            </span>
        </header>
    );
});
