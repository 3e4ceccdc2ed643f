// The workspace-recovery payload: what a window stores per project so that its tabs and sessions
// come back after a restart. `validateRecoveryPayload` reads one (from the application, or one just
// built) and `buildRecoveryPayload` makes one from the window's state.
import { AGENT_IDS } from "../../agents/agentProfiles";
import { isFiniteNumber as finite, isRecord } from "../../core/values";
import { PLAIN_SHELLS } from "../../terminal/shells";
import type { EditorView } from "../../workspace/editorViews";
import { emptyWorkspace, fileTabId, type Workspace, type WorkspaceTab } from "../../workspace/workspace";
import type { DiffDocument } from "../../workspace/workspaceSlice";
import { parseWorkspace } from "../../workspace/workspaceShape";
import type { WorkspaceSession } from "../sessions/sessionTypes";

export const RECOVERY_PAYLOAD_VERSION = 1;
export const MAX_RECOVERY_SESSIONS = 200;
export const MAX_RECOVERY_TABS = 200;
export const MAX_RECOVERY_PANES = 32;
export const MAX_SESSION_ID_LENGTH = 256;

/** The programs a recovered session may run: every agent and both shells. */
export const RECOVERABLE_AGENT_IDS: readonly string[] = [...AGENT_IDS, ...PLAIN_SHELLS];
const RECOVERABLE_TAB_KINDS = new Set(["session", "file", "diff", "settings", "scheduled-tasks"]);

export interface WorkspaceRecoveryPayload {
    version: 1;
    projectPath: string;
    updatedAt: number;
    sessions: WorkspaceSession[];
    workspace: Workspace;
    editorViews: Record<string, EditorView>;
    diffs: Record<string, DiffDocument>;
}

export interface ValidatedPayload {
    payload: WorkspaceRecoveryPayload;
    /** The stored layout did not describe the kept panes and was replaced by one pane. */
    layoutReplaced: boolean;
}

/** A session as it is kept for recovery, or null when it is not kept: another project's, shown in
 * the dock or the bottom runner, archived, or malformed. Kept sessions are inactive, and a session
 * that was starting or running is stopped. */
export function recoverableSession(value: unknown, projectPath: string): WorkspaceSession | null {
    if (!isRecord(value)) return null;
    const { id, path, name, createdAt, agentId, presentation, archived } = value;
    if (typeof id !== "string" || id.length === 0 || id.length > MAX_SESSION_ID_LENGTH) return null;
    if (path !== projectPath || typeof name !== "string" || !finite(createdAt)) return null;
    if (agentId !== undefined && agentId !== null && !(RECOVERABLE_AGENT_IDS as readonly unknown[]).includes(agentId)) return null;
    if (presentation === "auxiliary" || presentation === "bottom-runner" || archived === true) return null;
    const status = value.status === "starting" || value.status === "running" ? "stopped" : value.status;
    const session = { ...value, id, isActive: false } as unknown as WorkspaceSession;
    if (status !== undefined) session.status = status as string;
    return session;
}

function editorView(value: unknown): EditorView | null {
    if (!isRecord(value)) return null;
    const { lineNumber, column, scrollTop, scrollLeft } = value;
    if (!finite(lineNumber) || lineNumber < 1 || !finite(column) || column < 1) return null;
    if (!finite(scrollTop) || scrollTop < 0 || !finite(scrollLeft) || scrollLeft < 0) return null;
    return { lineNumber, column, scrollTop, scrollLeft };
}

function diffEntry(value: unknown): DiffDocument | null {
    if (!isRecord(value)) return null;
    if (typeof value.path !== "string" || value.path === "" || typeof value.name !== "string" || typeof value.staged !== "boolean") return null;
    const entry: DiffDocument = { path: value.path, name: value.name, staged: value.staged };
    if (value.oldPath !== undefined && value.oldPath !== null) {
        if (typeof value.oldPath !== "string") return null;
        entry.oldPath = value.oldPath;
    }
    if (value.revision !== undefined && value.revision !== null) {
        if (typeof value.revision !== "string") return null;
        entry.revision = value.revision;
    }
    return entry;
}

