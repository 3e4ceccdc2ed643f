// The sessions' part of the window's store: every project's sessions (and archived sessions,
// session events and attention items), kept per project path.
import { isRecord, type JsonRecord } from "../../core/values";
import type { SliceCreator } from "../../stores/slice";
import type { SessionStoreAccess, WorkspaceSession } from "./sessionTypes";

export interface SessionsSlice {
    sessionEvents: unknown;
    projectSessions: Record<string, WorkspaceSession[]>;
    projectArchivedSessions: Record<string, WorkspaceSession[]>;
    projectAttentionItems: Record<string, unknown[]>;
    setProjectSessions(projectPath: string, sessions: WorkspaceSession[]): void;
    addSession(session: WorkspaceSession): void;
    updateSession(id: string, patch: Partial<WorkspaceSession>): void;
    removeSession(id: string): void;
}

export const createSessionsSlice: SliceCreator<SessionsSlice> = (set) => ({
    sessionEvents: [],
    projectSessions: {},
    projectArchivedSessions: {},
    projectAttentionItems: {},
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

function listMap(value: unknown): Record<string, unknown[]> {
    const result: Record<string, unknown[]> = {};
    if (!isRecord(value)) return result;
    for (const [key, entry] of Object.entries(value)) if (Array.isArray(entry)) result[key] = entry;
    return result;
}

/** The sessions as browser storage held them: every session inactive and stopped, archived ones
 * completed where their record lacks a name, path or creation time (`now`). */
export function rehydrateSessions(stored: JsonRecord, now: number): Omit<SessionsSlice, "setProjectSessions" | "addSession" | "updateSession" | "removeSession"> {
    return {
        sessionEvents: stored.sessionEvents ?? [],
        projectSessions: sessionMap(stored.projectSessions, false, now),
        projectArchivedSessions: sessionMap(stored.projectArchivedSessions, true, now),
        projectAttentionItems: listMap(stored.projectAttentionItems),
    };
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
