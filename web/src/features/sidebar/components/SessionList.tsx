// The sidebar's session list: the pinned, recent and stale groups, each row with its status word,
// unread count and relative time, and the row's menu (rename, retry the title, pin, archive, open
// the folder, copy the path, mark a failure handled). Every text from outside (names, labels) is
// drawn as text.
import { useEffect, useState } from "react";
import { Button, Dropdown, Input, type MenuProps } from "antd";
import { InboxOutlined, MoreOutlined } from "@ant-design/icons";
import { useTranslation } from "react-i18next";
import { PromptModal } from "../../../components/PromptModal";
import { RELATIVE_TIME_REFRESH_MS, relativeTime, SIDEBAR_GROUPS, type SidebarGroup, type SidebarSessionGroups, type SidebarSessionItem } from "../sidebarItems";

export interface SidebarSessionActions {
    onRename(sessionId: string, name: string): void;
    onRetryTitle(sessionId: string): void;
    onTogglePin(sessionId: string, pinned: boolean): void;
    onArchive(sessionId: string): void;
    /** The stale sessions, once the user confirmed. */
    onArchiveStale(sessionIds: string[]): void;
    onOpenFolder(sessionId: string): void;
    onCopyPath(sessionId: string): void;
    onResolveFailure(sessionId: string): void;
}

export interface SessionListProps {
    groups: SidebarSessionGroups;
    activeSessionId: string | null;
    collapsedGroups?: Partial<Record<SidebarGroup, boolean>>;
    onToggleGroup?(group: SidebarGroup, collapsed: boolean): void;
    onOpenSession(sessionId: string): void;
    actions?: SidebarSessionActions;
    /** The clock the relative times are drawn from. */
    now?: () => number;
}

const KNOWN_STATUSES = new Set(["starting", "running", "waiting", "idle", "stopped", "error", "completed"]);
const GROUP_TEXT_KEYS: Record<SidebarGroup, string> = { pinned: "sidebar.pinnedSessions", recent: "sidebar.recentSessions", stale: "sidebar.staleSessions" };
/** What the retry entry's tooltip says for the last failure of a generation. */
const RETRY_REASON_KEYS: Record<string, string> = {
    "invalid-title": "sidebar.sessionTitle.invalidTitle",
    "title-generation-busy": "sidebar.sessionTitle.busy",
    "title-generation-cancelled": "sidebar.sessionTitle.cancelled",
};

type MenuAction = "rename" | "retry-title" | "pin" | "unpin" | "archive" | "open-folder" | "copy-path" | "resolve-failure";

/** Draws again every minute, so that relative times stay true. */
function useMinuteClock(now: () => number): number {
    const [time, setTime] = useState(now);
    useEffect(() => {
        const timer = setInterval(() => setTime(now()), RELATIVE_TIME_REFRESH_MS);
        return () => clearInterval(timer);
    }, [now]);
    return time;
}

const wallClock = () => Date.now();

