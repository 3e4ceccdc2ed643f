// What the user does to a session from the sidebar: rename it, retry its title, pin it, archive it
// (its terminal stops first), archive the stale ones together, open its folder, copy its path and
// mark its failure handled. Each action reports itself with a toast.
import { errorText } from "../../core/errorText";
import { isRecord } from "../../core/values";
import { withFallbackTexts } from "../../i18n";
import type { SessionsSlice } from "../sessions/sessionsSlice";
import type { WorkspaceSession } from "../sessions/sessionTypes";
import { renamePatch } from "../sessions/titles/sessionTitles";
import type { SidebarSessionActions } from "./components/SessionList";

export const sidebarText = withFallbackTexts({
    "sidebar.sessionRenamed": "会话已重命名",
    "sidebar.sessionArchived": "会话已归档",
    "sidebar.sessionArchiveFailed": "归档会话失败：{{error}}",
    "sidebar.staleSessionsArchived": "已归档 {{archived}} 个会话，{{failed}} 个失败",
    "sidebar.copyPathSuccess": "路径已复制",
    "sidebar.copyPathFailed": "无法复制路径：{{error}}",
    "sidebar.openFolderFailed": "无法打开文件夹：{{error}}",
    "sidebar.attentionFailureResolved": "已将失败标记为已处理",
});

type SessionsState = Pick<SessionsSlice, "projectSessions" | "projectArchivedSessions" | "projectAttentionItems" | "updateSession">;

export interface SessionActionDeps {
    store: { getState(): SessionsState; setState(patch: Partial<SessionsState>): void };
    closePty(sessionId: string): Promise<unknown>;
    openFolder(path: string): Promise<unknown>;
    writeClipboard(text: string): Promise<void>;
    retryTitle(sessionId: string): void;
    /** Takes an archived session's tab out of the workspace. */
    dropTab(sessionId: string): void;
    toast: { success(title: string): void; error(title: string): void };
    now?(): number;
}

function findSession(state: SessionsState, sessionId: string): WorkspaceSession | undefined {
    for (const list of Object.values(state.projectSessions)) {
        const found = list.find((session) => session.id === sessionId);
        if (found !== undefined) return found;
    }
    return undefined;
}

/** An attention item as the store holds it; only the fields these actions read. */
interface StoredAttentionItem {
    sessionId: string;
    kind: string;
    disposition: string;
}

function isAttentionItem(value: unknown): value is StoredAttentionItem & Record<string, unknown> {
    return isRecord(value) && typeof value.sessionId === "string" && typeof value.kind === "string" && typeof value.disposition === "string";
}

/** The sessions of a project with an open failure item. */
export function openFailureSessions(items: readonly unknown[] | undefined): Set<string> {
    const ids = new Set<string>();
    for (const item of items ?? []) if (isAttentionItem(item) && item.kind === "failure" && item.disposition === "open") ids.add(item.sessionId);
    return ids;
}

/** The project's items with the session's open items (of `kind`, or all) resolved for `reason`. */
export function resolveAttention<T>(items: readonly T[], sessionId: string, reason: string, now: number, kind?: string): T[] {
    return items.map((item) => {
        if (!isAttentionItem(item) || item.sessionId !== sessionId || item.disposition !== "open" || (kind !== undefined && item.kind !== kind)) return item;
        return { ...item, disposition: "resolved", resolutionReason: reason, resolvedAt: now, updatedAt: now } as T;
    });
}

export class SessionActions implements SidebarSessionActions {
    private readonly now: () => number;

    constructor(private readonly deps: SessionActionDeps) {
        this.now = deps.now ?? (() => Date.now());
    }

    onRename(sessionId: string, name: string): void {
        const { store, toast } = this.deps;
        const session = findSession(store.getState(), sessionId);
        const patch = session === undefined ? null : renamePatch(session, name);
        if (patch === null) return;
        store.getState().updateSession(sessionId, patch);
        toast.success(sidebarText("sidebar.sessionRenamed"));
    }

    onRetryTitle(sessionId: string): void {
        this.deps.retryTitle(sessionId);
    }

    onTogglePin(sessionId: string, pinned: boolean): void {
        this.deps.store.getState().updateSession(sessionId, { pinned });
    }

    onArchive(sessionId: string): void {
        void this.archive(sessionId, true);
    }

    /** Stops the session's terminal, then moves it to the archived sessions; true when it was
     * archived. A failure leaves the session where it was. */
    async archive(sessionId: string, report: boolean): Promise<boolean> {
        const { store, toast } = this.deps;
        const session = findSession(store.getState(), sessionId);
        if (session === undefined) return false;
        try {
            await this.deps.closePty(sessionId);
            const state = store.getState();
            const current = findSession(state, sessionId);
            if (current === undefined) throw new Error("the session is gone");
            const path = current.path;
            const now = this.now();
            const archived: WorkspaceSession = { ...current, archived: true, archivedAt: now, isActive: false, status: "stopped" };
            store.setState({
                projectSessions: { ...state.projectSessions, [path]: (state.projectSessions[path] ?? []).filter((entry) => entry.id !== sessionId) },
                projectArchivedSessions: { ...state.projectArchivedSessions, [path]: [...(state.projectArchivedSessions[path] ?? []).filter((entry) => entry.id !== sessionId), archived] },
                projectAttentionItems: { ...state.projectAttentionItems, [path]: resolveAttention(state.projectAttentionItems[path] ?? [], sessionId, "session-archived", now) },
            });
            this.deps.dropTab(sessionId);
        } catch (error) {
            if (report) toast.error(sidebarText("sidebar.sessionArchiveFailed", { error: errorText(error) }));
            return false;
        }
        if (report) toast.success(sidebarText("sidebar.sessionArchived"));
        return true;
    }

    onArchiveStale(sessionIds: string[]): void {
        void this.archiveStale(sessionIds);
    }

    /** Archives the sessions one after another and reports how many were archived and failed. */
    async archiveStale(sessionIds: string[]): Promise<{ archived: number; failed: number }> {
        let archived = 0;
        let failed = 0;
        for (const id of sessionIds) {
            if (await this.archive(id, false)) archived += 1;
            else failed += 1;
        }
        const text = sidebarText("sidebar.staleSessionsArchived", { archived, failed });
        if (failed > 0) this.deps.toast.error(text);
        else this.deps.toast.success(text);
        return { archived, failed };
    }

    onOpenFolder(sessionId: string): void {
        const session = findSession(this.deps.store.getState(), sessionId);
        if (session === undefined) return;
        this.deps.openFolder(session.path).catch((error: unknown) => this.deps.toast.error(sidebarText("sidebar.openFolderFailed", { error: errorText(error) })));
    }

    onCopyPath(sessionId: string): void {
        const session = findSession(this.deps.store.getState(), sessionId);
        if (session === undefined) return;
        this.deps.writeClipboard(session.path).then(
            () => this.deps.toast.success(sidebarText("sidebar.copyPathSuccess")),
            (error: unknown) => this.deps.toast.error(sidebarText("sidebar.copyPathFailed", { error: errorText(error) })),
        );
    }

    onResolveFailure(sessionId: string): void {
        const { store } = this.deps;
        const state = store.getState();
        const session = findSession(state, sessionId);
        if (session === undefined) return;
        const items = state.projectAttentionItems[session.path] ?? [];
        if (!openFailureSessions(items).has(sessionId)) return;
        store.setState({ projectAttentionItems: { ...state.projectAttentionItems, [session.path]: resolveAttention(items, sessionId, "handled-by-user", this.now(), "failure") } });
        this.deps.toast.success(sidebarText("sidebar.attentionFailureResolved"));
    }
}
