// Applying a window context: which project the window shows, with its restored workspace and
// sessions. Calls for the same context share one run; each call takes a generation number and
// stops at every wait once a newer call has started, so only the latest context lands.
import { isPlainShell } from "../../terminal/shells";
import type { EditorViewRegistry } from "../../workspace/editorViews";
import { closeTabs, emptyWorkspace, LAUNCHER_WORKSPACE_KEY, layoutPaneIds, normalizeWorkspace, type Workspace } from "../../workspace/workspace";
import type { DiffDocument, WorkspaceSlice } from "../../workspace/workspaceSlice";
import { buildRecoveryPayload, validateRecoveryPayload, type WorkspaceRecoveryPayload } from "../recovery/recoveryPayload";
import type { RecoverySlice } from "../recovery/recoverySlice";
import type { SessionsSlice } from "../sessions/sessionsSlice";
import type { WorkspaceSession } from "../sessions/sessionTypes";
import type { SettingsSlice } from "../settings/settingsSlice";
import type { WindowProjectContext } from "./windowContext";
import type { WindowSlice } from "./windowSlice";

/** The parts of the window's store a context touches. */
export type ContextStoreState = WindowSlice & RecoverySlice & SessionsSlice & WorkspaceSlice & Pick<SettingsSlice, "setLastProject">;

export interface ContextApplierDeps {
    store: { getState(): ContextStoreState };
    /** Flushes the pending recovery save (failures are the saver's to report). */
    flushRecovery(): Promise<void>;
    restoreEnabled(): Promise<boolean>;
    readRecovery(projectPath: string): Promise<unknown>;
    /** Fills a restored diff tab again; false (or a rejection) drops the tab. Without it every
     * restored diff tab is dropped. */
    restoreDiff?(projectPath: string, tabId: string, entry: DiffDocument): Promise<boolean>;
    editorViews: EditorViewRegistry;
    /** Hands the session tab ids to the restore queue, in the order they should come back. */
    setRestoreQueue(ids: string[]): void;
    /** The window now shows this project (it goes to the top of the recent list). */
    onProjectShown?(project: { path: string; name: string }): void;
}

function contextKey(context: WindowProjectContext): string {
    return JSON.stringify([context.windowLabel, context.mode, context.projectPath]);
}

/** The session tab ids in restore order: the focused tab, each pane's active tab, then the other
 * tabs pane by pane; once each, only tabs of existing sessions. */
export function restoreOrder(workspace: Workspace, sessionIds: ReadonlySet<string>): string[] {
    const order: string[] = [];
    const add = (tabId: string | null) => {
        if (tabId === null || order.includes(tabId)) return;
        const tab = workspace.tabsById[tabId];
        if (tab?.kind === "session" && sessionIds.has(tab.resourceId)) order.push(tabId);
    };
    const panes = layoutPaneIds(workspace.layout.root).map((id) => workspace.panesById[id]).filter((pane) => pane !== undefined);
    add(workspace.focusedTabId);
    for (const pane of panes) add(pane.activeTabId);
    for (const pane of panes) for (const tabId of pane.tabIds) add(tabId);
    return order;
}

/** Restored sessions merged into the project's sessions by id (a restored record updates the
 * stored one). */
export function mergeSessions(stored: readonly WorkspaceSession[], restored: readonly WorkspaceSession[]): WorkspaceSession[] {
    const result = [...stored];
    for (const session of restored) {
        const index = result.findIndex((entry) => entry.id === session.id);
        if (index < 0) result.push(session);
        else result[index] = { ...result[index]!, ...session };
    }
    return result;
}

/** The restored workspace made to agree with the sessions: session tabs take the session's name,
 * tabs of sessions that do not exist are dropped. */
export function reconcileWorkspace(workspace: Workspace, sessions: readonly WorkspaceSession[]): Workspace {
    const byId = new Map(sessions.map((session) => [session.id, session]));
    const tabsById = { ...workspace.tabsById };
    const missing: string[] = [];
    for (const tab of Object.values(workspace.tabsById)) {
        if (tab.kind !== "session") continue;
        const session = byId.get(tab.resourceId);
        if (session === undefined) missing.push(tab.id);
        else if (typeof session.name === "string" && session.name !== tab.title) tabsById[tab.id] = { ...tab, title: session.name };
    }
    return closeTabs(normalizeWorkspace({ ...workspace, tabsById }), missing);
}

export class WindowContextApplier {
    private generation = 0;
    private running: { key: string; promise: Promise<void> } | null = null;

    constructor(private readonly deps: ContextApplierDeps) {}

    /** Whether a newer call has started since `generation`. */
    private stale(generation: number): boolean {
        return generation !== this.generation;
    }

