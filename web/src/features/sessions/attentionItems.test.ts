import { describe, expect, it } from "vitest";
import {
    attentionItemsForStorage,
    attentionKindOf,
    CLOSED_ITEM_KEPT_MS,
    expireSessionItems,
    OPEN_ITEM_KEPT_MS,
    openSessionAttention,
    rebuildAttentionItems,
    sessionEventsForStorage,
    settleAttentionItem,
    type AttentionItem,
} from "./attentionItems";
import { deliveredEvent, parseSessionEvent, type SessionEventRecord } from "./sessionEventPipeline";
import type { WorkspaceSession } from "./sessionTypes";

const NOW = 10_000_000;
const P = "/p";

function session(id: string, patch: Partial<WorkspaceSession> = {}): WorkspaceSession {
    return { id, path: P, name: `name ${id}`, createdAt: 1, agentId: "claude", isActive: true, status: "waiting", statusRevision: 5, statusUpdatedAt: 1000, ...patch };
}

function event(eventType: string, patch: Record<string, unknown> = {}, observed = false): SessionEventRecord {
    const parsed = parseSessionEvent({ id: `${eventType}-${String(patch.revision ?? 5)}`, revision: 5, sessionId: "s", projectPath: P, eventType, title: `t ${eventType}`, body: "b", requiresAttention: true, createdAt: 1000, ...patch }, 0)!;
    return deliveredEvent(parsed, observed);
}

const rebuild = (sessions: WorkspaceSession[], events: SessionEventRecord[], previous: AttentionItem[] = []) => rebuildAttentionItems(P, sessions, events, previous, NOW);

describe("attention kinds", () => {
    it.each([
        ["permission_request", "permission", 1],
        ["waiting_input", "input", 1],
        ["process_error", "failure", 2],
        ["hook_error", "failure", 2],
        ["assistant_complete", "completion", 3],
    ])("%s is a %s item of priority %d", (eventType, kind, priority) => {
        expect(attentionKindOf(eventType)).toEqual({ kind, priority });
    });

    it.each(["process_exit", "session_started", "tool_blocked", "terminal_command_complete"])("%s makes no item", (eventType) => {
        expect(rebuild([session("s")], [event(eventType)])).toEqual([]);
    });
});

describe("rebuilding a project's items", () => {
    it("makes one open item per session from its newest attention event", () => {
        const items = rebuild([session("s")], [event("assistant_complete", { revision: 4 }), event("permission_request", { revision: 5 }), event("waiting_input", { revision: 5, requiresAttention: false })]);
        expect(items).toHaveLength(1);
        expect(items[0]).toMatchObject({
            id: "attention:permission_request-5",
            sourceEventId: "permission_request-5",
            sourceRevision: 5,
            sessionId: "s",
            sessionName: "name s",
            agentId: "claude",
            kind: "permission",
            priority: 1,
            disposition: "open",
            title: "t permission_request",
            description: "b",
        });
    });

    it("breaks ties by time, then a permission request, then id", () => {
        const sameRevision = [event("waiting_input", { id: "w", createdAt: 1000 }), event("permission_request", { id: "p", createdAt: 1000 })];
        expect(rebuild([session("s")], sameRevision)[0]!.kind).toBe("permission");
        const later = [event("waiting_input", { id: "w", createdAt: 2000 }), event("permission_request", { id: "p", createdAt: 1000 })];
        expect(rebuild([session("s")], later)[0]!.kind).toBe("input");
    });

    it.each([
        ["the session is archived", session("s", { archived: true, status: "stopped" }), event("permission_request"), "session-archived"],
        ["a failed session completed a newer run", session("s", { status: "completed", statusRevision: 7 }), event("process_error"), "session-recovered"],
        ["a waiting session runs again", session("s", { status: "running", statusRevision: 7 }), event("permission_request"), "new-run-started"],
        ["a completion was seen as it arrived", session("s", { status: "completed" }), event("assistant_complete", {}, true), "observed-in-foreground"],
        ["without revisions, a newer status time", session("s", { status: "running", statusRevision: 0, statusUpdatedAt: 3000 }), event("waiting_input", { revision: null }), "new-run-started"],
    ])("resolves the item when %s", (_name, s, e, reason) => {
        expect(rebuild([s], [e])[0]).toMatchObject({ disposition: "resolved", resolutionReason: reason, resolvedAt: NOW });
    });

    it.each([
        ["a failure while the session runs again", session("s", { status: "running", statusRevision: 7 }), event("process_error")],
        ["a request whose session runs at the same revision", session("s", { status: "running", statusRevision: 5 }), event("permission_request")],
        ["a completion not seen as it arrived", session("s", { status: "completed" }), event("assistant_complete")],
    ])("keeps open %s", (_name, s, e) => {
        expect(rebuild([s], [e])[0]!.disposition).toBe("open");
    });

    it("keeps what the user or the app decided before, and the seen time", () => {
        const events = [event("assistant_complete")];
        const [open] = rebuild([session("s", { status: "completed" })], events);
        const dismissed = settleAttentionItem([{ ...open!, seenAt: 50 }], open!.id, "dismissed-by-user", NOW - 10);
        const again = rebuild([session("s", { status: "completed" })], events, dismissed);
        expect(again[0]).toMatchObject({ disposition: "dismissed", resolutionReason: "dismissed-by-user", resolvedAt: NOW - 10, seenAt: 50 });
        expect(rebuild([session("s", { status: "completed" })], events, again)).toEqual(again);
    });

    it("expires the open items of sessions that are gone", () => {
        const [item] = rebuild([session("s")], [event("permission_request")]);
        expect(rebuild([], [event("permission_request")], [item!])[0]).toMatchObject({ disposition: "expired", resolutionReason: "session-deleted" });
    });

    it("sorts by priority, then the newest update", () => {
        const sessions = [session("a"), session("b"), session("c")];
        const events = [
            event("assistant_complete", { id: "a1", sessionId: "a", createdAt: 3000 }),
            event("process_error", { id: "b1", sessionId: "b", createdAt: 1000 }),
            event("waiting_input", { id: "c1", sessionId: "c", createdAt: 2000 }),
        ];
        expect(rebuild(sessions, events).map((item) => item.sessionId)).toEqual(["c", "b", "a"]);
    });
});

