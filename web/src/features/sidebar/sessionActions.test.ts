import { beforeAll, describe, expect, it, vi } from "vitest";
import { createStore } from "zustand/vanilla";
import { initI18n } from "../../i18n";
import { createSessionsSlice, type SessionsSlice } from "../sessions/sessionsSlice";
import type { WorkspaceSession } from "../sessions/sessionTypes";
import { openFailureSessions, resolveAttention, SessionActions, type SessionActionDeps } from "./sessionActions";

beforeAll(() => {
    initI18n();
});

const NOW = 5_000;

const session = (id: string, patch: Partial<WorkspaceSession> = {}): WorkspaceSession => ({
    id,
    path: "/p",
    name: id,
    createdAt: 1,
    agentId: "claude",
    isActive: true,
    status: "running",
    statusRevision: 3,
    ...patch,
});

const attention = (sessionId: string, kind: string, disposition = "open") => ({ id: `attention:${sessionId}:${kind}`, sessionId, kind, disposition, updatedAt: 1 });

function harness(options: { closePty?: (id: string) => Promise<unknown>; clipboard?: (text: string) => Promise<void> } = {}) {
    const store = createStore<SessionsSlice>()((set, get) => createSessionsSlice(set, get));
    store.setState({
        projectSessions: { "/p": [session("a"), session("b", { isActive: false, status: "stopped" }), session("c")], "/q": [session("q", { path: "/q" })] },
        projectArchivedSessions: { "/p": [session("gone", { archived: true })] },
        // Only the fields the actions read; the store's own item type has more.
        projectAttentionItems: { "/p": [attention("a", "failure"), attention("c", "completion"), attention("b", "failure", "dismissed")] } as unknown as SessionsSlice["projectAttentionItems"],
    });
    const calls: string[] = [];
    const toasts: Array<[string, string]> = [];
    const deps: SessionActionDeps = {
        store,
        closePty: options.closePty ?? (async (id) => void calls.push(`close ${id}`)),
        openFolder: async (path) => void calls.push(`open ${path}`),
        writeClipboard: options.clipboard ?? (async (text) => void calls.push(`copy ${text}`)),
        retryTitle: (id) => void calls.push(`retry ${id}`),
        dropTab: (id) => void calls.push(`drop ${id}`),
        toast: { success: (title) => void toasts.push(["success", title]), error: (title) => void toasts.push(["error", title]) },
        now: () => NOW,
    };
    const ids = (field: "projectSessions" | "projectArchivedSessions", path = "/p") => (store.getState()[field][path] ?? []).map((entry) => entry.id);
    return { store, calls, toasts, actions: new SessionActions(deps), ids };
}

describe("the sidebar's session actions", () => {
    it("archives a session after stopping its terminal: stopped, out of the list and its tab, its items resolved", async () => {
        const h = harness();
        expect(await h.actions.archive("a", true)).toBe(true);
        expect(h.calls).toEqual(["close a", "drop a"]);
        expect(h.ids("projectSessions")).toEqual(["b", "c"]);
        expect(h.ids("projectArchivedSessions")).toEqual(["gone", "a"]);
        expect(h.store.getState().projectArchivedSessions["/p"]![1]).toMatchObject({ archived: true, archivedAt: NOW, isActive: false, status: "stopped" });
        expect(h.store.getState().projectAttentionItems["/p"]![0]).toMatchObject({ disposition: "resolved", resolutionReason: "session-archived", resolvedAt: NOW });
        expect(h.toasts).toEqual([["success", "会话已归档"]]);
    });

    it("leaves the session where it was when its terminal cannot be stopped", async () => {
        const h = harness({ closePty: async () => Promise.reject("pty busy") });
        expect(await h.actions.archive("a", true)).toBe(false);
        expect(h.ids("projectSessions")).toEqual(["a", "b", "c"]);
        expect(h.store.getState().projectAttentionItems["/p"]![0]).toMatchObject({ disposition: "open" });
        expect(h.toasts).toEqual([["error", "归档会话失败：pty busy"]]);
    });

    it("archives stale sessions one by one and reports how many were archived and failed", async () => {
        const h = harness({ closePty: async (id) => (id === "c" ? Promise.reject("no") : undefined) });
        expect(await h.actions.archiveStale(["b", "c", "missing"])).toEqual({ archived: 1, failed: 2 });
        expect(h.ids("projectSessions")).toEqual(["a", "c"]);
        expect(h.toasts).toEqual([["error", "已归档 1 个会话，2 个失败"]]);
    });

    it("renames, pins and retries", () => {
        const h = harness();
        h.actions.onRename("a", "  New name ");
        h.actions.onRename("b", "   ");
        h.actions.onTogglePin("b", true);
        h.actions.onRetryTitle("c");
        const [a, b] = h.store.getState().projectSessions["/p"]!;
        expect(a).toMatchObject({ name: "New name", manualTitle: "New name", titleSource: "manual" });
        expect(b).toMatchObject({ name: "b", pinned: true });
        expect(h.calls).toEqual(["retry c"]);
        expect(h.toasts).toEqual([["success", "会话已重命名"]]);
    });

    it("opens the folder and copies the path, reporting a failed copy", async () => {
        const h = harness();
        h.actions.onOpenFolder("a");
        h.actions.onCopyPath("q");
        await vi.waitFor(() => expect(h.toasts).toEqual([["success", "路径已复制"]]));
        expect(h.calls).toEqual(["open /p", "copy /q"]);
        const failing = harness({ clipboard: async () => Promise.reject(new Error("denied")) });
        failing.actions.onCopyPath("a");
        await vi.waitFor(() => expect(failing.toasts).toEqual([["error", "无法复制路径：denied"]]));
    });

    it("marks an open failure handled, and only a failure", () => {
        const h = harness();
        expect(openFailureSessions(h.store.getState().projectAttentionItems["/p"])).toEqual(new Set(["a"]));
        h.actions.onResolveFailure("c");
        expect(h.toasts).toEqual([]);
        h.actions.onResolveFailure("a");
        expect(h.store.getState().projectAttentionItems["/p"]![0]).toMatchObject({ disposition: "resolved", resolutionReason: "handled-by-user", resolvedAt: NOW, updatedAt: NOW });
        expect(openFailureSessions(h.store.getState().projectAttentionItems["/p"])).toEqual(new Set());
        expect(h.toasts).toEqual([["success", "已将失败标记为已处理"]]);
    });

    it("resolves only open items of the session, keeping whatever else is stored", () => {
        const items = [attention("a", "failure"), attention("a", "completion", "dismissed"), "junk", attention("b", "input")];
        expect(resolveAttention(items, "a", "session-archived", 9)).toEqual([
            { ...attention("a", "failure"), disposition: "resolved", resolutionReason: "session-archived", resolvedAt: 9, updatedAt: 9 },
            attention("a", "completion", "dismissed"),
            "junk",
            attention("b", "input"),
        ]);
    });
});
