import { describe, expect, it } from "vitest";
import { applyAgentStatus, parseAgentStatusUpdate } from "./agentStatus";
import type { WorkspaceSession } from "./sessionTypes";

function session(id: string, patch: Partial<WorkspaceSession> = {}): WorkspaceSession {
    return { id, path: "/p", name: id, createdAt: 1, agentId: "claude", isActive: true, status: "waiting", statusRevision: 3, statusUpdatedAt: 1000, lastEventAt: 900, ...patch };
}

const update = (patch: Record<string, unknown> = {}) => ({
    eventId: "e",
    revision: 4,
    sessionId: "s",
    projectPath: "/p",
    sessionName: "s",
    agent: "claude",
    state: "running",
    eventType: "tool_start",
    createdAt: 2000,
    durationMs: null,
    agentSessionId: null,
    metadata: {},
    ...patch,
});

describe("status from agent-status", () => {
    it.each([
        ["an unknown session", update({ sessionId: "other" }), "unknown-session"],
        ["another agent's report", update({ agent: "codex" }), "agent-mismatch"],
        ["a revision equal to the session's", update({ revision: 3 }), "stale-revision"],
        ["a revision below the session's", update({ revision: 2 }), "stale-revision"],
        ["a report older than the last status", update({ createdAt: 999 }), "stale-time"],
        ["a report without revision", update({ revision: "4" }), "invalid"],
        ["a report without state", update({ state: 7 }), "invalid"],
    ])("ignores %s, and says why", (_name, payload, outcome) => {
        const result = applyAgentStatus([session("s")], payload, 5000);
        expect(result.change).toBeNull();
        expect(result.diagnostic.outcome).toBe(outcome);
    });

    it("takes a newer report: status, active, revision, time and event type", () => {
        const result = applyAgentStatus([session("s", { isActive: false })], update(), 5000);
        expect(result.diagnostic).toMatchObject({ agentId: "claude", sessionId: "s", outcome: "applied", state: "running", revision: 4, at: 5000 });
        expect(result.change).toEqual({ sessionId: "s", patch: { status: "running", isActive: true, statusRevision: 4, statusUpdatedAt: 2000, lastEventType: "tool_start" } });
    });

    it("reads the payload in snake_case too", () => {
        const snake = { event_id: "e", revision: 4, session_id: "s", agent: "claude", state: "waiting", event_type: "permission_request", created_at: 2000, agent_session_id: "conv" };
        expect(parseAgentStatusUpdate(snake)).toMatchObject({ sessionId: "s", eventType: "permission_request", createdAt: 2000, agentSessionId: "conv" });
    });

    it("moves the last activity only for a completion after assistant_complete", () => {
        const done = applyAgentStatus([session("s")], update({ state: "completed", eventType: "assistant_complete" }), 0).change!.patch;
        expect(done.lastActivityAt).toBe(2000);
        const error = applyAgentStatus([session("s")], update({ state: "error", eventType: "process_error" }), 0).change!.patch;
        expect(error.lastActivityAt).toBeUndefined();
    });

    it.each([
        ["claude takes the conversation id", "claude", ["other-conv"], "conv"],
        ["codex takes an id no other session holds", "codex", ["other-conv"], "conv"],
        ["codex leaves an id another session of the project holds", "codex", ["conv"], undefined],
        ["claude takes an id another session holds", "claude", ["conv"], "conv"],
    ])("%s", (_name, agent, others, expected) => {
        const sessions = [session("s", { agentId: agent }), ...others.map((id, index) => session(`o${index}`, { agentId: agent, agentSessionId: id }))];
        const result = applyAgentStatus(sessions, update({ agent, agentSessionId: "conv" }), 0);
        expect(result.change!.patch.agentSessionId).toBe(expected);
    });
});
