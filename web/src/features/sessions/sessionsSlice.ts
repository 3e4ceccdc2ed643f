// The sessions' part of the window's store: every project's sessions (and archived sessions,
// session events and attention items), kept per project path.
import { isRecord, type JsonRecord } from "../../core/values";
import type { SliceCreator } from "../../stores/slice";
import type { AgentStatusDiagnostic } from "./agentStatus";
import {
    attentionItemsForStorage,
    expireSessionItems,
    openSessionAttention,
    sessionEventsForStorage,
    settleAttentionItem,
    storedAttentionItems,
    type AttentionItem,
} from "./attentionItems";
import type { EventDecision, NotificationChannel, NotificationDelivery } from "./notificationDecisions";
import { markSessionEventsRead, recountUnread, storedSessionEvents, type SessionEventRecord } from "./sessionEventPipeline";
import type { SessionStoreAccess, WorkspaceSession } from "./sessionTypes";

/** What the notification settings page shows of the window's recent decisions. */
export interface NotificationDiagnostics {
    lastDelivery: NotificationDelivery | null;
    lastDeliveryByChannel: Partial<Record<NotificationChannel, NotificationDelivery>>;
    lastEventDecision: EventDecision | null;
    /** Per agent, the last decision about its status reports or its hook. */
    agentStatus: Record<string, AgentStatusDiagnostic>;
}

export interface SessionsSlice {
    /** The window's session events, newest first (at most 200). */
    sessionEvents: SessionEventRecord[];
    projectSessions: Record<string, WorkspaceSession[]>;
    projectArchivedSessions: Record<string, WorkspaceSession[]>;
    projectAttentionItems: Record<string, AttentionItem[]>;
    notificationDiagnostics: NotificationDiagnostics;
    setProjectSessions(projectPath: string, sessions: WorkspaceSession[]): void;
    addSession(session: WorkspaceSession): void;
    updateSession(id: string, patch: Partial<WorkspaceSession>): void;
    removeSession(id: string): void;
    setSessionEvents(events: SessionEventRecord[]): void;
    setProjectAttentionItems(projectPath: string, items: AttentionItem[]): void;
    /** The user looked at the session in a visible, focused window: its events are read, its
     * completion item resolved and its other items seen. */
    markSessionSeen(sessionId: string, now: number): void;
    /** The user closed an item by hand (a failure handled, an item dismissed). */
    settleAttention(projectPath: string, itemId: string, reason: "dismissed-by-user" | "handled-by-user", now: number): void;
    /** Sessions were deleted: their open items expire. */
    expireAttention(projectPath: string, sessionIds: readonly string[], reason: "session-deleted" | "sessions-cleared", now: number): void;
    recordNotificationDelivery(delivery: NotificationDelivery): void;
    recordEventDecision(decision: EventDecision): void;
    recordAgentStatusDiagnostic(diagnostic: AgentStatusDiagnostic): void;
}

export function emptyNotificationDiagnostics(): NotificationDiagnostics {
    return { lastDelivery: null, lastDeliveryByChannel: {}, lastEventDecision: null, agentStatus: {} };
}

