// Attention items: at most one per session, made from the session's newest attention event of a
// known kind, and rebuilt for the project after every change. The rules in one place:
// - kinds and priorities: permission and input 1, failure 2, completion 3;
// - an item is open unless its session is archived ("session-archived"), a newer run superseded it
//   (a failure once the session is "completed": "session-recovered"; any other kind once it is
//   "running" again: "new-run-started"; newer by revision when both are positive, else by time),
//   or it is a completion the user saw as it arrived ("observed-in-foreground");
// - an item keeps the disposition given to it before (resolved, dismissed and expired never reopen)
//   and its seen time; items move open -> resolved, dismissed or expired, never back;
// - opening a session resolves its open completion ("session-opened") and marks its other items
//   seen; deleting sessions expires their items;
// - items are listed by priority, then newest update first;
// - written to storage: only completion and failure items of existing, non-archived sessions, open
//   ones for 7 days and the others for 1 day after their last update.
import { isFiniteNumber, isRecord } from "../../core/values";
import type { SessionEventRecord } from "./sessionEventPipeline";
import type { WorkspaceSession } from "./sessionTypes";

export type AttentionKind = "permission" | "input" | "failure" | "completion";
export type AttentionDisposition = "open" | "resolved" | "dismissed" | "expired";
export type AttentionResolution =
    | "session-archived"
    | "session-recovered"
    | "new-run-started"
    | "observed-in-foreground"
    | "session-opened"
    | "dismissed-by-user"
    | "handled-by-user"
    | "session-deleted"
    | "sessions-cleared";

export interface AttentionItem {
    id: string;
    sourceEventId: string;
    sourceDedupeKey: string | null;
    sourceRevision: number | null;
    projectPath: string;
    sessionId: string;
    sessionName: string;
    agentId: string | null;
    kind: AttentionKind;
    priority: number;
    disposition: AttentionDisposition;
    title: string;
    description: string;
    createdAt: number;
    updatedAt: number;
    seenAt: number | null;
    resolvedAt: number | null;
    resolutionReason: AttentionResolution | null;
}

const KINDS: Record<string, { kind: AttentionKind; priority: number }> = {
    permission_request: { kind: "permission", priority: 1 },
    waiting_input: { kind: "input", priority: 1 },
    process_error: { kind: "failure", priority: 2 },
    hook_error: { kind: "failure", priority: 2 },
    assistant_complete: { kind: "completion", priority: 3 },
};

export function attentionKindOf(eventType: string): { kind: AttentionKind; priority: number } | null {
    return KINDS[eventType] ?? null;
}

export const OPEN_ITEM_KEPT_MS = 7 * 24 * 60 * 60 * 1000;
export const CLOSED_ITEM_KEPT_MS = 24 * 60 * 60 * 1000;
export const EVENT_KEPT_MS = 7 * 24 * 60 * 60 * 1000;

export function attentionItemId(event: Pick<SessionEventRecord, "dedupeKey" | "id">): string {
    return `attention:${event.dedupeKey ?? event.id}`;
}

/** Newest by revision, then time, then a permission request wins, then id. */
function newer(a: SessionEventRecord, b: SessionEventRecord): boolean {
    const ra = a.revision ?? -1;
    const rb = b.revision ?? -1;
    if (ra !== rb) return ra > rb;
    if (a.createdAt !== b.createdAt) return a.createdAt > b.createdAt;
    const pa = a.eventType === "permission_request";
    const pb = b.eventType === "permission_request";
    if (pa !== pb) return pa;
    return a.id > b.id;
}

/** The session's status has moved past the event: a newer run. */
function supersededBy(session: WorkspaceSession, event: SessionEventRecord): boolean {
    if (event.revision !== null && event.revision > 0 && session.statusRevision > 0) return session.statusRevision > event.revision;
    return (session.statusUpdatedAt ?? Number.NEGATIVE_INFINITY) > event.createdAt;
}

function openState(session: WorkspaceSession, event: SessionEventRecord, kind: AttentionKind): AttentionResolution | null {
    if (session.archived === true) return "session-archived";
    if (kind === "failure") {
        if (session.status === "completed" && supersededBy(session, event)) return "session-recovered";
    } else if (session.status === "running" && supersededBy(session, event)) return "new-run-started";
    if (kind === "completion" && event.observedAtDelivery) return "observed-in-foreground";
    return null;
}

export function sortAttentionItems(items: readonly AttentionItem[]): AttentionItem[] {
    return [...items].sort((a, b) => a.priority - b.priority || b.updatedAt - a.updatedAt);
}

/** The project's items after a change of its sessions or events. `sessions` holds the project's
 * live and archived sessions; `previous` its items until now. */
