import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createAppStore } from "../../stores/appStore";
import { projectStateKey } from "../../stores/appStoreStorage";
import { MemoryStorage } from "../../testing/memoryStorage";
import { rebuildAttentionItems, type AttentionItem } from "./attentionItems";
import { deliveredEvent, parseSessionEvent, type SessionEventRecord } from "./sessionEventPipeline";
import type { WorkspaceSession } from "./sessionTypes";

const P = "/work/repo";
const NOW = 1_800_000_000_000;
const DAY = 24 * 60 * 60 * 1000;

function session(id: string, patch: Partial<WorkspaceSession> = {}): WorkspaceSession {
    return { id, path: P, name: id, createdAt: NOW - 30 * DAY, agentId: "claude", isActive: true, status: "completed", statusRevision: 1, ...patch };
}

function event(id: string, sessionId: string, eventType: string, createdAt: number, requiresAttention = true): SessionEventRecord {
    return deliveredEvent(parseSessionEvent({ id, sessionId, projectPath: P, eventType, requiresAttention, createdAt, revision: 1 }, 0)!, false);
}

beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
});

afterEach(() => {
    vi.useRealTimers();
});

function written(storage: MemoryStorage) {
    const shared = JSON.parse(storage.getItem("mivora-settings")!).state as { sessionEvents: SessionEventRecord[] };
    const project = JSON.parse(storage.getItem(projectStateKey(P))!).state as { projectAttentionItems: AttentionItem[] };
    return { events: shared.sessionEvents.map((e) => e.id), items: project.projectAttentionItems.map((item) => item.sessionId) };
}

describe("the sessions' stored form", () => {
    it("writes only completion and failure items of live sessions, within their age, and the events that still matter", () => {
        const storage = new MemoryStorage();
        const store = createAppStore({ getStorage: () => storage });
        const sessions = [session("done"), session("failed", { status: "error" }), session("asking", { status: "waiting" }), session("old"), session("gone", { archived: true })];
        const events = [
            event("e-done", "done", "assistant_complete", NOW - DAY),
            event("e-failed", "failed", "process_error", NOW - 2 * DAY),
            event("e-asking", "asking", "permission_request", NOW - DAY),
            event("e-old", "old", "assistant_complete", NOW - 8 * DAY),
            event("e-gone", "gone", "process_error", NOW - DAY),
            event("e-plain", "done", "session_started", NOW - 3 * DAY, false),
        ];
        store.getState().setCurrentProject(P);
        store.setState({ projectSessions: { [P]: sessions.filter((s) => s.archived !== true) }, projectArchivedSessions: { [P]: sessions.filter((s) => s.archived === true) } });
        store.getState().setProjectAttentionItems(P, rebuildAttentionItems(P, sessions, events, [], NOW - 8 * DAY));
        store.getState().setSessionEvents(events);
        // "old" is an open item updated 8 days ago; "gone" is archived: its item is resolved.
        expect(written(storage)).toEqual({ events: ["e-done", "e-failed", "e-asking", "e-plain"], items: ["failed", "done"] });

        const reloaded = createAppStore({ getStorage: () => storage }).getState();
        expect(reloaded.sessionEvents.map((e) => e.id)).toEqual(["e-done", "e-failed", "e-asking", "e-plain"]);
        expect(reloaded.projectAttentionItems[P]!.map((item) => [item.sessionId, item.disposition])).toEqual([["failed", "open"], ["done", "open"]]);
    });

    it("drops stored items that are too old or not items at all when it loads", () => {
        const storage = new MemoryStorage();
        const item = (sessionId: string, updatedAt: number) => ({
            ...rebuildAttentionItems(P, [session(sessionId)], [event(`e-${sessionId}`, sessionId, "assistant_complete", updatedAt)], [], updatedAt)[0]!,
        });
        storage.setItem("mivora-settings", JSON.stringify({ state: { sessionEvents: "nonsense" }, version: 5 }));
        storage.setItem(
            projectStateKey(P),
            JSON.stringify({ state: { projectSessions: [session("fresh"), session("stale")], projectAttentionItems: [item("fresh", NOW - DAY), item("stale", NOW - 8 * DAY), { id: 5 }, "x"] }, version: 1 }),
        );
        const state = createAppStore({ getStorage: () => storage }).getState();
        expect(state.sessionEvents).toEqual([]);
        expect(state.projectAttentionItems[P]!.map((entry) => entry.sessionId)).toEqual(["fresh"]);
    });
});