export const createSessionsSlice: SliceCreator<SessionsSlice> = (set) => ({
    sessionEvents: [],
    projectSessions: {},
    projectArchivedSessions: {},
    projectAttentionItems: {},
    notificationDiagnostics: emptyNotificationDiagnostics(),
    setSessionEvents(events) {
        set({ sessionEvents: events });
    },
    setProjectAttentionItems(projectPath, items) {
        set((state) => ({ projectAttentionItems: { ...state.projectAttentionItems, [projectPath]: items } }));
    },
    markSessionSeen(sessionId, now) {
        set((state) => {
            const events = markSessionEventsRead(state.sessionEvents, sessionId);
            const patch: Partial<SessionsSlice> = {};
            if (events !== state.sessionEvents) patch.sessionEvents = events;
            for (const [projectPath, list] of Object.entries(state.projectSessions)) {
                if (!list.some((entry) => entry.id === sessionId)) continue;
                const sessions = recountUnread(list, events);
                if (sessions.some((entry, index) => entry !== list[index])) patch.projectSessions = { ...state.projectSessions, [projectPath]: sessions };
                const items = state.projectAttentionItems[projectPath];
                if (items !== undefined) patch.projectAttentionItems = { ...state.projectAttentionItems, [projectPath]: openSessionAttention(items, sessionId, now) };
                break;
            }
            return patch;
        });
    },
    settleAttention(projectPath, itemId, reason, now) {
        set((state) => {
            const items = state.projectAttentionItems[projectPath];
            if (items === undefined) return {};
            return { projectAttentionItems: { ...state.projectAttentionItems, [projectPath]: settleAttentionItem(items, itemId, reason, now) } };
        });
    },
    expireAttention(projectPath, sessionIds, reason, now) {
        set((state) => {
            const items = state.projectAttentionItems[projectPath];
            if (items === undefined) return {};
            return { projectAttentionItems: { ...state.projectAttentionItems, [projectPath]: expireSessionItems(items, new Set(sessionIds), reason, now) } };
        });
    },
    recordNotificationDelivery(delivery) {
        set((state) => ({
            notificationDiagnostics: {
                ...state.notificationDiagnostics,
                lastDelivery: delivery,
                lastDeliveryByChannel: { ...state.notificationDiagnostics.lastDeliveryByChannel, [delivery.channel]: delivery },
            },
        }));
    },
    recordEventDecision(decision) {
        set((state) => ({ notificationDiagnostics: { ...state.notificationDiagnostics, lastEventDecision: decision } }));
    },
    recordAgentStatusDiagnostic(diagnostic) {
        set((state) => ({
            notificationDiagnostics: { ...state.notificationDiagnostics, agentStatus: { ...state.notificationDiagnostics.agentStatus, [diagnostic.agentId]: diagnostic } },
        }));
    },
    setProjectSessions(projectPath, sessions) {
        set((state) => ({ projectSessions: { ...state.projectSessions, [projectPath]: sessions } }));
    },
    addSession(session) {
        const projectPath = session.path;
        if (typeof projectPath !== "string" || projectPath === "") return;
        set((state) => {
            const list = (state.projectSessions[projectPath] ?? []).filter((entry) => entry.id !== session.id);
            return { projectSessions: { ...state.projectSessions, [projectPath]: [...list, session] } };
        });
    },
    updateSession(id, patch) {
        set((state) => {
            for (const [projectPath, list] of Object.entries(state.projectSessions)) {
                const index = list.findIndex((entry) => entry.id === id);
                if (index < 0) continue;
                const next = [...list];
                next[index] = { ...list[index]!, ...patch, id };
                return { projectSessions: { ...state.projectSessions, [projectPath]: next } };
            }
            return {};
        });
    },
    removeSession(id) {
        set((state) => {
            for (const [projectPath, list] of Object.entries(state.projectSessions)) {
                if (!list.some((entry) => entry.id === id)) continue;
                return { projectSessions: { ...state.projectSessions, [projectPath]: list.filter((entry) => entry.id !== id) } };
            }
            return {};
        });
    },
});

function sessionList(value: unknown, projectPath: string, archived: boolean, now: number): WorkspaceSession[] {
    if (!Array.isArray(value)) return [];
    const sessions: WorkspaceSession[] = [];
    for (const entry of value) {
        if (!isRecord(entry) || typeof entry.id !== "string" || entry.id === "") continue;
        // Read defensively: whatever the stored record lacks stays missing until the session pipeline
        // touches it.
        const session = { ...entry, id: entry.id, isActive: false, status: "stopped" } as unknown as WorkspaceSession;
        if (archived) {
            session.archived = true;
            if (typeof session.name !== "string" || session.name.trim() === "") session.name = session.id;
            if (typeof session.path !== "string" || session.path === "") session.path = projectPath;
            if (typeof session.createdAt !== "number" || !Number.isFinite(session.createdAt)) session.createdAt = now;
        }
        sessions.push(session);
    }
    return sessions;
}

