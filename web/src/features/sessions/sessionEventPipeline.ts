// The session events of a window (the interface's copy of `SessionEvent`) and how one event moves
// the window's sessions. Every rule lives here:
// - an event is read when it needs no attention, or when the window is in front and the session is
//   in view; `observedAtDelivery` marks an attention event that was read that way;
// - an event already known by its dedupe key (or id) is a duplicate, one older than the session's
//   last status (by revision or time) is stale; neither changes anything;
// - an accepted event goes first into the list, which keeps the 200 newest; each session's
//   `unreadCount` is the number of its unread attention events; the session's last event moves
//   forward, its status follows the event's type when the event carries no revision, and a
//   completion from the session's own agent advances `lastActivityAt` (and, with a newer revision,
//   sets the session "completed").
import { isRecord } from "../../core/values";
import { TERMINAL_ESCAPES } from "../../toast/toastText";
import { lastKnownAt } from "./agentStatus";
import { count, flag, nonEmptyText, number, object, text } from "./eventPayload";
import type { SessionStatus, WorkspaceSession } from "./sessionTypes";

export const SESSION_EVENT = "session-event";
export const MAX_SESSION_EVENTS = 200;
export const TERMINAL_COMMAND_COMPLETE = "terminal_command_complete";

export interface SessionEventMetadata {
    durationMs: number | null;
    exitCode: number | null;
}

export interface SessionEventRecord {
    id: string;
    revision: number | null;
    sessionId: string;
    projectPath: string;
    sessionName: string;
    eventType: string;
    title: string;
    body: string;
    severity: string;
    source: string;
    requiresAttention: boolean;
    actionable: boolean;
    dedupeKey: string | null;
    createdAt: number;
    metadata: SessionEventMetadata;
    read: boolean;
    observedAtDelivery: boolean;
}

export type IncomingSessionEvent = Omit<SessionEventRecord, "read" | "observedAtDelivery">;

// The control characters that remain once the escape sequences are gone.
const CONTROLS = /[\u0000-\u001f\u007f-\u009f]+/g;

/** A text from outside shown as one plain line: escapes and control characters become spaces. */
export function plainLine(value: string): string {
    return value.replace(TERMINAL_ESCAPES, " ").replace(CONTROLS, " ").replace(/ {2,}/g, " ").trim();
}

function exitCodeOf(value: unknown): number | null {
    return typeof value === "number" && Number.isSafeInteger(value) ? value : null;
}

/** Reads a "session-event" payload (camelCase or snake_case keys); null when it lacks an id, a
 * session or a type. A missing time is the time it arrived (`now`). */
export function parseSessionEvent(payload: unknown, now: number): IncomingSessionEvent | null {
    if (!isRecord(payload)) return null;
    const id = nonEmptyText(payload, "id");
    const sessionId = nonEmptyText(payload, "sessionId");
    const eventType = nonEmptyText(payload, "eventType");
    if (id === null || sessionId === null || eventType === null) return null;
    const metadata = object(payload, "metadata");
    return {
        id,
        revision: count(payload, "revision"),
        sessionId,
        projectPath: text(payload, "projectPath") ?? "",
        sessionName: plainLine(text(payload, "sessionName") ?? ""),
        eventType,
        title: plainLine(text(payload, "title") ?? ""),
        body: plainLine(text(payload, "body") ?? ""),
        severity: text(payload, "severity") ?? "info",
        source: text(payload, "source") ?? "",
        requiresAttention: flag(payload, "requiresAttention") ?? false,
        actionable: flag(payload, "actionable") ?? false,
        dedupeKey: nonEmptyText(payload, "dedupeKey"),
        createdAt: number(payload, "createdAt") ?? now,
        metadata: { durationMs: count(metadata, "durationMs"), exitCode: exitCodeOf(metadata.exitCode ?? metadata.exit_code) },
    };
}

/** Whether the event is read as it arrives: `inView` = the window is visible and focused and
 * the session is shown (in the dock, the active tab of a pane, or the active session). */
export function deliveredEvent(event: IncomingSessionEvent, inView: boolean): SessionEventRecord {
    const read = !event.requiresAttention || inView;
    return { ...event, read, observedAtDelivery: event.requiresAttention && read };
}

/** The status an event without revision gives its session; null leaves it as it is. */
export function statusFromEventType(eventType: string): SessionStatus | null {
    switch (eventType) {
        case "session_started":
        case "session_resumed":
        case "waiting_input":
        case "permission_request":
            return "waiting";
        case "assistant_complete":
            return "completed";
        case "process_error":
        case "hook_error":
            return "error";
        case "process_exit":
            return "stopped";
        case TERMINAL_COMMAND_COMPLETE:
            return null;
        default:
            return "running";
    }
}