/** Checks a payload for `projectPath`. A payload of another version or project, or without a
 * workspace, is rejected as a whole (null); single bad sessions, tabs, panes, editor views and diffs
 * are dropped one by one. */
export function validateRecoveryPayload(value: unknown, projectPath: string): ValidatedPayload | null {
    if (!isRecord(value) || value.version !== RECOVERY_PAYLOAD_VERSION || value.projectPath !== projectPath) return null;
    if (!finite(value.updatedAt) || !Array.isArray(value.sessions) || !isRecord(value.workspace)) return null;

    const sessions: WorkspaceSession[] = [];
    const sessionIds = new Set<string>();
    for (const raw of value.sessions) {
        if (sessions.length >= MAX_RECOVERY_SESSIONS) break;
        const session = recoverableSession(raw, projectPath);
        if (session === null || sessionIds.has(session.id)) continue;
        sessions.push(session);
        sessionIds.add(session.id);
    }

    const diffsIn = isRecord(value.diffs) ? value.diffs : {};
    const diffs: Record<string, DiffDocument> = {};
    const acceptTab = (tab: WorkspaceTab): WorkspaceTab | null => {
        if (!RECOVERABLE_TAB_KINDS.has(tab.kind)) return null;
        if (tab.kind === "session" && (!sessionIds.has(tab.id) || tab.resourceId !== tab.id)) return null;
        if (tab.kind === "file" && fileTabId(tab.resourceId) !== tab.id) return null;
        if (tab.kind === "diff") {
            const entry = diffEntry(diffsIn[tab.id]);
            if (entry === null) return null;
            diffs[tab.id] = entry;
        }
        return { ...tab, closable: true, dirty: false, preview: false };
    };
    const parsed = parseWorkspace(value.workspace, { maxTabs: MAX_RECOVERY_TABS, maxPanes: MAX_RECOVERY_PANES, acceptTab });
    if (parsed === null) return null;
    const { workspace } = parsed;
    for (const id of Object.keys(diffs)) if (workspace.tabsById[id] === undefined) delete diffs[id];

    const openFiles = new Set(Object.values(workspace.tabsById).filter((tab) => tab.kind === "file").map((tab) => tab.resourceId));
    const editorViews: Record<string, EditorView> = {};
    if (isRecord(value.editorViews)) {
        for (const [path, raw] of Object.entries(value.editorViews)) {
            const view = editorView(raw);
            if (view !== null && openFiles.has(path)) editorViews[path] = view;
        }
    }

    return {
        payload: { version: RECOVERY_PAYLOAD_VERSION, projectPath, updatedAt: value.updatedAt, sessions, workspace, editorViews, diffs },
        layoutReplaced: parsed.layoutReplaced,
    };
}

export interface RecoverySource {
    projectPath: string;
    workspace: Workspace;
    sessions: readonly WorkspaceSession[];
    editorViews: Readonly<Record<string, EditorView>>;
    diffs: Readonly<Record<string, DiffDocument>>;
    now: number;
}

/** The payload for the window's current project: its workspace, the sessions that have tabs in
 * it, the editor views of files open in tabs and the diff tabs; checked like a read payload. */
export function buildRecoveryPayload(source: RecoverySource): WorkspaceRecoveryPayload {
    const tabbed = new Set(Object.values(source.workspace.tabsById).filter((tab) => tab.kind === "session").map((tab) => tab.resourceId));
    const raw = {
        version: RECOVERY_PAYLOAD_VERSION,
        projectPath: source.projectPath,
        updatedAt: source.now,
        sessions: source.sessions.filter((session) => tabbed.has(session.id)),
        workspace: source.workspace,
        editorViews: source.editorViews,
        diffs: source.diffs,
    };
    const checked = validateRecoveryPayload(JSON.parse(JSON.stringify(raw)), source.projectPath);
    // The source comes from this window's own state, so only entries the rules refuse are lost.
    return checked?.payload ?? { ...raw, version: RECOVERY_PAYLOAD_VERSION, sessions: [], workspace: emptyWorkspace(), editorViews: {}, diffs: {} };
}

/** The text two payloads are compared by: their JSON with `updatedAt` 0. */
export function payloadComparisonText(payload: WorkspaceRecoveryPayload): string {
    return JSON.stringify({ ...payload, updatedAt: 0 });
}