function sessionMap(value: unknown, archived: boolean, now: number): Record<string, WorkspaceSession[]> {
    const result: Record<string, WorkspaceSession[]> = {};
    if (!isRecord(value)) return result;
    for (const [path, sessions] of Object.entries(value)) result[path] = sessionList(sessions, path, archived, now);
    return result;
}

/** Each project's attention items, with what may be kept of them (the rule of the writes). */
function attentionMap(value: unknown, sessions: Record<string, WorkspaceSession[]>, now: number): Record<string, AttentionItem[]> {
    const result: Record<string, AttentionItem[]> = {};
    if (!isRecord(value)) return result;
    for (const [projectPath, entry] of Object.entries(value)) {
        if (Array.isArray(entry)) result[projectPath] = attentionItemsForStorage(storedAttentionItems(entry), sessions[projectPath] ?? [], now);
    }
    return result;
}

type SessionsData = Pick<SessionsSlice, "sessionEvents" | "projectSessions" | "projectArchivedSessions" | "projectAttentionItems" | "notificationDiagnostics">;

/** The sessions as browser storage held them: every session inactive and stopped, archived ones
 * completed where their record lacks a name, path or creation time (`now`); old attention items
 * pruned. */
export function rehydrateSessions(stored: JsonRecord, now: number): SessionsData {
    const projectSessions = sessionMap(stored.projectSessions, false, now);
    return {
        sessionEvents: storedSessionEvents(stored.sessionEvents, now),
        projectSessions,
        projectArchivedSessions: sessionMap(stored.projectArchivedSessions, true, now),
        projectAttentionItems: attentionMap(stored.projectAttentionItems, projectSessions, now),
        notificationDiagnostics: emptyNotificationDiagnostics(),
    };
}

/** The events and attention items as they are written: only completion and failure items of
 * existing, non-archived sessions, open ones for 7 days and others for 1 day; events of the last 7
 * days, without the attention events whose item is no longer open. */
export function sessionsForStorage(state: Pick<SessionsSlice, "sessionEvents" | "projectSessions" | "projectAttentionItems">, now: number): Pick<SessionsSlice, "sessionEvents" | "projectAttentionItems"> {
    const projectAttentionItems: Record<string, AttentionItem[]> = {};
    for (const [projectPath, items] of Object.entries(state.projectAttentionItems)) {
        projectAttentionItems[projectPath] = attentionItemsForStorage(items, state.projectSessions[projectPath] ?? [], now);
    }
    return { projectAttentionItems, sessionEvents: sessionEventsForStorage(state.sessionEvents, state.projectAttentionItems, now) };
}

const NO_SESSIONS: WorkspaceSession[] = [];

/** The sessions of the window's current project (one shared empty list when there are none, so
 * that selectors give the same value every time). */
export function currentSessions(state: Pick<SessionsSlice, "projectSessions"> & { currentProjectPath: string | null }): WorkspaceSession[] {
    return state.currentProjectPath === null ? NO_SESSIONS : (state.projectSessions[state.currentProjectPath] ?? NO_SESSIONS);
}

/** The store seen as the session store that the launcher, the relaunch and the restore queue work
 * with: sessions of every project, found by id. */
export function sessionStoreAccess(store: { getState(): SessionsSlice }): SessionStoreAccess {
    return {
        get(id) {
            for (const list of Object.values(store.getState().projectSessions)) {
                const found = list.find((entry) => entry.id === id);
                if (found !== undefined) return found;
            }
            return undefined;
        },
        list(projectPath) {
            return store.getState().projectSessions[projectPath] ?? [];
        },
        add(session) {
            store.getState().addSession(session);
        },
        update(id, patch) {
            store.getState().updateSession(id, patch);
        },
        remove(id) {
            store.getState().removeSession(id);
        },
    };
}
