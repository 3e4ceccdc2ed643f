// What the sidebar lists of a project's sessions: those shown in the workspace and not archived,
// in three groups (pinned, recent, stale), each with its program's label, the status the list
// shows, its unread count, its latest time and what its menu offers.
import { agentProfileOf } from "../../agents/agentProfiles";
import type { WorkspaceSession } from "../sessions/sessionTypes";
import { titleRetryState, type TitleRetryState } from "../sessions/titles/sessionTitles";
import { isPlainShell, SHELL_LABELS } from "../../terminal/shells";

export const DAY_MS = 24 * 60 * 60 * 1000;
/** How often the relative times are drawn again. */
export const RELATIVE_TIME_REFRESH_MS = 60_000;

export interface SidebarSessionItem {
    id: string;
    name: string;
    /** The agent's name as shown to the user. */
    agentLabel: string;
    status: string;
    unreadCount: number;
    pinned: boolean;
    /** The session's latest activity (or its creation), ms since the epoch. */
    latestAt: number;
    /** "Retry the title" in the menu. */
    titleRetry: TitleRetryState;
    /** The session has an open failure item the user can mark handled. */
    openFailure: boolean;
}

export interface SidebarSessionGroups {
    pinned: SidebarSessionItem[];
    recent: SidebarSessionItem[];
    stale: SidebarSessionItem[];
}

export const SIDEBAR_GROUPS = ["pinned", "recent", "stale"] as const;
export type SidebarGroup = (typeof SIDEBAR_GROUPS)[number];

/** The label of the program a session runs: the agent's session label, the shell's label, or the
 * id as it is. */
export function programLabel(agentId: string | null | undefined): string {
    const profile = agentProfileOf(agentId);
    if (profile !== undefined) return profile.sessionLabel;
    if (isPlainShell(agentId)) return SHELL_LABELS[agentId];
    return agentId ?? "";
}

/** The status the list shows: the session's own while its process runs; a finished or failed one
 * keeps saying so; anything else that does not run is stopped. */
export function listedStatus(session: Pick<WorkspaceSession, "isActive" | "status">): string {
    if (session.isActive) return session.status;
    return session.status === "error" || session.status === "completed" ? session.status : "stopped";
}

/** The latest activity when it is valid (not before the creation), else the creation. */
export function latestSessionTime(session: Pick<WorkspaceSession, "createdAt" | "lastActivityAt">): number {
    const activity = session.lastActivityAt;
    return typeof activity === "number" && Number.isFinite(activity) && activity >= session.createdAt ? activity : session.createdAt;
}

/** Running: active and starting, running or waiting. */
export function isRunningSession(session: Pick<WorkspaceSession, "isActive" | "status">): boolean {
    return session.isActive && (session.status === "starting" || session.status === "running" || session.status === "waiting");
}

export interface StaleRule {
    activeSessionId: string | null;
    /** `staleSessionDays`; 0 or less: nothing is stale. */
    staleSessionDays: number;
    now: number;
}

/** Not pinned, not the active session, not running, and last active at least that many days ago. */
export function isStaleSession(session: WorkspaceSession, rule: StaleRule): boolean {
    if (rule.staleSessionDays <= 0 || session.pinned === true || session.id === rule.activeSessionId || isRunningSession(session)) return false;
    return rule.now - latestSessionTime(session) >= rule.staleSessionDays * DAY_MS;
}

/** The sessions of the project with an open failure item (at most one item per session). */
export type OpenFailures = ReadonlySet<string>;

export function sidebarSessionItem(session: WorkspaceSession, openFailures: OpenFailures = new Set()): SidebarSessionItem {
    return {
        id: session.id,
        name: session.name,
        agentLabel: programLabel(session.agentId),
        status: listedStatus(session),
        unreadCount: Math.max(0, Math.trunc(session.unreadCount ?? 0)),
        pinned: session.pinned === true,
        latestAt: latestSessionTime(session),
        titleRetry: titleRetryState(session),
        openFailure: openFailures.has(session.id),
    };
}

/** The listed sessions in their groups, each newest first (ties by creation, newest first). */
export function sidebarSessionGroups(sessions: readonly WorkspaceSession[], rule: StaleRule, openFailures: OpenFailures = new Set()): SidebarSessionGroups {
    const listed = sessions
        .filter((session) => session.archived !== true && (session.presentation ?? "workspace") === "workspace")
        .sort((a, b) => latestSessionTime(b) - latestSessionTime(a) || b.createdAt - a.createdAt);
    const groups: SidebarSessionGroups = { pinned: [], recent: [], stale: [] };
    for (const session of listed) {
        const group: SidebarGroup = session.pinned === true ? "pinned" : isStaleSession(session, rule) ? "stale" : "recent";
        groups[group].push(sidebarSessionItem(session, openFailures));
    }
    return groups;
}

export type RelativeTime = { key: "sidebar.relativeTime.justNow" } | { key: "sidebar.relativeTime.minutes" | "sidebar.relativeTime.hours" | "sidebar.relativeTime.days"; count: number };

/** How long ago `at` was, in the largest whole unit (under a minute: just now). */
export function relativeTime(at: number, now: number): RelativeTime {
    const elapsed = Math.max(0, now - at);
    if (elapsed < 60_000) return { key: "sidebar.relativeTime.justNow" };
    if (elapsed < 3_600_000) return { key: "sidebar.relativeTime.minutes", count: Math.floor(elapsed / 60_000) };
    if (elapsed < DAY_MS) return { key: "sidebar.relativeTime.hours", count: Math.floor(elapsed / 3_600_000) };
    return { key: "sidebar.relativeTime.days", count: Math.floor(elapsed / DAY_MS) };
}