describe("the user and the items", () => {
    const sessions = [session("s", { status: "completed" }), session("t", { status: "waiting" })];
    const items = rebuild(sessions, [event("assistant_complete"), event("permission_request", { id: "p", sessionId: "t" })]);

    it("opening a session resolves its completion and marks its other items seen", () => {
        const opened = openSessionAttention(items, "s", NOW + 1);
        expect(opened.find((item) => item.sessionId === "s")).toMatchObject({ disposition: "resolved", resolutionReason: "session-opened", seenAt: NOW + 1 });
        const onRequest = openSessionAttention(items, "t", NOW + 1).find((item) => item.sessionId === "t");
        expect(onRequest).toMatchObject({ disposition: "open", seenAt: NOW + 1 });
    });

    it("deleting sessions expires their open items; closed ones stay as they are", () => {
        const cleared = expireSessionItems(items, new Set(["s", "t"]), "sessions-cleared", NOW + 2);
        expect(cleared.map((item) => [item.disposition, item.resolutionReason])).toEqual([["expired", "sessions-cleared"], ["expired", "sessions-cleared"]]);
        expect(expireSessionItems(cleared, new Set(["s"]), "session-deleted", NOW + 3)).toEqual(cleared);
    });
});

describe("what is written", () => {
    const item = (patch: Partial<AttentionItem>): AttentionItem => ({ ...rebuild([session("s", { status: "completed" })], [event("assistant_complete")])[0]!, ...patch });

    it.each([
        ["an open completion of a live session", item({}), true],
        ["an open failure", item({ kind: "failure" }), true],
        ["a permission item", item({ kind: "permission" }), false],
        ["an input item", item({ kind: "input" }), false],
        ["an item of an archived session", item({ sessionId: "archived" }), false],
        ["an item of an unknown session", item({ sessionId: "gone" }), false],
        ["an open item 7 days old", item({ updatedAt: NOW - OPEN_ITEM_KEPT_MS }), true],
        ["an open item older than 7 days", item({ updatedAt: NOW - OPEN_ITEM_KEPT_MS - 1 }), false],
        ["a resolved item 1 day old", item({ disposition: "resolved", updatedAt: NOW - CLOSED_ITEM_KEPT_MS }), true],
        ["a resolved item older than 1 day", item({ disposition: "resolved", updatedAt: NOW - CLOSED_ITEM_KEPT_MS - 1 }), false],
    ])("%s: %s", (_name, entry, kept) => {
        const sessions = [session("s"), session("archived", { archived: true })];
        expect(attentionItemsForStorage([entry], sessions, NOW)).toHaveLength(kept ? 1 : 0);
    });

    it("drops events older than 7 days and attention events whose item is closed", () => {
        const old = event("session_started", { id: "old", requiresAttention: false, createdAt: NOW - OPEN_ITEM_KEPT_MS - 1 });
        const handled = event("assistant_complete", { id: "handled" });
        const pending = event("permission_request", { id: "pending", sessionId: "t" });
        const plain = event("session_started", { id: "plain", requiresAttention: false, createdAt: NOW });
        const items = { [P]: [item({ sourceEventId: "handled", disposition: "resolved" }), item({ sourceEventId: "pending", sessionId: "t" })] };
        expect(sessionEventsForStorage([old, handled, pending, plain], items, NOW).map((e) => e.id)).toEqual(["pending", "plain"]);
    });
});
