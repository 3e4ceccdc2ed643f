// Session records and a session store for the tests of the code that works on sessions.
import type { SessionStoreAccess, SessionTitleGeneration, WorkspaceSession } from "../features/sessions/sessionTypes";

/** The session store as a plain map; it keeps copies of what it is given. */
export class MemorySessionStore implements SessionStoreAccess {
    readonly sessions = new Map<string, WorkspaceSession>();
    get(id: string) {
        return this.sessions.get(id);
    }
    list(projectPath: string) {
        return [...this.sessions.values()].filter((session) => session.path === projectPath);
    }
    add(session: WorkspaceSession) {
        this.sessions.set(session.id, { ...session });
    }
    update(id: string, patch: Partial<WorkspaceSession>) {
        const session = this.sessions.get(id);
        if (session) this.sessions.set(id, { ...session, ...patch });
    }
    remove(id: string) {
        this.sessions.delete(id);
    }
}

/** A title generation, pending unless `patch` says otherwise. */
export function titleGeneration(patch: Partial<SessionTitleGeneration> = {}): SessionTitleGeneration {
    return { prompt: "fix it", status: "pending", attempts: 0, requestId: null, notBefore: null, nextRetryAt: null, error: null, ...patch };
}