export function SessionList(props: SessionListProps) {
    const { t } = useTranslation();
    const now = useMinuteClock(props.now ?? wallClock);
    const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);
    const [confirmingStale, setConfirmingStale] = useState(false);
    const { groups, actions } = props;
    const all = [...groups.pinned, ...groups.recent, ...groups.stale];
    if (all.length === 0) return <p className="mivora-sidebar-empty">{t("sidebar.noSessions")}</p>;

    const retryReason = (session: SidebarSessionItem): string => {
        const retry = session.titleRetry;
        if (!retry.shown) return "";
        if (!retry.enabled) return t("sidebar.sessionTitle.generating");
        if (retry.lastError === null) return t("sidebar.sessionTitle.retryHint");
        const key = RETRY_REASON_KEYS[retry.lastError];
        return key === undefined ? t("sidebar.sessionTitle.failed", { error: retry.lastError }) : t(key);
    };

    const run = (session: SidebarSessionItem, action: MenuAction) => {
        if (actions === undefined) return;
        switch (action) {
            case "rename":
                setRenaming({ id: session.id, name: session.name });
                break;
            case "retry-title":
                actions.onRetryTitle(session.id);
                break;
            case "pin":
            case "unpin":
                actions.onTogglePin(session.id, action === "pin");
                break;
            case "archive":
                actions.onArchive(session.id);
                break;
            case "open-folder":
                actions.onOpenFolder(session.id);
                break;
            case "copy-path":
                actions.onCopyPath(session.id);
                break;
            case "resolve-failure":
                actions.onResolveFailure(session.id);
                break;
        }
    };

    const menuFor = (session: SidebarSessionItem): MenuProps => {
        const entry = (action: MenuAction, textKey: string, extra: { disabled?: boolean; reason?: string } = {}) => ({
            key: action,
            disabled: extra.disabled,
            "data-menu-action": action,
            label: extra.reason === undefined ? t(textKey) : <span title={extra.reason} data-title-reason={extra.reason}>{t(textKey)}</span>,
        });
        const items: NonNullable<MenuProps["items"]> = [entry("rename", "sidebar.renameSession")];
        if (session.titleRetry.shown) items.push(entry("retry-title", "sidebar.sessionTitle.retry", { disabled: !session.titleRetry.enabled, reason: retryReason(session) }));
        items.push(session.pinned ? entry("unpin", "sidebar.unpinSession") : entry("pin", "sidebar.pinSession"));
        items.push(entry("archive", "sidebar.archiveSession"));
        items.push({ type: "divider" });
        items.push(entry("open-folder", "sidebar.openSessionFolder"), entry("copy-path", "sidebar.copySessionPath"));
        if (session.openFailure) items.push(entry("resolve-failure", "sidebar.attentionResolveFailure"));
        return {
            items,
            onClick: ({ key, domEvent }) => {
                domEvent.stopPropagation();
                run(session, key as MenuAction);
            },
        };
    };

    const row = (session: SidebarSessionItem) => {
        const known = KNOWN_STATUSES.has(session.status);
        const status = known ? session.status : "idle";
        const statusText = known ? t(`sidebar.sessionStatus.${status}`) : session.status;
        const ago = relativeTime(session.latestAt, now);
        const agoText = "count" in ago ? t(ago.key, { count: ago.count }) : t(ago.key);
        const open = (
            <button
                type="button"
                className="mivora-session-row"
                data-session-id={session.id}
                data-status={status}
                aria-current={session.id === props.activeSessionId ? "true" : undefined}
                title={`${session.name} · ${session.agentLabel} · ${statusText}`}
                onClick={() => props.onOpenSession(session.id)}
            >
                <span className="mivora-status-dot" data-status={status} role="img" aria-label={statusText} />
                <span className="mivora-session-text">
                    <span className="mivora-session-name">{session.name}</span>
                    <span className="mivora-session-meta">
                        <span className="mivora-session-agent">{session.agentLabel}</span>
                        <span className="mivora-session-status">{statusText}</span>
                        <span className="mivora-session-time">{agoText}</span>
                    </span>
                </span>
                {session.unreadCount > 0 && (
                    <span className="mivora-session-unread" role="status" aria-label={t("sidebar.unreadCount", { count: session.unreadCount })}>
                        {session.unreadCount > 99 ? "99+" : session.unreadCount}
                    </span>
                )}
            </button>
        );
        return (
            <li key={session.id} className="mivora-session-item">
                {actions === undefined ? (
                    open
                ) : (
                    <>
                        <Dropdown trigger={["contextMenu"]} menu={menuFor(session)} destroyOnHidden>
                            {open}
                        </Dropdown>
                        <Dropdown trigger={["click"]} menu={menuFor(session)} destroyOnHidden>
                            <button type="button" className="mivora-sidebar-icon-button mivora-session-more" data-action="session-menu" aria-label={t("sidebar.sessionActions")}>
                                <MoreOutlined />
                            </button>
                        </Dropdown>
                    </>
                )}
            </li>
        );
    };

    return (
        <>
            {SIDEBAR_GROUPS.map((group) => {
                const items = groups[group];
                if (items.length === 0) return null;
                const collapsed = props.collapsedGroups?.[group] === true;
                return (
                    <section key={group} className="mivora-session-group" data-group={group}>
                        <div className="mivora-session-group-title">
                            <button type="button" className="mivora-session-group-toggle" aria-expanded={!collapsed} onClick={() => props.onToggleGroup?.(group, !collapsed)}>
                                {t(GROUP_TEXT_KEYS[group])} <span className="mivora-session-group-count">{items.length}</span>
                            </button>
                            {group === "stale" && actions !== undefined && (
                                <button
                                    type="button"
                                    className="mivora-sidebar-icon-button"
                                    data-action="archive-stale"
                                    aria-label={t("sidebar.archiveStaleSessions")}
                                    title={t("sidebar.archiveStaleSessions")}
                                    onClick={() => setConfirmingStale(true)}
                                >
                                    <InboxOutlined />
                                </button>
                            )}
                        </div>
                        {!collapsed && <ul className="mivora-session-list">{items.map(row)}</ul>}
                    </section>
                );
            })}
            <PromptModal open={renaming !== null} width={420} title={t("sidebar.renameSession")} busy={false} dialog="rename-session" onCancel={() => setRenaming(null)}>
                {renaming !== null && (
                    <form
                        onSubmit={(event) => {
                            event.preventDefault();
                            if (renaming.name.trim() === "") return;
                            actions?.onRename(renaming.id, renaming.name);
                            setRenaming(null);
                        }}
                    >
                        <Input autoFocus value={renaming.name} maxLength={200} aria-label={t("sidebar.renameSession")} onChange={(event) => setRenaming({ ...renaming, name: event.target.value })} />
                        <div className="mivora-sidebar-dialog-buttons">
                            <Button data-action="rename-cancel" onClick={() => setRenaming(null)}>
                                {t("sidebar.cancel")}
                            </Button>
                            <Button type="primary" htmlType="submit" data-action="rename-confirm" disabled={renaming.name.trim() === ""}>
                                {t("sidebar.confirm")}
                            </Button>
                        </div>
                    </form>
                )}
            </PromptModal>
            <PromptModal open={confirmingStale} width={420} title={t("sidebar.archiveStaleConfirmTitle", { count: groups.stale.length })} busy={false} dialog="archive-stale" onCancel={() => setConfirmingStale(false)}>
                <p>{t("sidebar.archiveStaleConfirmDescription", { count: groups.stale.length })}</p>
                <div className="mivora-sidebar-dialog-buttons">
                    <Button data-action="archive-stale-cancel" onClick={() => setConfirmingStale(false)}>
                        {t("sidebar.cancel")}
                    </Button>
                    <Button
                        type="primary"
                        danger
                        data-action="archive-stale-confirm"
                        onClick={() => {
                            setConfirmingStale(false);
                            actions?.onArchiveStale(groups.stale.map((session) => session.id));
                        }}
                    >
                        {t("sidebar.archiveStaleSessions")}
                    </Button>
                </div>
            </PromptModal>
        </>
    );
}
