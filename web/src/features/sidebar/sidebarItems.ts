// What the sidebar lists of a project's sessions: those shown in the workspace and not archived,
// each with its program's label and the status the list shows.
import { agentProfileOf } from "../../agents/agentProfiles";
import type { WorkspaceSession } from "../sessions/sessionTypes";
import { isPlainShell, SHELL_LABELS } from "../../terminal/shells";
import type { SidebarSessionItem } from "./components/Sidebar";

/** The label of the program a session runs: the agent's session label, the shell's label, or the
 * id as it is. */
export function programLabel(agentId: string | null | undefined): string {
    const profile = agentProfileOf(agentId);
    if (profile !== undefined) return profile.sessionLabel;
    if (isPlainShell(agentId)) return SHELL_LABELS[agentId];
    return agentId ?? "";
}

export function sidebarSessionItems(sessions: readonly WorkspaceSession[]): SidebarSessionItem[] {
    return sessions
        .filter((session) => session.archived !== true && (session.presentation ?? "workspace") === "workspace")
        .map((session) => ({
            id: session.id,
            name: session.name,
            agentLabel: programLabel(session.agentId),
            status: session.isActive ? session.status : session.status === "error" || session.status === "completed" ? session.status : "stopped",
            unread: (session.unreadCount ?? 0) > 0,
        }));
}