/** The event comes from the session's own agent ("claude" or "claude_hook"). */
export function fromOwnAgent(event: Pick<SessionEventRecord, "source">, session: Pick<WorkspaceSession, "agentId">): boolean {
    const agent = session.agentId;
    return agent !== null && agent !== "" && (event.source === agent || event.source === `${agent}_hook`);
}

export type EventOutcome = "accepted" | "duplicate" | "stale";

export interface PushResult {
    outcome: EventOutcome;
    events: SessionEventRecord[];
    sessions: WorkspaceSession[];
}

function isKnown(events: readonly SessionEventRecord[], event: SessionEventRecord): boolean {
    const key = event.dedupeKey ?? event.id;
    return events.some((known) => known.id === event.id || (known.dedupeKey ?? known.id) === key);
}

function isStale(event: SessionEventRecord, session: WorkspaceSession | undefined): boolean {
    if (session === undefined) return false;
    if (event.revision !== null && event.revision < session.statusRevision) return true;
    return event.createdAt < lastKnownAt(session);
}

/** Each session's count of unread attention events; sessions whose count is right stay as they are. */
export function recountUnread(sessions: readonly WorkspaceSession[], events: readonly SessionEventRecord[]): WorkspaceSession[] {
    const unread = new Map<string, number>();
    for (const event of events) if (event.requiresAttention && !event.read) unread.set(event.sessionId, (unread.get(event.sessionId) ?? 0) + 1);
    return sessions.map((session) => {
        const next = unread.get(session.id) ?? 0;
        return (session.unreadCount ?? 0) === next ? session : { ...session, unreadCount: next };
    });
}

/** The session after an accepted event. */
function advancedSession(session: WorkspaceSession, event: SessionEventRecord): WorkspaceSession {
    const next: WorkspaceSession = { ...session };
    if (session.lastEventAt === undefined || event.createdAt >= session.lastEventAt) {
        next.lastEventAt = event.createdAt;
        next.lastEventType = event.eventType;
    }
    if (event.revision === null) {
        const status = statusFromEventType(event.eventType);
        if (status !== null) next.status = status;
    }
    if (event.eventType === "assistant_complete" && fromOwnAgent(event, session)) {
        next.lastActivityAt = Math.max(session.lastActivityAt ?? Number.NEGATIVE_INFINITY, event.createdAt);
        // The completion's own status report may be late or lost: a newer revision from the agent
        // of a running session completes it.
        if (session.isActive && event.revision !== null && event.revision > session.statusRevision && event.createdAt >= lastKnownAt(session)) {
            next.status = "completed";
            next.statusRevision = event.revision;
            next.statusUpdatedAt = event.createdAt;
        }
    }
    return next;
}

/** Takes one delivered event into the window's events and the sessions of its project. */
export function pushSessionEvent(events: readonly SessionEventRecord[], sessions: readonly WorkspaceSession[], event: SessionEventRecord): PushResult {
    const session = sessions.find((entry) => entry.id === event.sessionId);
    if (isKnown(events, event)) return { outcome: "duplicate", events: [...events], sessions: [...sessions] };
    if (isStale(event, session)) return { outcome: "stale", events: [...events], sessions: [...sessions] };
    const nextEvents = [event, ...events].slice(0, MAX_SESSION_EVENTS);
    const advanced = sessions.map((entry) => (entry.id === event.sessionId ? advancedSession(entry, event) : entry));
    return { outcome: "accepted", events: nextEvents, sessions: recountUnread(advanced, nextEvents) };
}

/** Marks every event of the session read (the user looked at it). */
export function markSessionEventsRead(events: readonly SessionEventRecord[], sessionId: string): SessionEventRecord[] {
    if (!events.some((event) => event.sessionId === sessionId && !event.read)) return events as SessionEventRecord[];
    return events.map((event) => (event.sessionId === sessionId && !event.read ? { ...event, read: true } : event));
}

/** The stored events read back defensively: entries that are not events are dropped. */
export function storedSessionEvents(value: unknown, now: number): SessionEventRecord[] {
    if (!Array.isArray(value)) return [];
    const events: SessionEventRecord[] = [];
    for (const entry of value) {
        const event = parseSessionEvent(entry, now);
        if (event === null || !isRecord(entry)) continue;
        events.push({ ...event, read: entry.read === true, observedAtDelivery: entry.observedAtDelivery === true });
    }
    return events.slice(0, MAX_SESSION_EVENTS);
}
