// The project's parts of the main window: the sidebar with the project's sessions and the stage
// of tabs in split panes, each tab's content (terminal views, history previews) kept in an element
// of its own.
import { Button, Modal } from "antd";
import { lazy, Suspense, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { useTranslation } from "react-i18next";
import { appStore, useAppStore, useTerminalAppearance } from "../app/appStores";
import { agentProfileOf, isAgentId } from "../agents/agentProfiles";
import { sidebarSessionGroups, type SidebarGroup } from "../features/sidebar/sidebarItems";
import { openFailureSessions } from "../features/sidebar/sessionActions";
import type { WorkspaceSession } from "../features/sessions/sessionTypes";
import { openNewSessionDialog } from "../features/new-session/newSessionDialogState";
import { isPlainShell } from "../terminal/shells";
import { TerminalHistoryPreview } from "../terminal/TerminalHistoryPreview";
import { TerminalView } from "../terminal/TerminalView";
import { HomeView } from "../features/usage/HomeView";
import { PaneTabBar, type PaneTabItem } from "./components/PaneTabBar";
import { Sidebar, type SidebarSection } from "../features/sidebar/components/Sidebar";
import { SplitLayout } from "./components/SplitLayout";
import type { MainWindowController } from "./mainWindowController";
import { useUi } from "./useFrameUi";
import { hasAnyTab, type Workspace, type WorkspaceTab } from "../workspace/workspace";
import { GitPanel } from "../features/git/GitPanel";
import { GitDiffTabView } from "../features/git/GitDiffTabView";
import { changeCount } from "../features/git/gitStatusModel";
import { useGitProjectStatus, useGitRefresh } from "../features/git/gitWindow";
import { BottomRunner, bottomRunnerController } from "../features/quick-commands/BottomRunner";
import { launcherStartupLine, WindowProjectLaunchers } from "../features/quick-commands/ProjectLaunchers";
import { ProjectQuickCommandMenu } from "../features/quick-commands/QuickCommandMenu";
import { createAgentSession, createShellSession } from "../features/sessions/sessionLauncher";
import { useProjectFileOpener } from "../features/file-views/projectFileOpener";
import { showToast } from "../toast/showToast";
import i18next from "i18next";
import { useGitAutoFetch } from "../features/git/gitRemoteWindow";
export { ProjectDock } from "./ProjectDock";

const ScheduledTasksPanel = lazy(() => import("../features/scheduled-tasks/ScheduledTasksPanel"));
const SkillMarketplacePage = lazy(() => import("../features/skill-market/SkillMarketplacePage"));
const FileExplorer = lazy(() => import("../features/file-explorer/FileExplorer"));
const FileTabView = lazy(() => import("../features/file-views/FileTabView"));
const SettingsPanel = lazy(() => import("../features/settings/SettingsPanel").then((module) => ({ default: module.SettingsPanel })));

export function ProjectSidebar({ controller, sessions, workspace }: { controller: MainWindowController; sessions: WorkspaceSession[]; workspace: Workspace }) {
    const width = useAppStore((state) => state.sidebarWidth);
    const collapsed = useAppStore((state) => state.sidebarCollapsed);
    const section = useAppStore((state) => state.sidebarSection) as SidebarSection;
    const staleSessionDays = useAppStore((state) => state.staleSessionDays);
    const attention = useAppStore((state) => (state.currentProjectPath === null ? undefined : state.projectAttentionItems[state.currentProjectPath]));
    const pinnedCollapsed = useAppStore((state) => state.sidebarPinnedCollapsed);
    const recentCollapsed = useAppStore((state) => state.sidebarSessionsCollapsed);
    const staleCollapsed = useAppStore((state) => state.sidebarStaleSessionsCollapsed);
    const projectPath = useAppStore((state) => state.currentProjectPath);
    useGitRefresh(projectPath);
    useProjectFileOpener({
        currentProjectPath: useCallback(() => appStore.getState().currentProjectPath, []),
        openFile: useCallback((path: string, permanent: boolean) => controller.openFile(path, permanent), [controller]),
        contextChanged: useCallback(() => showToast.warning({ content: i18next.t("terminal.linkContextChanged") }), []),
    });
    useGitAutoFetch(projectPath);
    const gitStatus = useGitProjectStatus(projectPath);
    const focused = workspace.focusedTabId === null ? undefined : workspace.tabsById[workspace.focusedTabId];
    const projectName = useAppStore((state) => state.currentProject?.name ?? null);
    const activeSessionId = focused?.kind === "session" ? focused.resourceId : null;
    const groups = sidebarSessionGroups(sessions, { activeSessionId, staleSessionDays, now: Date.now() }, openFailureSessions(attention));
    const collapsedFields: Record<SidebarGroup, "sidebarPinnedCollapsed" | "sidebarSessionsCollapsed" | "sidebarStaleSessionsCollapsed"> = {
        pinned: "sidebarPinnedCollapsed",
        recent: "sidebarSessionsCollapsed",
        stale: "sidebarStaleSessionsCollapsed",
    };
    return (
        <Sidebar
            width={width}
            collapsed={collapsed}
            section={section}
            groups={groups}
            activeSessionId={activeSessionId}
            collapsedGroups={{ pinned: pinnedCollapsed, recent: recentCollapsed, stale: staleCollapsed }}
            onToggleGroup={(group, next) => appStore.setState({ [collapsedFields[group]]: next })}
            sessionActions={controller.sessionActions}
            onWidthChange={(next) => appStore.setState({ sidebarWidth: next })}
            onCollapsedChange={(next) => appStore.setState({ sidebarCollapsed: next })}
            onSectionChange={(next) => appStore.setState({ sidebarSection: next })}
            onOpenSession={(sessionId) => controller.openSession(sessionId)}
            onNewTerminal={() => void controller.newTerminal()}
            gitPanel={projectPath === null ? undefined : <GitPanel projectPath={projectPath} onOpenFile={(path) => controller.openFile(path, true)} onAskAgent={(agentId, prompt) => void controller.askAgent(agentId, prompt)} />}
            gitBadge={changeCount(gitStatus.fileStatuses)}
            projectPanel={
                projectPath === null ? undefined : (
                    <Suspense fallback={null}>
                        <FileExplorer
                            key={projectPath}
                            projectPath={projectPath}
                            projectName={projectName ?? projectPath}
                            activeFilePath={focused?.kind === "file" ? focused.resourceId : null}
                            gitStatuses={gitStatus.fileStatuses}
                            onOpenFile={(path, permanent) => controller.openFile(path, permanent)}
                        />
                    </Suspense>
                )
            }
        />
    );
}

/** Every tab's content is drawn into an element of its own that lives as long as the tab; the
 * panes only take these elements in. Splitting a pane, moving a tab or rebuilding the split tree
 * therefore moves a terminal's element instead of mounting a new terminal. */
function useTabHosts(workspace: Workspace) {
    const hosts = useRef(new Map<string, HTMLDivElement>());
    const host = useCallback((tabId: string) => {
        let element = hosts.current.get(tabId);
        if (element === undefined) {
            element = document.createElement("div");
            element.className = "mivora-tab-host";
            hosts.current.set(tabId, element);
        }
        return element;
    }, []);
    useEffect(() => {
        for (const [tabId, element] of hosts.current) {
            if (workspace.tabsById[tabId] !== undefined) continue;
            element.remove();
            hosts.current.delete(tabId);
        }
    }, [workspace]);
    return host;
}

export function Stage({ controller, workspace, sessions }: { controller: MainWindowController; workspace: Workspace; sessions: WorkspaceSession[] }) {
    const { t } = useTranslation();
    const hasProject = useAppStore((state) => state.currentProjectPath !== null);
    const host = useTabHosts(workspace);
    if (!hasAnyTab(workspace)) {
        return (
            <div className="mivora-home" data-view="home">
                <p>{t("home.welcome")}</p>
                <Button type="primary" data-action="new-session" onClick={() => openNewSessionDialog()}>
                    {t("newSession.title")}
                </Button>
                <HomeView />
            </div>
        );
    }
    const byId = new Map(sessions.map((session) => [session.id, session]));
    const placements = Object.values(workspace.panesById).flatMap((pane) => pane.tabIds.map((tabId) => ({ tabId, paneId: pane.id, shown: pane.activeTabId === tabId })));
    return (
        <>
            <SplitLayout
                root={workspace.layout.root}
                activePaneId={workspace.activePaneId}
                onRatioChange={(path, ratio) => controller.setRatio(path, ratio)}
                renderPane={(paneId) => <Pane controller={controller} workspace={workspace} paneId={paneId} sessions={byId} hasProject={hasProject} host={host} />}
            />
            {placements.map(({ tabId, paneId, shown }) => {
                const tab = workspace.tabsById[tabId]!;
                return createPortal(
                    <TabContent controller={controller} tab={tab} shown={shown} focused={shown && workspace.focusedTabId === tabId} session={tab.kind === "session" ? byId.get(tab.resourceId) : undefined} paneId={paneId} />,
                    host(tabId),
                    tabId,
                );
            })}
        </>
    );
}

function confirmDirtyClose(t: (key: string) => string): () => Promise<boolean> {
    return () =>
        new Promise((resolve) => {
            Modal.confirm({
                title: t("fileTabs.closeDirtyTitle"),
                okText: t("fileTabs.closeWithoutSaving"),
                cancelText: t("fileTabs.keepEditing"),
                okButtonProps: { danger: true },
                onOk: () => resolve(true),
                onCancel: () => resolve(false),
            });
        });
}

function Pane(props: {
    controller: MainWindowController;
    workspace: Workspace;
    paneId: string;
    sessions: Map<string, WorkspaceSession>;
    hasProject: boolean;
    host(tabId: string): HTMLDivElement;
}) {
    const { t } = useTranslation();
    const { controller, workspace, paneId, sessions } = props;
    const pane = workspace.panesById[paneId];
    const slot = useRef<HTMLDivElement | null>(null);
    // Takes in the elements of this pane's tabs (after every render: tabs come and go).
    useLayoutEffect(() => {
        const element = slot.current;
        if (element === null || pane === undefined) return;
        for (const tabId of pane.tabIds) {
            const host = props.host(tabId);
            if (host.parentElement !== element) element.appendChild(host);
            host.style.display = tabId === pane.activeTabId ? "" : "none";
        }
    });
    if (pane === undefined) return null;
    const tabs: PaneTabItem[] = pane.tabIds.map((id) => {
        const tab = workspace.tabsById[id]!;
        const session = tab.kind === "session" ? sessions.get(tab.resourceId) : undefined;
        // The settings tab is named in the current language, whatever it was opened in.
        const title = tab.kind === "settings" ? t("settings.menu.title") : tab.title;
        return { id, kind: tab.kind, title, dirty: tab.dirty, preview: tab.preview, starting: session?.status === "starting" };
    });
    const confirm = confirmDirtyClose(t);
    return (
        <>
            <PaneTabBar
                paneId={paneId}
                tabs={tabs}
                activeTabId={pane.activeTabId}
                hasProject={props.hasProject}
                onActivate={(tabId) => controller.activate(tabId, paneId)}
                onClose={(tabId) => void controller.closeTab(tabId, paneId, confirm)}
                onCloseOthers={(tabId) => void controller.closeOthers(tabId, confirm)}
                onCloseAll={(id) => void controller.closeAll(id, confirm)}
                onRestart={(tabId) => {
                    const tab = workspace.tabsById[tabId];
                    if (tab?.kind === "session") controller.restartSession(tab.resourceId);
                }}
                onSplit={(tabId, side) => controller.split(paneId, tabId, side)}
                onOpenInFileManager={(tabId) => controller.openInFileManager(tabId)}
                onNewSession={() => openNewSessionDialog()}
                onReorder={(tabId, target, position) => controller.reorder(tabId, target, position)}
                onMove={(tabId, from, to, target, position) => controller.move(tabId, from, to, target, position)}
            />
            <div className="mivora-pane-content" ref={slot}>
                {pane.tabIds.length === 0 && <div className="mivora-pane-empty">{t("tabBar.emptyPane")}</div>}
            </div>
        </>
    );
}

function TabContent(props: { controller: MainWindowController; tab: WorkspaceTab; shown: boolean; focused: boolean; session: WorkspaceSession | undefined; paneId: string }) {
    const { controller, tab, shown, session } = props;
    const projectPath = useAppStore((state) => state.currentProjectPath);
    const appearance = useTerminalAppearance();
    const preview = useUi(controller, (state) => (session ? state.historyPreview[session.id] === true : false));
    // Chosen once when the view mounts: a restored plain shell shows its saved screen first.
    const [restoreHistory] = useState(() => session !== undefined && isPlainShell(session.agentId) && session.workspaceRestorePending === true);
    const style: React.CSSProperties | undefined = shown ? undefined : { display: "none" };
    if (tab.kind === "settings") {
        return (
            <div className="mivora-tab-content" data-tab-kind="settings" style={style}>
                <Suspense fallback={null}>
                    <SettingsPanel />
                </Suspense>
            </div>
        );
    }
    if (tab.kind === "diff" && projectPath !== null) {
        return (
            <div className="mivora-tab-content" data-tab-kind="diff" style={style}>
                <DiffTabContent projectPath={projectPath} tabId={tab.id} />
            </div>
        );
    }
    if (tab.kind === "scheduled-tasks") {
        return (
            <div className="mivora-tab-content" data-tab-kind="scheduled-tasks" style={style}>
                <Suspense fallback={null}>
                    <ScheduledTasksPanel projectPath={projectPath} onOpenProjectFile={(path) => controller.openFile(path, true)} />
                </Suspense>
            </div>
        );
    }
    if (tab.kind === "skill-market") {
        return (
            <div className="mivora-tab-content" data-tab-kind="skill-market" style={style}>
                <Suspense fallback={null}>
                    <SkillMarketplacePage isActive={shown} />
                </Suspense>
            </div>
        );
    }
    if (tab.kind === "file" && projectPath !== null) {
        return (
            <div className="mivora-tab-content" data-tab-kind="file" data-tab-content={tab.id} style={style}>
                <Suspense fallback={null}>
                    <FileTabView
                        tabId={tab.id}
                        projectPath={projectPath}
                        path={tab.resourceId}
                        shown={shown}
                        onDirtyChange={(dirty) => controller.fileTabChanged(tab.id, { dirty })}
                        onKeep={() => controller.fileTabChanged(tab.id, { keep: true })}
                        onOpenFile={(path) => controller.openFile(path)}
                        onRevealInExplorer={(path) => controller.revealInExplorer(path)}
                        onStartSideTask={async (request) => (await controller.startSideTask(request)) !== null}
                    />
                </Suspense>
            </div>
        );
    }
    if (tab.kind !== "session") {
        // The diff, scheduled-task and marketplace views are drawn by their own parts.
        return <div className="mivora-tab-content" data-tab-kind={tab.kind} style={style} />;
    }
    if (session === undefined || projectPath === null) return <div className="mivora-tab-content" style={style} />;
    const store = controller.launcherDeps.store;
    return (
        <div className="mivora-tab-content" data-tab-content={tab.id} style={style}>
            {preview ? (
                <TerminalHistoryPreview
                    projectPath={projectPath}
                    sessionId={session.id}
                    fontSize={appearance.fontSize}
                    onResume={() => controller.resumeFromHistory(session.id)}
                    onClose={() => void controller.closeTab(tab.id, props.paneId)}
                />
            ) : (
                <TerminalView
                    sessionId={session.id}
                    projectPath={projectPath}
                    active={session.isActive && session.status !== "starting"}
                    focused={props.focused}
                    session={session}
                    restoreShellHistory={restoreHistory}
                    stableCursor={agentProfileOf(session.agentId)?.quirks.stableCursor === true}
                    {...appearance}
                    onExit={(code) => store.update(session.id, { isActive: false, status: "stopped", exitCode: code })}
                    onRestart={() => controller.restartSession(session.id)}
                    onClose={() => void controller.closeTab(tab.id, props.paneId)}
                    onSessionPatch={(patch) => store.update(session.id, patch)}
                    onPromptCommitted={(line) => controller.promptCommitted(session.id, line)}
                    onStartSideTask={async (request) => (await controller.startSideTask(request)) !== null}
                />
            )}
        </div>
    );
}

function DiffTabContent({ projectPath, tabId }: { projectPath: string; tabId: string }) {
    const document = useAppStore((state) => state.diffDocuments[tabId]);
    const category = useAppStore((state) => state.themeCategory);
    const dark = category === "dark" || (category === "system" && window.matchMedia?.("(prefers-color-scheme: dark)").matches === true);
    return <GitDiffTabView projectPath={projectPath} tabId={tabId} document={document} dark={dark} />;
}

/** The title bar's quick-command menu of the window's project: terminal commands run in the
 * bottom runner with the default terminal shell, agent prompts start an agent session. */
export function ProjectQuickCommands({ controller }: { controller: MainWindowController }) {
    return (
        <>
        <ProjectQuickCommandMenu
            runInRunner={(command) =>
                bottomRunnerController(controller.launcherDeps.store).run({
                    projectPath: command.scope.repositoryId,
                    commandId: command.id,
                    label: command.label,
                    command: command.command,
                    shell: appStore.getState().defaultTerminalShell,
                })
            }
            runAgentPrompt={async (command) =>
                isAgentId(command.agentId) &&
                (await createAgentSession(controller.launcherDeps, { projectPath: command.scope.repositoryId, agentId: command.agentId, name: command.label, prompt: command.command, presentation: "workspace" })) !== null
            }
        />
        <WindowProjectLaunchers
            openTerminal={(projectPath, terminal) =>
                createShellSession(controller.launcherDeps, {
                    projectPath,
                    shell: appStore.getState().defaultTerminalShell,
                    menuText: terminal.title,
                    name: terminal.title,
                    workingDirectory: terminal.directory,
                    startupCommand: launcherStartupLine(terminal.command),
                })
            }
        />
        </>
    );
}

export function ProjectRunner({ controller }: { controller: MainWindowController }) {
    return <BottomRunner sessions={controller.launcherDeps.store} />;
}
