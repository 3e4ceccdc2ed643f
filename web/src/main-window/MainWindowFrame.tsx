// The main window's frame below the title: the launcher (no project) or the project's workspace of
// session tabs in split panes.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { useAppEvent } from "../app/listenScoped";
import { useAppStore } from "../app/appStores";
import { newSessionSpawnArgs, DEFAULT_AGENT_PERMISSIONS } from "../terminal/launchCommand";
import { closePty, spawnPty } from "../terminal/terminalCommands";
import { TerminalView } from "../terminal/TerminalView";
import {
    activateTab,
    closeTab,
    dividerKeyRatio,
    emptyWorkspace,
    newPaneId,
    openTab,
    setSplitRatio,
    splitPaneWithTab,
    splitTab,
    windowTitle,
    type LayoutNode,
    type SplitDirection,
    type Workspace,
    type WorkspaceTab,
} from "./workspace";
import {
    currentProjectOf,
    getWindowProjectContext,
    openProjectWindow,
    parseWindowContext,
    WINDOW_CONTEXT_UPDATED,
    type WindowProjectContext,
} from "./windowContext";
import "./mainWindowFrame.css";

function randomSessionId(): string {
    if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
    return `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;
}

function sessionTab(id: string, title: string, now: number): WorkspaceTab {
    return { id, kind: "session", resourceId: id, title, closable: true, pinned: false, dirty: false, preview: false, createdAt: now, lastActivatedAt: now };
}

export function MainWindowFrame() {
    const [context, setContext] = useState<WindowProjectContext | null>(null);
    const [workspaces, setWorkspaces] = useState<Record<string, Workspace>>({});
    const [exited, setExited] = useState<Record<string, boolean>>({});
    const project = currentProjectOf(context);

    useEffect(() => {
        let alive = true;
        getWindowProjectContext().then(
            (value) => {
                const parsed = parseWindowContext(value);
                if (alive && parsed !== null) setContext(parsed);
            },
            (error: unknown) => console.warn("Could not read the window context:", error),
        );
        return () => {
            alive = false;
        };
    }, []);

    useAppEvent<unknown>(WINDOW_CONTEXT_UPDATED, (payload) => {
        const parsed = parseWindowContext(payload);
        if (parsed !== null) setContext(parsed);
    });

    useEffect(() => {
        document.title = windowTitle(project?.name ?? null);
    }, [project?.name]);

    const key = project?.path ?? "__launcher__";
    const workspace = workspaces[key] ?? emptyWorkspace();
    const update = useCallback((change: (ws: Workspace) => Workspace) => {
        setWorkspaces((all) => ({ ...all, [key]: change(all[key] ?? emptyWorkspace()) }));
    }, [key]);

    const startTerminal = useCallback(
        async (place: (ws: Workspace, tab: WorkspaceTab) => Workspace) => {
            if (project === null) return;
            const id = randomSessionId();
            const name = "Terminal";
            const built = newSessionSpawnArgs({ sessionId: id, projectPath: project.path, name, agentId: "powershell", permissions: DEFAULT_AGENT_PERMISSIONS });
            if (!built.ok) return;
            try {
                await spawnPty(built.args);
            } catch (error) {
                console.warn("Could not start the terminal:", error);
                return;
            }
            update((ws) => place(ws, sessionTab(id, name, Date.now())));
        },
        [project, update],
    );

    const close = useCallback(
        (tabId: string) => {
            const tab = workspace.tabsById[tabId];
            if (tab?.kind === "session") closePty(tab.resourceId).catch((error: unknown) => console.warn("Could not close the terminal:", error));
            update((ws) => closeTab(ws, tabId));
        },
        [update, workspace],
    );

    const split = useCallback(
        (paneId: string, tabId: string | null, direction: SplitDirection) => {
            const pane = workspace.panesById[paneId];
            if (pane === undefined) return;
            const newId = newPaneId();
            if (tabId !== null && pane.tabIds.length > 1) update((ws) => splitTab(ws, tabId, direction, newId, Date.now()));
            else void startTerminal((ws, tab) => splitPaneWithTab(ws, paneId, tab, direction, newId, Date.now()));
        },
        [startTerminal, update, workspace],
    );

    if (project === null) return <Launcher />;

    const hasTabs = Object.keys(workspace.tabsById).length > 0;
    return (
        <section className="mivora-project" data-project-path={project.path}>
            <header className="mivora-project-bar">
                <span className="mivora-project-name">{project.name}</span>
                <button type="button" onClick={() => void startTerminal((ws, tab) => openTab(ws, tab, Date.now()))}>
                    + Terminal
                </button>
            </header>
            <div className="mivora-stage">
                {hasTabs ? (
                    <LayoutView
                        node={workspace.layout.root}
                        path={[]}
                        workspace={workspace}
                        exited={exited}
                        onActivate={(tabId) => update((ws) => activateTab(ws, tabId, Date.now()))}
                        onClose={close}
                        onSplit={split}
                        onRatio={(path, ratio) => update((ws) => setSplitRatio(ws, path, ratio))}
                        onExit={(sessionId) => setExited((all) => ({ ...all, [sessionId]: true }))}
                    />
                ) : (
                    <div className="mivora-home" />
                )}
            </div>
        </section>
    );
}

function Launcher() {
    const recent = useAppStore((state) => state.recentProjects);
    const [path, setPath] = useState("");
    const open = (target: string) => {
        const trimmed = target.trim();
        if (trimmed.length === 0) return;
        openProjectWindow(trimmed, "current_window").catch((error: unknown) => console.warn("Could not open the project:", error));
    };
    return (
        <section className="mivora-launcher" data-mode="launcher">
            <form
                onSubmit={(event) => {
                    event.preventDefault();
                    open(path);
                }}
            >
                <input aria-label="project path" value={path} onChange={(event) => setPath(event.target.value)} placeholder="/path/to/project" />
                <button type="submit">Open</button>
            </form>
            <ul className="mivora-recent-projects">
                {recent.map((entry) => (
                    <li key={entry.path}>
                        <button type="button" onClick={() => open(entry.path)} title={entry.path}>
                            {entry.name}
                        </button>
                    </li>
                ))}
            </ul>
        </section>
    );
}

interface LayoutViewProps {
    node: LayoutNode;
    path: Array<"first" | "second">;
    workspace: Workspace;
    exited: Record<string, boolean>;
    onActivate(tabId: string): void;
    onClose(tabId: string): void;
    onSplit(paneId: string, tabId: string | null, direction: SplitDirection): void;
    onRatio(path: Array<"first" | "second">, ratio: number): void;
    onExit(sessionId: string): void;
}

function LayoutView(props: LayoutViewProps) {
    const { node } = props;
    const box = useRef<HTMLDivElement | null>(null);
    const frame = useRef<number | null>(null);
    if (node.type === "pane") return <PaneView {...props} paneId={node.paneId} />;
    const horizontal = node.direction === "horizontal";
    const drag = (event: React.PointerEvent) => {
        const element = box.current;
        if (element === null) return;
        event.preventDefault();
        const move = (moveEvent: PointerEvent) => {
            if (frame.current !== null) return;
            frame.current = requestAnimationFrame(() => {
                frame.current = null;
                const rect = element.getBoundingClientRect();
                const ratio = horizontal ? (moveEvent.clientX - rect.left) / rect.width : (moveEvent.clientY - rect.top) / rect.height;
                props.onRatio(props.path, Math.min(1, Math.max(0, ratio)));
            });
        };
        const up = () => {
            window.removeEventListener("pointermove", move);
            window.removeEventListener("pointerup", up);
        };
        window.addEventListener("pointermove", move);
        window.addEventListener("pointerup", up);
    };
    const key = (event: ReactKeyboardEvent) => {
        const next = dividerKeyRatio(node.ratio, event.key, event.shiftKey);
        if (next === null) return;
        event.preventDefault();
        props.onRatio(props.path, next);
    };
    return (
        <div ref={box} className={`mivora-split mivora-split-${node.direction}`}>
            <div className="mivora-split-child" style={{ flexBasis: `${node.ratio * 100}%` }}>
                <LayoutView {...props} node={node.first} path={[...props.path, "first"]} />
            </div>
            <div
                className="mivora-split-divider"
                role="separator"
                aria-orientation={horizontal ? "vertical" : "horizontal"}
                aria-valuenow={Math.round(node.ratio * 100)}
                tabIndex={0}
                onPointerDown={drag}
                onKeyDown={key}
            />
            <div className="mivora-split-child" style={{ flexBasis: `${(1 - node.ratio) * 100}%` }}>
                <LayoutView {...props} node={node.second} path={[...props.path, "second"]} />
            </div>
        </div>
    );
}

function PaneView(props: LayoutViewProps & { paneId: string }) {
    const pane = props.workspace.panesById[props.paneId];
    if (pane === undefined) return null;
    const active = pane.activeTabId === null ? undefined : props.workspace.tabsById[pane.activeTabId];
    return (
        <div className="mivora-pane" data-pane-id={pane.id}>
            <div className="mivora-tab-bar" role="tablist">
                {pane.tabIds.map((tabId) => {
                    const tab = props.workspace.tabsById[tabId]!;
                    return (
                        <div key={tabId} className="mivora-tab" role="tab" aria-selected={tabId === pane.activeTabId} onClick={() => props.onActivate(tabId)}>
                            <span>{tab.title}</span>
                            <button
                                type="button"
                                aria-label="close"
                                onClick={(event) => {
                                    event.stopPropagation();
                                    props.onClose(tabId);
                                }}
                            >
                                ×
                            </button>
                        </div>
                    );
                })}
                <span className="mivora-tab-bar-actions">
                    <button type="button" aria-label="split right" onClick={() => props.onSplit(pane.id, pane.activeTabId, "horizontal")}>
                        ⫿
                    </button>
                    <button type="button" aria-label="split down" onClick={() => props.onSplit(pane.id, pane.activeTabId, "vertical")}>
                        ⊟
                    </button>
                </span>
            </div>
            <div className="mivora-pane-content">
                {active?.kind === "session" && (
                    <TerminalView
                        key={active.id}
                        sessionId={active.resourceId}
                        active={!props.exited[active.resourceId]}
                        onExit={() => props.onExit(active.resourceId)}
                        onClose={() => props.onClose(active.id)}
                    />
                )}
            </div>
        </div>
    );
}