export function rebuildAttentionItems(
    projectPath: string,
    sessions: readonly WorkspaceSession[],
    events: readonly SessionEventRecord[],
    previous: readonly AttentionItem[],
    now: number,
): AttentionItem[] {
    const newest = new Map<string, SessionEventRecord>();
    for (const event of events) {
        if (!event.requiresAttention || attentionKindOf(event.eventType) === null) continue;
        const known = newest.get(event.sessionId);
        if (known === undefined || newer(event, known)) newest.set(event.sessionId, event);
    }
    const before = new Map(previous.map((item) => [item.id, item]));
    const items: AttentionItem[] = [];
    const present = new Set<string>();
    for (const session of sessions) {
        present.add(session.id);
        const event = newest.get(session.id);
        if (event === undefined) continue;
        const { kind, priority } = attentionKindOf(event.eventType)!;
        const id = attentionItemId(event);
        const earlier = before.get(id);
        const resolution = openState(session, event, kind);
        let item: AttentionItem = {
            id,
            sourceEventId: event.id,
            sourceDedupeKey: event.dedupeKey,
            sourceRevision: event.revision,
            projectPath,
            sessionId: session.id,
            sessionName: session.name,
            agentId: session.agentId,
            kind,
            priority,
            disposition: resolution === null ? "open" : "resolved",
            title: event.title,
            description: event.body,
            createdAt: event.createdAt,
            updatedAt: event.createdAt,
            seenAt: earlier?.seenAt ?? null,
            resolvedAt: resolution === null ? null : now,
            resolutionReason: resolution,
        };
        if (earlier !== undefined && earlier.disposition !== "open") {
            item = { ...item, disposition: earlier.disposition, resolvedAt: earlier.resolvedAt, resolutionReason: earlier.resolutionReason, updatedAt: earlier.updatedAt };
        } else if (earlier !== undefined && resolution !== null) {
            item.updatedAt = now;
        } else if (earlier !== undefined) {
            item.updatedAt = Math.max(item.updatedAt, earlier.updatedAt);
        } else if (resolution !== null) {
            item.updatedAt = Math.max(item.createdAt, now);
        }
        items.push(item);
    }
    // Items of sessions that went away without being deleted through the list expire.
    for (const item of previous) {
        if (present.has(item.sessionId)) continue;
        items.push(item.disposition === "open" ? { ...item, disposition: "expired", resolvedAt: now, resolutionReason: "session-deleted", updatedAt: now } : item);
    }
    return sortAttentionItems(items);
}

function closed(item: AttentionItem, disposition: AttentionDisposition, reason: AttentionResolution, now: number): AttentionItem {
    return { ...item, disposition, resolvedAt: now, resolutionReason: reason, updatedAt: now };
}

/** The user opened the session while the window was in front. */
export function openSessionAttention(items: readonly AttentionItem[], sessionId: string, now: number): AttentionItem[] {
    return items.map((item) => {
        if (item.sessionId !== sessionId) return item;
        if (item.disposition === "open" && item.kind === "completion") return { ...closed(item, "resolved", "session-opened", now), seenAt: item.seenAt ?? now };
        return item.seenAt === null ? { ...item, seenAt: now } : item;
    });
}

/** Sessions were deleted (one by one: "session-deleted"; all at once: "sessions-cleared"). */
export function expireSessionItems(items: readonly AttentionItem[], sessionIds: ReadonlySet<string>, reason: "session-deleted" | "sessions-cleared", now: number): AttentionItem[] {
    return items.map((item) => (sessionIds.has(item.sessionId) && item.disposition === "open" ? closed(item, "expired", reason, now) : item));
}

/** The user closed an item by hand ("dismissed-by-user", or "handled-by-user" for a failure). */
export function settleAttentionItem(items: readonly AttentionItem[], itemId: string, reason: "dismissed-by-user" | "handled-by-user", now: number): AttentionItem[] {
    const disposition = reason === "dismissed-by-user" ? "dismissed" : "resolved";
    return items.map((item) => (item.id === itemId && item.disposition === "open" ? closed(item, disposition, reason, now) : item));
}

/** What of a project's items is written to storage. */
export function attentionItemsForStorage(items: readonly AttentionItem[], sessions: readonly WorkspaceSession[], now: number): AttentionItem[] {
    const live = new Set(sessions.filter((session) => session.archived !== true).map((session) => session.id));
    return items.filter((item) => {
        if (item.kind !== "completion" && item.kind !== "failure") return false;
        if (!live.has(item.sessionId)) return false;
        const age = now - item.updatedAt;
        return age <= (item.disposition === "open" ? OPEN_ITEM_KEPT_MS : CLOSED_ITEM_KEPT_MS);
    });
}

/** What of the window's events is written: none older than 7 days, and no attention event whose
 * item is no longer open. */
export function sessionEventsForStorage(events: readonly SessionEventRecord[], itemsByProject: Readonly<Record<string, readonly AttentionItem[]>>, now: number): SessionEventRecord[] {
    const closedSources = new Set<string>();
    for (const items of Object.values(itemsByProject)) for (const item of items) if (item.disposition !== "open") closedSources.add(item.sourceEventId);
    return events.filter((event) => now - event.createdAt <= EVENT_KEPT_MS && !(event.requiresAttention && closedSources.has(event.id)));
}

const KIND_NAMES = new Set<string>(["permission", "input", "failure", "completion"]);
const DISPOSITIONS = new Set<string>(["open", "resolved", "dismissed", "expired"]);

/** Stored items read back: entries without an id, session, kind or disposition are dropped. */
export function storedAttentionItems(value: unknown): AttentionItem[] {
    if (!Array.isArray(value)) return [];
    return value.filter(
        (entry): entry is AttentionItem =>
            isRecord(entry) &&
            typeof entry.id === "string" &&
            typeof entry.sessionId === "string" &&
            typeof entry.sourceEventId === "string" &&
            KIND_NAMES.has(entry.kind as string) &&
            DISPOSITIONS.has(entry.disposition as string) &&
            isFiniteNumber(entry.updatedAt) &&
            isFiniteNumber(entry.priority),
    );
}
