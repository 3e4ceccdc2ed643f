import { describe, expect, it } from "vitest";
import {
    deliveredEvent,
    MAX_SESSION_EVENTS,
    markSessionEventsRead,
    parseSessionEvent,
    plainLine,
    pushSessionEvent,
    statusFromEventType,
    storedSessionEvents,
    type SessionEventRecord,
} from "./sessionEventPipeline";
import type { WorkspaceSession } from "./sessionTypes";

function session(id: string, patch: Partial<WorkspaceSession> = {}): WorkspaceSession {
    return { id, path: "/p", name: id, createdAt: 1, agentId: "claude", isActive: true, status: "running", statusRevision: 5, statusUpdatedAt: 1000, lastEventAt: 1000, ...patch };
}

function incoming(patch: Record<string, unknown> = {}) {
    return {
        id: "e1",
        revision: 6,
        sessionId: "s",
        projectPath: "/p",
        sessionName: "s",
        eventType: "permission_request",
        title: "Claude Code 正在等待你的授权",
        body: "s",
        severity: "warning",
        source: "claude_hook",
        requiresAttention: true,
        actionable: true,
        dedupeKey: "e1",
        createdAt: 2000,
        metadata: {},
        ...patch,
    };
}

function event(patch: Record<string, unknown> = {}, inView = false): SessionEventRecord {
    return deliveredEvent(parseSessionEvent(incoming(patch), 0)!, inView);
}

describe("reading a session event", () => {
    it("reads camelCase and snake_case keys alike", () => {
        const snake = { id: "e", session_id: "s", project_path: "/p", session_name: "n", event_type: "waiting_input", requires_attention: true, dedupe_key: "k", created_at: 5, metadata: { duration_ms: 40, exit_code: 1 } };
        expect(parseSessionEvent(snake, 0)).toMatchObject({ sessionId: "s", projectPath: "/p", eventType: "waiting_input", requiresAttention: true, dedupeKey: "k", createdAt: 5, metadata: { durationMs: 40, exitCode: 1 } });
    });

    it.each([
        ["no id", { id: undefined }],
        ["an empty session", { sessionId: "" }],
        ["a numeric type", { eventType: 3 }],
        ["not an object", null],
    ])("drops an event with %s", (_name, patch) => {
        expect(parseSessionEvent(patch === null ? "text" : incoming(patch), 0)).toBeNull();
    });

    it("takes wrong types as absent: the arrival time, no revision, no attention, no duration", () => {
        const parsed = parseSessionEvent(incoming({ createdAt: "soon", revision: -1, requiresAttention: "yes", metadata: { durationMs: "5s" }, title: 5 }), 77)!;
        expect(parsed).toMatchObject({ createdAt: 77, revision: null, requiresAttention: false, title: "", metadata: { durationMs: null, exitCode: null } });
    });

    it("keeps titles as plain text: escapes and control characters become spaces, markup stays literal", () => {
        expect(plainLine("\u001b[31mred\u001b[0m\tdone\u0007\nnow")).toBe("red done now");
        const parsed = parseSessionEvent(incoming({ title: "<img src=x onerror=alert(1)>\u0000", sessionName: "a\u0085b" }), 0)!;
        expect(parsed.title).toBe("<img src=x onerror=alert(1)>");
        expect(parsed.sessionName).toBe("a b");
    });
});

describe("read at delivery", () => {
    it.each([
        [true, false, false, false],
        [true, true, true, true],
        [false, false, true, false],
        [false, true, true, false],
    ])("needs attention %s, in view %s: read %s, observed at delivery %s", (attention, inView, read, observed) => {
        const delivered = event({ requiresAttention: attention }, inView);
        expect([delivered.read, delivered.observedAtDelivery]).toEqual([read, observed]);
    });
});

