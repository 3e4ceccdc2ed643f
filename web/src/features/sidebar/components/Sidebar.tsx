// The project sidebar: a resizable, collapsible column with the sessions, project and git
// sections.
import { useRef, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";
import { Tooltip } from "antd";
import { BranchesOutlined, CodeOutlined, FolderOutlined, MenuFoldOutlined, MenuUnfoldOutlined, PlusOutlined } from "@ant-design/icons";
import { useTranslation } from "react-i18next";
import { usePointerDrag } from "../../../components/usePointerDrag";
import type { SidebarGroup, SidebarSessionGroups } from "../sidebarItems";
import { SIDEBAR_WIDTH_DEFAULT, SIDEBAR_WIDTH_MAX, SIDEBAR_WIDTH_MIN } from "../sidebarSlice";
import { SessionList, type SidebarSessionActions } from "./SessionList";
import "./sidebar.css";

export function clampSidebarWidth(width: number): number {
    if (!Number.isFinite(width)) return SIDEBAR_WIDTH_DEFAULT;
    return Math.round(Math.min(SIDEBAR_WIDTH_MAX, Math.max(SIDEBAR_WIDTH_MIN, width)));
}

export type SidebarSection = "sessions" | "project" | "git";
export const SIDEBAR_SECTIONS: readonly SidebarSection[] = ["sessions", "project", "git"];

export interface SidebarProps {
    width: number;
    collapsed: boolean;
    section: SidebarSection;
    /** The project's sessions in their groups. */
    groups: SidebarSessionGroups;
    activeSessionId: string | null;
    /** Which groups are folded. */
    collapsedGroups?: Partial<Record<SidebarGroup, boolean>>;
    onToggleGroup?(group: SidebarGroup, collapsed: boolean): void;
    /** What a session's menu does; without it rows have no menu. */
    sessionActions?: SidebarSessionActions;
    /** The clock of the relative times. */
    now?: () => number;
    onWidthChange(width: number): void;
    onCollapsedChange(collapsed: boolean): void;
    onSectionChange(section: SidebarSection): void;
    onOpenSession(sessionId: string): void;
    /** Opens a plain shell tab in the active pane. */
    onNewTerminal?(): void;
    /** The git section's content (the git panel), and a count shown on its tab. */
    gitPanel?: ReactNode;
    gitBadge?: number;
    /** The content of the "project" section: the project's file tree. */
    projectPanel?: ReactNode;
}

const SECTION_ICONS = { sessions: <CodeOutlined />, project: <FolderOutlined />, git: <BranchesOutlined /> } as const;
const SECTION_TEXT_KEYS = { sessions: "sidebar.sessions", project: "sidebar.project", git: "sidebar.git" } as const;

export function Sidebar(props: SidebarProps) {
    const { t } = useTranslation();
    const { collapsed, section } = props;
    const width = clampSidebarWidth(props.width);
    const live = useRef(props.onWidthChange);
    live.current = props.onWidthChange;
    const beginDrag = usePointerDrag("mivora-sidebar-resizing");

    const startResize = (event: ReactPointerEvent<HTMLDivElement>) => {
        if (event.button !== 0) return;
        const startX = event.clientX;
        const startWidth = width;
        beginDrag(event, (x) => live.current(clampSidebarWidth(startWidth + x - startX)));
    };

    const newTerminal =
        props.onNewTerminal === undefined ? null : (
            <Tooltip title={t("sidebar.newTerminal")} placement={collapsed ? "right" : "bottom"}>
                <button type="button" className="mivora-sidebar-icon-button" data-action="new-terminal" aria-label={t("sidebar.newTerminal")} onClick={props.onNewTerminal}>
                    <PlusOutlined />
                </button>
            </Tooltip>
        );

    if (collapsed) {
        return (
            <aside className="mivora-sidebar mivora-sidebar-collapsed" data-collapsed="true">
                <Tooltip title={t("sidebar.expand")} placement="right">
                    <button type="button" className="mivora-sidebar-icon-button" data-action="sidebar-expand" aria-label={t("sidebar.expand")} onClick={() => props.onCollapsedChange(false)}>
                        <MenuUnfoldOutlined />
                    </button>
                </Tooltip>
                {SIDEBAR_SECTIONS.map((name) => (
                    <Tooltip key={name} title={t(SECTION_TEXT_KEYS[name])} placement="right">
                        <button
                            type="button"
                            className="mivora-sidebar-icon-button"
                            data-section={name}
                            aria-label={t(SECTION_TEXT_KEYS[name])}
                            aria-pressed={section === name}
                            onClick={() => {
                                props.onSectionChange(name);
                                props.onCollapsedChange(false);
                            }}
                        >
                            {SECTION_ICONS[name]}
                        </button>
                    </Tooltip>
                ))}
                {newTerminal}
            </aside>
        );
    }

    return (
        <aside className="mivora-sidebar" data-collapsed="false" style={{ width }}>
            <div className="mivora-sidebar-header">
                <div className="mivora-sidebar-tabs" role="tablist" aria-orientation="horizontal">
                    {SIDEBAR_SECTIONS.map((name) => (
                        <button
                            key={name}
                            type="button"
                            role="tab"
                            data-section={name}
                            aria-selected={section === name}
                            className="mivora-sidebar-tab"
                            onClick={() => props.onSectionChange(name)}
                        >
                            {SECTION_ICONS[name]}
                            <span>{t(SECTION_TEXT_KEYS[name])}</span>
                            {name === "git" && props.gitBadge !== undefined && props.gitBadge > 0 && (
                                <span className="mivora-sidebar-badge" data-git-change-count>
                                    {props.gitBadge}
                                </span>
                            )}
                        </button>
                    ))}
                </div>
                <Tooltip title={t("sidebar.collapse")}>
                    <button type="button" className="mivora-sidebar-icon-button" data-action="sidebar-collapse" aria-label={t("sidebar.collapse")} onClick={() => props.onCollapsedChange(true)}>
                        <MenuFoldOutlined />
                    </button>
                </Tooltip>
            </div>
            <div className="mivora-sidebar-body" role="tabpanel" data-section-panel={section}>
                {section === "sessions" ? (
                    <>
                        <div className="mivora-sidebar-section-title">
                            <span>{t("sidebar.sessions")}</span>
                            {newTerminal}
                        </div>
                        <SessionList
                            groups={props.groups}
                            activeSessionId={props.activeSessionId}
                            collapsedGroups={props.collapsedGroups}
                            onToggleGroup={props.onToggleGroup}
                            onOpenSession={props.onOpenSession}
                            actions={props.sessionActions}
                            now={props.now}
                        />
                    </>
                ) : section === "git" && props.gitPanel !== undefined ? (
                    props.gitPanel
                ) : section === "project" && props.projectPanel !== undefined ? (
                    props.projectPanel
                ) : (
                    <>
                        <div className="mivora-sidebar-section-title">
                            <span>{t(SECTION_TEXT_KEYS[section])}</span>
                        </div>
                        <p className="mivora-sidebar-empty">{t("sidebar.sectionEmpty")}</p>
                    </>
                )}
            </div>
            <div
                className="mivora-sidebar-resizer"
                role="separator"
                aria-orientation="vertical"
                aria-label={t("sidebar.resize")}
                aria-valuemin={SIDEBAR_WIDTH_MIN}
                aria-valuemax={SIDEBAR_WIDTH_MAX}
                aria-valuenow={width}
                onPointerDown={startResize}
                onDoubleClick={() => props.onWidthChange(SIDEBAR_WIDTH_DEFAULT)}
            />
        </aside>
    );
}
