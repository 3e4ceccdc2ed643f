// One pane's tab bar: the tabs in their order, dragging tabs within and between panes, the tab
// context menu and the pane's split buttons.
import { useState, type DragEvent as ReactDragEvent, type ReactNode } from "react";
import { Dropdown, Tooltip, type MenuProps } from "antd";
import { BorderHorizontalOutlined, BorderVerticleOutlined, CloseOutlined, PlusOutlined } from "@ant-design/icons";
import { useTranslation } from "react-i18next";
import "./paneTabBar.css";

/** The drag data type of a tab being dragged; its value is a `TabDragPayload` as JSON. */
export const TAB_DRAG_TYPE = "application/x-mivora-tab";

export interface TabDragPayload {
    tabId: string;
    paneId: string;
}

export type DropPosition = "before" | "after";
export type PaneSplitSide = "right" | "down";

export interface PaneTabItem {
    id: string;
    kind: string;
    title: string;
    dirty?: boolean;
    preview?: boolean;
    /** A session tab whose session is still starting. */
    starting?: boolean;
    icon?: ReactNode;
}

export type TabMenuAction = "restart" | "close" | "close-others" | "close-all" | "split-right" | "split-down" | "open-in-file-manager";

export interface TabMenuEntry {
    action: TabMenuAction;
    disabled: boolean;
}

/** The context menu of a tab: which entries it has and which of them are disabled. */
export function tabMenuEntries(tab: Pick<PaneTabItem, "kind" | "starting">, tabCount: number, hasProject: boolean): TabMenuEntry[] {
    const entries: TabMenuEntry[] = [];
    if (tab.kind === "session") entries.push({ action: "restart", disabled: tab.starting === true });
    entries.push({ action: "close", disabled: false });
    entries.push({ action: "close-others", disabled: tabCount <= 1 });
    entries.push({ action: "close-all", disabled: false });
    entries.push({ action: "split-right", disabled: !hasProject });
    entries.push({ action: "split-down", disabled: !hasProject });
    if (tab.kind === "session" || tab.kind === "file") entries.push({ action: "open-in-file-manager", disabled: false });
    return entries;
}

const MENU_TEXT_KEYS: Record<TabMenuAction, string> = {
    restart: "tabBar.restart",
    close: "tabBar.close",
    "close-others": "tabBar.closeOthers",
    "close-all": "tabBar.closeAll",
    "split-right": "tabBar.splitRight",
    "split-down": "tabBar.splitDown",
    "open-in-file-manager": "tabBar.openInFileManager",
};

export function readTabDragPayload(data: Pick<DataTransfer, "getData"> | null): TabDragPayload | null {
    if (data === null) return null;
    try {
        const value: unknown = JSON.parse(data.getData(TAB_DRAG_TYPE));
        if (typeof value !== "object" || value === null) return null;
        const { tabId, paneId } = value as Record<string, unknown>;
        return typeof tabId === "string" && typeof paneId === "string" ? { tabId, paneId } : null;
    } catch {
        return null;
    }
}

function carriesTab(event: ReactDragEvent): boolean {
    return Array.from(event.dataTransfer?.types ?? []).includes(TAB_DRAG_TYPE);
}

/** Which half of the tab under the pointer the drop lands in. */
function positionWithin(event: ReactDragEvent<HTMLElement>): DropPosition {
    const rect = event.currentTarget.getBoundingClientRect();
    return event.clientX < rect.left + rect.width / 2 ? "before" : "after";
}

/** Drop handlers for a pane's content area: a tab dragged there from another pane moves to the
 * end of this pane. */
export function paneDropTargetProps(
    paneId: string,
    onMove: PaneTabBarProps["onMove"],
): { onDragOver(event: ReactDragEvent<HTMLElement>): void; onDrop(event: ReactDragEvent<HTMLElement>): void } {
    return {
        onDragOver(event) {
            if (!carriesTab(event)) return;
            event.preventDefault();
            event.dataTransfer.dropEffect = "move";
        },
        onDrop(event) {
            const payload = readTabDragPayload(event.dataTransfer);
            if (payload === null) return;
            event.preventDefault();
            if (payload.paneId !== paneId) onMove(payload.tabId, payload.paneId, paneId, null, "after");
        },
    };
}

