// The interface's record of one terminal session (an agent's command-line tool or a plain shell)
// and the narrow store access that the session launcher and the restore queue work through.
import type { AgentPermissionDefaults, RememberedLaunchOptions } from "../../agents/agentPermissions";

/** Statuses a session takes; "agent-status" may report further states, kept as given. */
export type SessionStatus = "starting" | "running" | "waiting" | "idle" | "completed" | "error" | "stopped" | (string & {});

/** Where the session is shown: a workspace tab, the side dock, or the bottom runner. */
export type SessionPresentation = "workspace" | "auxiliary" | "bottom-runner";

export type SessionTitleSource = "default" | "auto" | "manual";

/** How the agent was launched, so that a relaunch uses the same options. */
export interface SessionLaunchSnapshot {
    agentId: string;
    permissions: AgentPermissionDefaults;
    shellType: string | null;
    capturedAt: number;
}

export interface SessionContextUsage {
    usedTokens: number | null;
    totalTokens: number | null;
    ratio: number | null;
    model: string | null;
    usageSource: string | null;
    contextWindowSource: string | null;
    updatedAt: number;
}

export interface SessionTitleGeneration {
    prompt: string;
    status: "pending" | "generating" | "succeeded" | "failed";
    attempts: number;
    requestId: string | null;
    notBefore: number | null;
    nextRetryAt: number | null;
    error: string | null;
}

/** A session record; it also keeps the launch options its agent was started with. */
export interface WorkspaceSession extends RememberedLaunchOptions {
    /** A random UUID made by the interface; also the terminal's session id. */
    id: string;
    /** The project path. */
    path: string;
    name: string;
    createdAt: number;
    /** An agent id ("claude", "codex", …) or a shell id ("powershell", "cmd"). */
    agentId: string | null;
    /** The terminal process is running. */
    isActive: boolean;
    status: SessionStatus;
    statusRevision: number;
    statusUpdatedAt?: number;
    lastEventAt?: number;
    lastEventType?: string | null;
    lastActivityAt?: number;
    unreadCount?: number;
    pinned?: boolean;
    archived?: boolean;
    archivedAt?: number | null;
    /** Dropped when its tab closes (plain shells, side terminals). */
    ephemeral?: boolean;
    /** The agent was started with or has received a prompt. */
    hasPromptHistory?: boolean;
    presentation?: SessionPresentation;
    agentExecutablePath?: string | null;
    launchConfigSnapshot?: SessionLaunchSnapshot | null;
    /** The agent's own conversation id, used to resume. */
    agentSessionId?: string | null;
    runtimeModel?: string | null;
    runtimeMode?: string | null;
    runtimeSilent?: boolean;
    runtimeUpdatedAt?: number;
    contextUsage?: SessionContextUsage | null;
    titleSource?: SessionTitleSource;
    manualTitle?: string | null;
    temporaryTitle?: string | null;
    firstPromptTitle?: string | null;
    generatedTitle?: string | null;
    nativeTitle?: { sessionId: string; title: string } | null;
    titleGeneration?: SessionTitleGeneration | null;
    /** Restored from workspace recovery and not yet relaunched. */
    workspaceRestorePending?: boolean;
    /** The exit code of the last process, null when it ended without one. */
    exitCode?: number | null;
    /** The shell's last known working directory (plain shells). */
    lastWorkingDirectory?: string | null;
}

/** What the launcher needs from the window's session store. */
export interface SessionStoreAccess {
    get(id: string): WorkspaceSession | undefined;
    list(projectPath: string): WorkspaceSession[];
    add(session: WorkspaceSession): void;
    update(id: string, patch: Partial<WorkspaceSession>): void;
    remove(id: string): void;
}
