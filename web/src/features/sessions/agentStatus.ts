// A session's status from "agent-status" (`AgentStatusUpdate`). An update is taken only for a
// session of this window whose agent matches, and only when it is newer than what the session
// holds: its revision above `statusRevision`, its time not before the session's last status or
// event. Late or repeated deliveries therefore never move a session backwards. Every decision is
// kept as a diagnostic for the notification settings page.
import { agentProfileOf } from "../../agents/agentProfiles";
import { isRecord } from "../../core/values";
import { count, nonEmptyText, number, text } from "./eventPayload";
import type { WorkspaceSession } from "./sessionTypes";

export const AGENT_STATUS_EVENT = "agent-status";

export interface AgentStatusUpdate {
    eventId: string | null;
    revision: number;
    sessionId: string;
    projectPath: string | null;
    sessionName: string | null;
    agent: string;
    state: string;
    eventType: string | null;
    createdAt: number;
    durationMs: number | null;
    agentSessionId: string | null;
}

export type AgentStatusOutcome = "applied" | "invalid" | "unknown-session" | "agent-mismatch" | "stale-revision" | "stale-time" | "hook-install-failed";

/** One decision about an agent's status report (or its hook's installation). */
export interface AgentStatusDiagnostic {
    agentId: string;
    sessionId: string | null;
    outcome: AgentStatusOutcome;
    state: string | null;
    eventType: string | null;
    revision: number | null;
    error: string | null;
    at: number;
}

export function parseAgentStatusUpdate(payload: unknown): AgentStatusUpdate | null {
    if (!isRecord(payload)) return null;
    const sessionId = nonEmptyText(payload, "sessionId");
    const agent = nonEmptyText(payload, "agent");
    const state = nonEmptyText(payload, "state");
    const revision = count(payload, "revision");
    const createdAt = number(payload, "createdAt");
    if (sessionId === null || agent === null || state === null || revision === null || createdAt === null) return null;
    return {
        eventId: text(payload, "eventId"),
        revision,
        sessionId,
        projectPath: text(payload, "projectPath"),
        sessionName: text(payload, "sessionName"),
        agent,
        state,
        eventType: nonEmptyText(payload, "eventType"),
        createdAt,
        durationMs: count(payload, "durationMs"),
        agentSessionId: nonEmptyText(payload, "agentSessionId"),
    };
}

/** The newest time the session's status or events are known at. */
export function lastKnownAt(session: Pick<WorkspaceSession, "statusUpdatedAt" | "lastEventAt">): number {
    return Math.max(session.statusUpdatedAt ?? Number.NEGATIVE_INFINITY, session.lastEventAt ?? Number.NEGATIVE_INFINITY);
}

export interface AgentStatusResult {
    diagnostic: AgentStatusDiagnostic;
    /** The session to change and how; null when the update was not taken. */
    change: { sessionId: string; patch: Partial<WorkspaceSession> } | null;
}

/** Decides what an "agent-status" payload does to the window's sessions (`sessions`: the sessions
 * of this window's project). */
export function applyAgentStatus(sessions: readonly WorkspaceSession[], payload: unknown, now: number): AgentStatusResult {
    const update = parseAgentStatusUpdate(payload);
    if (update === null) {
        const record = isRecord(payload) ? payload : {};
        return {
            change: null,
            diagnostic: { agentId: nonEmptyText(record, "agent") ?? "", sessionId: nonEmptyText(record, "sessionId"), outcome: "invalid", state: null, eventType: null, revision: null, error: null, at: now },
        };
    }
    const decided = (outcome: AgentStatusOutcome): AgentStatusDiagnostic => ({
        agentId: update.agent,
        sessionId: update.sessionId,
        outcome,
        state: update.state,
        eventType: update.eventType,
        revision: update.revision,
        error: null,
        at: now,
    });
    const session = sessions.find((entry) => entry.id === update.sessionId);
    if (session === undefined) return { change: null, diagnostic: decided("unknown-session") };
    if (session.agentId !== update.agent) return { change: null, diagnostic: decided("agent-mismatch") };
    if (update.revision <= session.statusRevision) return { change: null, diagnostic: decided("stale-revision") };
    if (update.createdAt < lastKnownAt(session)) return { change: null, diagnostic: decided("stale-time") };

    const patch: Partial<WorkspaceSession> = {
        status: update.state,
        isActive: true,
        statusRevision: update.revision,
        statusUpdatedAt: update.createdAt,
    };
    if (update.eventType !== null) patch.lastEventType = update.eventType;
    if (update.state === "completed" && update.eventType === "assistant_complete") patch.lastActivityAt = update.createdAt;
    const conversation = update.agentSessionId;
    if (conversation !== null && conversation !== session.agentSessionId) {
        // An agent whose conversation belongs to one session of a project (Codex) takes an id only
        // that no other session of the project holds.
        const oneSessionPerConversation = agentProfileOf(update.agent)?.quirks.strictResume != null;
        const heldElsewhere = sessions.some((other) => other.id !== session.id && other.agentSessionId === conversation);
        if (!oneSessionPerConversation || !heldElsewhere) patch.agentSessionId = conversation;
    }
    return { change: { sessionId: session.id, patch }, diagnostic: decided("applied") };
}