export interface PaneTabBarProps {
    paneId: string;
    tabs: PaneTabItem[];
    activeTabId: string | null;
    hasProject: boolean;
    /** The close-tab shortcut as shown to the user, e.g. "Ctrl+W". */
    closeShortcut?: string;
    onActivate(tabId: string): void;
    onClose(tabId: string): void;
    onCloseOthers(tabId: string): void;
    onCloseAll(paneId: string): void;
    onRestart(tabId: string): void;
    /** From the menu of a tab, or from the pane's buttons with its active tab (null when it has none). */
    onSplit(tabId: string | null, side: PaneSplitSide): void;
    onOpenInFileManager(tabId: string): void;
    /** Opens the new-session dialog; no button without it. */
    onNewSession?(): void;
    onReorder(tabId: string, targetTabId: string, position: DropPosition): void;
    onMove(tabId: string, fromPaneId: string, toPaneId: string, targetTabId: string | null, position: DropPosition): void;
}

export function PaneTabBar(props: PaneTabBarProps) {
    const { t } = useTranslation();
    const { paneId, tabs, activeTabId, hasProject } = props;
    const [dropMark, setDropMark] = useState<{ tabId: string | null; position: DropPosition } | null>(null);

    const drop = (payload: TabDragPayload, targetTabId: string | null, position: DropPosition) => {
        if (payload.paneId !== paneId) {
            props.onMove(payload.tabId, payload.paneId, paneId, targetTabId, position);
            return;
        }
        if (!tabs.some((tab) => tab.id === payload.tabId)) return;
        // A drop on the bar's blank part puts the tab at the end of its own pane.
        const target = targetTabId ?? tabs.at(-1)?.id ?? null;
        if (target === null || target === payload.tabId) return;
        props.onReorder(payload.tabId, target, targetTabId === null ? "after" : position);
    };

    const runMenu = (tabId: string, action: TabMenuAction) => {
        switch (action) {
            case "restart":
                props.onRestart(tabId);
                break;
            case "close":
                props.onClose(tabId);
                break;
            case "close-others":
                props.onCloseOthers(tabId);
                break;
            case "close-all":
                props.onCloseAll(paneId);
                break;
            case "split-right":
                props.onSplit(tabId, "right");
                break;
            case "split-down":
                props.onSplit(tabId, "down");
                break;
            case "open-in-file-manager":
                props.onOpenInFileManager(tabId);
                break;
        }
    };

    const menuFor = (tab: PaneTabItem): MenuProps => ({
        items: tabMenuEntries(tab, tabs.length, hasProject).map((entry) => ({
            key: entry.action,
            disabled: entry.disabled,
            label: t(MENU_TEXT_KEYS[entry.action]),
            extra: entry.action === "close" ? props.closeShortcut : undefined,
            "data-menu-action": entry.action,
        })),
        onClick: ({ key, domEvent }) => {
            domEvent.stopPropagation();
            runMenu(tab.id, key as TabMenuAction);
        },
    });

    return (
        <div className="mivora-tab-bar" data-pane-id={paneId}>
            <div
                className="mivora-tab-list"
                role="tablist"
                onDragOver={(event) => {
                    if (!carriesTab(event)) return;
                    event.preventDefault();
                    event.dataTransfer.dropEffect = "move";
                    if (event.target === event.currentTarget) setDropMark({ tabId: null, position: "after" });
                }}
                onDragLeave={(event) => {
                    if (event.target === event.currentTarget) setDropMark(null);
                }}
                onDrop={(event) => {
                    setDropMark(null);
                    const payload = readTabDragPayload(event.dataTransfer);
                    if (payload === null) return;
                    event.preventDefault();
                    drop(payload, null, "after");
                }}
            >
                {tabs.length === 0 && <span className="mivora-tab-bar-empty">{t("tabBar.emptyPane")}</span>}
                {tabs.map((tab) => {
                    const selected = tab.id === activeTabId;
                    const mark = dropMark?.tabId === tab.id ? dropMark.position : undefined;
                    return (
                        <Dropdown key={tab.id} trigger={["contextMenu"]} menu={menuFor(tab)} destroyOnHidden>
                            <div
                                className="mivora-tab"
                                role="tab"
                                data-tab-id={tab.id}
                                data-kind={tab.kind}
                                data-preview={tab.preview ? "true" : undefined}
                                data-drop={mark}
                                aria-selected={selected}
                                tabIndex={selected ? 0 : -1}
                                title={tab.title}
                                draggable
                                onClick={() => props.onActivate(tab.id)}
                                onKeyDown={(event) => {
                                    if (event.key === "Enter" || event.key === " ") {
                                        event.preventDefault();
                                        props.onActivate(tab.id);
                                    }
                                }}
                                onDragStart={(event) => {
                                    event.dataTransfer.setData(TAB_DRAG_TYPE, JSON.stringify({ tabId: tab.id, paneId } satisfies TabDragPayload));
                                    event.dataTransfer.effectAllowed = "move";
                                }}
                                onDragOver={(event) => {
                                    if (!carriesTab(event)) return;
                                    event.preventDefault();
                                    event.stopPropagation();
                                    event.dataTransfer.dropEffect = "move";
                                    const position = positionWithin(event);
                                    if (dropMark?.tabId !== tab.id || dropMark.position !== position) setDropMark({ tabId: tab.id, position });
                                }}
                                onDrop={(event) => {
                                    setDropMark(null);
                                    const payload = readTabDragPayload(event.dataTransfer);
                                    if (payload === null) return;
                                    event.preventDefault();
                                    event.stopPropagation();
                                    drop(payload, tab.id, positionWithin(event));
                                }}
                                onDragEnd={() => setDropMark(null)}
                            >
                                {tab.icon !== undefined && <span className="mivora-tab-icon">{tab.icon}</span>}
                                <span className="mivora-tab-title">{tab.title}</span>
                                {tab.dirty === true && <span className="mivora-tab-dirty" aria-label={t("tabBar.unsaved")} />}
                                <button
                                    type="button"
                                    className="mivora-tab-close"
                                    data-action="close-tab"
                                    aria-label={t("tabBar.closeTab")}
                                    tabIndex={-1}
                                    draggable={false}
                                    onClick={(event) => {
                                        event.stopPropagation();
                                        props.onClose(tab.id);
                                    }}
                                >
                                    <CloseOutlined />
                                </button>
                            </div>
                        </Dropdown>
                    );
                })}
            </div>
            <span className="mivora-tab-bar-actions">
                {props.onNewSession !== undefined && (
                    <Tooltip title={t("newSession.title")}>
                        <button type="button" data-action="new-session" aria-label={t("newSession.title")} disabled={!hasProject} onClick={props.onNewSession}>
                            <PlusOutlined />
                        </button>
                    </Tooltip>
                )}
                <Tooltip title={t("tabBar.splitRight")}>
                    <button
                        type="button"
                        data-action="split-right"
                        aria-label={t("tabBar.splitRight")}
                        disabled={!hasProject}
                        onClick={() => props.onSplit(activeTabId, "right")}
                    >
                        <BorderVerticleOutlined />
                    </button>
                </Tooltip>
                <Tooltip title={t("tabBar.splitDown")}>
                    <button
                        type="button"
                        data-action="split-down"
                        aria-label={t("tabBar.splitDown")}
                        disabled={!hasProject}
                        onClick={() => props.onSplit(activeTabId, "down")}
                    >
                        <BorderHorizontalOutlined />
                    </button>
                </Tooltip>
            </span>
        </div>
    );
}
