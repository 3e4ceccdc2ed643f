// What the terminal follows of its session's record (kept by the sessions feature): the program it
// runs, its status and revision, and the changes the terminal infers from the screen.
import type { ClaudeRuntimeFields } from "./claudeScreenReading";

export interface TerminalSession {
    /** An agent id, a shell id ("powershell", "cmd") or null. */
    agentId: string | null;
    name: string;
    /** The process is running. */
    isActive: boolean;
    status: string;
    statusRevision: number;
    statusUpdatedAt?: number;
    lastEventType?: string | null;
    runtimeModel?: string | null;
    runtimeMode?: string | null;
    runtimeSilent?: boolean;
}

/** A change of the session's status the terminal infers (or the failure of typed input), or of
 * what Claude's screen shows. */
export type TerminalSessionPatch = Partial<Pick<TerminalSession, "status" | "statusRevision" | "statusUpdatedAt" | "lastEventType">> & ClaudeRuntimeFields;