describe("pushSessionEvent", () => {
    it("stores the same event once: by id or by dedupe key", () => {
        const first = pushSessionEvent([], [session("s")], event());
        expect(first.outcome).toBe("accepted");
        expect(pushSessionEvent(first.events, first.sessions, event()).outcome).toBe("duplicate");
        expect(pushSessionEvent(first.events, first.sessions, event({ id: "e2" })).outcome).toBe("duplicate");
        expect(pushSessionEvent(first.events, first.sessions, event({ id: "e3", dedupeKey: null, createdAt: 3000 })).outcome).toBe("accepted");
    });

    it.each([
        ["a revision below the session's", { revision: 4 }],
        ["a time before the session's last status", { createdAt: 999 }],
    ])("refuses %s as stale, changing nothing", (_name, patch) => {
        const sessions = [session("s")];
        const result = pushSessionEvent([], sessions, event(patch));
        expect(result.outcome).toBe("stale");
        expect(result.events).toEqual([]);
        expect(result.sessions).toEqual(sessions);
    });

    it("puts the event first, keeps the 200 newest and counts the session's unread attention events", () => {
        const older = Array.from({ length: MAX_SESSION_EVENTS }, (_, i) => event({ id: `old${i}`, dedupeKey: null, sessionId: "t", requiresAttention: i < 3 }));
        const result = pushSessionEvent(older, [session("s"), session("t", { unreadCount: 9 })], event());
        expect(result.events).toHaveLength(MAX_SESSION_EVENTS);
        expect(result.events[0]!.id).toBe("e1");
        expect(result.events.at(-1)!.id).toBe(`old${MAX_SESSION_EVENTS - 2}`);
        expect(result.sessions.map((s) => s.unreadCount)).toEqual([1, 3]);
    });

    it("moves the last event forward and takes no older type", () => {
        const later = pushSessionEvent([], [session("s", { lastEventAt: 1000 })], event({ createdAt: 1500, revision: null, eventType: "waiting_input" }));
        expect(later.sessions[0]).toMatchObject({ lastEventAt: 1500, lastEventType: "waiting_input" });
    });

    it.each([
        ["session_started", "waiting"],
        ["session_resumed", "waiting"],
        ["waiting_input", "waiting"],
        ["permission_request", "waiting"],
        ["assistant_complete", "completed"],
        ["process_error", "error"],
        ["hook_error", "error"],
        ["process_exit", "stopped"],
        ["tool_blocked", "running"],
        ["anything_else", "running"],
        ["terminal_command_complete", "running"],
    ])("an event of type %s without revision leaves the session %s", (eventType, status) => {
        const result = pushSessionEvent([], [session("s", { status: "running" })], event({ eventType, revision: null, source: "runtime" }));
        expect(result.sessions[0]!.status).toBe(status);
        expect(statusFromEventType(eventType) ?? "unchanged").toBe(eventType === "terminal_command_complete" ? "unchanged" : status);
    });

    it("an event with a revision leaves the status to agent-status", () => {
        const result = pushSessionEvent([], [session("s", { status: "running" })], event({ eventType: "permission_request", revision: 5 }));
        expect(result.sessions[0]!.status).toBe("running");
    });

    it.each([
        ["its own agent's hook", "claude_hook", 2000, "completed", 6],
        ["its own agent", "claude", 2000, "completed", 6],
        ["another source", "codex_hook", undefined, "running", 5],
    ])("a completion from %s: last activity and the completed status with the newer revision", (_name, source, activity, status, revision) => {
        const result = pushSessionEvent([], [session("s")], event({ eventType: "assistant_complete", source }));
        expect(result.sessions[0]).toMatchObject({ status, statusRevision: revision });
        expect(result.sessions[0]!.lastActivityAt).toBe(activity);
    });

    it("a completion of an inactive session does not complete it", () => {
        const result = pushSessionEvent([], [session("s", { isActive: false })], event({ eventType: "assistant_complete" }));
        expect(result.sessions[0]).toMatchObject({ status: "running", statusRevision: 5, lastActivityAt: 2000 });
    });

    it("stores an event of a session it does not know without touching any session", () => {
        const sessions = [session("s")];
        const result = pushSessionEvent([], sessions, event({ sessionId: "ghost" }));
        expect(result.outcome).toBe("accepted");
        expect(result.sessions).toEqual(sessions);
    });

    it("marks a session's events read", () => {
        const events = [event(), event({ id: "x", dedupeKey: null, sessionId: "t" })];
        expect(markSessionEventsRead(events, "s").map((e) => e.read)).toEqual([true, false]);
        const read = markSessionEventsRead(events, "s");
        expect(markSessionEventsRead(read, "s")).toBe(read);
    });

    it("reads stored events back, dropping what is not one", () => {
        const stored = storedSessionEvents([event(), { id: 3 }, "x", { ...event({ id: "r", dedupeKey: null }), read: true }], 0);
        expect(stored.map((e) => [e.id, e.read])).toEqual([["e1", false], ["r", true]]);
        expect(storedSessionEvents({}, 0)).toEqual([]);
    });
});
