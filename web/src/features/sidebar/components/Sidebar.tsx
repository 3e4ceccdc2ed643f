// The project sidebar: a resizable, collapsible column with the sessions, project and git
// sections.
import { useRef, type PointerEvent as ReactPointerEvent } from "react";
import { Tooltip } from "antd";
import { BranchesOutlined, CodeOutlined, FolderOutlined, MenuFoldOutlined, MenuUnfoldOutlined, PlusOutlined } from "@ant-design/icons";
import { useTranslation } from "react-i18next";
import { usePointerDrag } from "../../../components/usePointerDrag";
import { SIDEBAR_WIDTH_DEFAULT, SIDEBAR_WIDTH_MAX, SIDEBAR_WIDTH_MIN } from "../sidebarSlice";
import "./sidebar.css";

export function clampSidebarWidth(width: number): number {
    if (!Number.isFinite(width)) return SIDEBAR_WIDTH_DEFAULT;
    return Math.round(Math.min(SIDEBAR_WIDTH_MAX, Math.max(SIDEBAR_WIDTH_MIN, width)));
}

export type SidebarSection = "sessions" | "project" | "git";
export const SIDEBAR_SECTIONS: readonly SidebarSection[] = ["sessions", "project", "git"];

export interface SidebarSessionItem {
    id: string;
    name: string;
    /** The agent's name as shown to the user. */
    agentLabel: string;
    status: string;
    unread?: boolean;
}

export interface SidebarProps {
    width: number;
    collapsed: boolean;
    section: SidebarSection;
    sessions: SidebarSessionItem[];
    activeSessionId: string | null;
    onWidthChange(width: number): void;
    onCollapsedChange(collapsed: boolean): void;
    onSectionChange(section: SidebarSection): void;
    onOpenSession(sessionId: string): void;
    /** Opens a plain shell tab in the active pane. */
    onNewTerminal?(): void;
}

const SECTION_ICONS = { sessions: <CodeOutlined />, project: <FolderOutlined />, git: <BranchesOutlined /> } as const;
const SECTION_TEXT_KEYS = { sessions: "sidebar.sessions", project: "sidebar.project", git: "sidebar.git" } as const;
const KNOWN_STATUSES = new Set(["starting", "running", "waiting", "idle", "stopped", "error", "completed"]);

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
                        {props.sessions.length === 0 ? (
                            <p className="mivora-sidebar-empty">{t("sidebar.noSessions")}</p>
                        ) : (
                            <ul className="mivora-session-list">
                                {props.sessions.map((session) => (
                                    <SessionRow key={session.id} session={session} active={session.id === props.activeSessionId} onOpen={props.onOpenSession} />
                                ))}
                            </ul>
                        )}
                    </>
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

function SessionRow({ session, active, onOpen }: { session: SidebarSessionItem; active: boolean; onOpen(id: string): void }) {
    const { t } = useTranslation();
    const status = KNOWN_STATUSES.has(session.status) ? session.status : "idle";
    const statusText = KNOWN_STATUSES.has(session.status) ? t(`sidebar.sessionStatus.${status}`) : session.status;
    return (
        <li>
            <button
                type="button"
                className="mivora-session-row"
                data-session-id={session.id}
                aria-current={active ? "true" : undefined}
                title={`${session.name} · ${session.agentLabel} · ${statusText}`}
                onClick={() => onOpen(session.id)}
            >
                <span className="mivora-status-dot" data-status={status} role="img" aria-label={statusText} />
                <span className="mivora-session-text">
                    <span className="mivora-session-name">{session.name}</span>
                    <span className="mivora-session-agent">{session.agentLabel}</span>
                </span>
                {session.unread === true && <span className="mivora-session-unread" aria-label={t("sidebar.unread")} />}
            </button>
        </li>
    );
}