    apply(context: WindowProjectContext): Promise<void> {
        const key = contextKey(context);
        if (this.running !== null && this.running.key === key) return this.running.promise;
        const state = this.deps.store.getState();
        const current: WindowProjectContext | null = state.windowContextReady
            ? { windowLabel: state.windowLabel, mode: state.windowMode, projectPath: state.currentProjectPath, projectName: state.currentProject?.name ?? null }
            : null;
        if (current !== null && contextKey(current) === key && state.workspaceRecoveryPhase === "ready") {
            if (context.projectName !== null && context.projectPath !== null && context.projectName !== state.currentProject?.name) {
                state.setCurrentProject(context.projectPath, context.projectName);
            }
            return Promise.resolve();
        }
        const generation = ++this.generation;
        const promise = this.run(context, generation).finally(() => {
            if (this.running?.promise === promise) this.running = null;
        });
        this.running = { key, promise };
        return promise;
    }

    private async run(context: WindowProjectContext, generation: number): Promise<void> {
        const { store } = this.deps;
        await this.deps.flushRecovery().catch(() => undefined);
        if (this.stale(generation)) return;

        if (context.mode === "launcher" || context.projectPath === null) {
            const state = store.getState();
            state.setCurrentProject(null);
            state.setWindowContextState({ windowLabel: context.windowLabel, windowMode: "launcher", windowProject: null, windowContextReady: true });
            state.setWorkspace(LAUNCHER_WORKSPACE_KEY, emptyWorkspace());
            state.setOpenDocuments({});
            state.setDiffDocuments({});
            state.setUnreadCount(0);
            this.deps.editorViews.clear();
            this.deps.setRestoreQueue([]);
            state.setRecoveryPhase("ready");
            return;
        }

        const projectPath = context.projectPath;
        const projectName = context.projectName ?? projectPath;
        store.getState().setRecoveryPhase("loading");
        const enabled = await this.deps.restoreEnabled();
        if (this.stale(generation)) return;

        let failed = false;
        let payload: WorkspaceRecoveryPayload | null = null;
        try {
            payload = validateRecoveryPayload(await this.deps.readRecovery(projectPath), projectPath)?.payload ?? null;
        } catch (error) {
            console.warn("Could not read workspace recovery", error);
            failed = true;
        }
        if (this.stale(generation)) return;
        if (payload === null) {
            // No usable payload: what the store still holds for the project serves instead.
            const state = store.getState();
            payload = buildRecoveryPayload({
                projectPath,
                workspace: state.projectWorkspaces[projectPath] ?? emptyWorkspace(),
                sessions: state.projectSessions[projectPath] ?? [],
                editorViews: {},
                diffs: {},
                now: 0,
            });
        }

        let workspace = payload.workspace;
        const diffDocuments: Record<string, DiffDocument> = {};
        if (enabled && !failed) {
            const dropped: string[] = [];
            for (const [tabId, entry] of Object.entries(payload.diffs)) {
                // A commit's diff is not restored; the others only when they can be read again.
                let kept = false;
                if (entry.revision === undefined && this.deps.restoreDiff) {
                    try {
                        kept = await this.deps.restoreDiff(projectPath, tabId, entry);
                    } catch (error) {
                        console.warn("Could not restore diff tab", error);
                    }
                    if (this.stale(generation)) return;
                }
                if (kept) diffDocuments[tabId] = entry;
                else dropped.push(tabId);
            }
            workspace = closeTabs(workspace, dropped);
        }

        const state = store.getState();
        state.setCurrentProject(projectPath, projectName);
        state.setWindowContextState({
            windowLabel: context.windowLabel,
            windowMode: "project",
            windowProject: { path: projectPath, name: projectName },
            windowContextReady: true,
        });
        state.setLastProject({ path: projectPath, name: projectName });
        this.deps.onProjectShown?.({ path: projectPath, name: projectName });
        state.setWorkspace(projectPath, emptyWorkspace());
        state.setOpenDocuments({});
        state.setDiffDocuments({});

        const stored = state.projectSessions[projectPath] ?? [];
        let restoreIds: string[] = [];
        if (!enabled || failed) {
            const kept = payload.sessions.filter((session) => !isPlainShell(session.agentId) && session.ephemeral !== true);
            state.setProjectSessions(projectPath, mergeSessions(stored, kept));
        } else {
            const restored = payload.sessions.map((session) => ({ ...session, workspaceRestorePending: true }));
            const sessions = mergeSessions(stored, restored);
            state.setProjectSessions(projectPath, sessions);
            const reconciled = reconcileWorkspace(workspace, sessions);
            state.setWorkspace(projectPath, reconciled);
            state.setDiffDocuments(diffDocuments);
            restoreIds = restoreOrder(reconciled, new Set(sessions.map((session) => session.id)));
        }

        state.setRecoveryPhase(failed ? "error" : "ready");
        this.deps.editorViews.handOff(enabled && !failed ? payload.editorViews : {});
        this.deps.setRestoreQueue(restoreIds);
    }
}
