// The status bar's agent chip: which agent it names and that agent's version.
import { displayVersion, type AgentCliInfo } from "../../agents/agentCliInspection";
import { agentProfileOf, type AgentId } from "../../agents/agentProfiles";

export interface ChipContext {
    /** The agent of the session whose tab has focus; null without one (or for a plain shell). */
    activeSessionAgentId: string | null;
    /** The kind of the focused tab; null without one. */
    focusedTabKind: string | null;
    defaultAgentId: AgentId | null;
}

/** The active session's agent; else, unless a file tab has focus, the default agent. */
export function chipAgent(context: ChipContext): AgentId | null {
    const active = agentProfileOf(context.activeSessionAgentId);
    if (active !== undefined) return active.id;
    if (context.focusedTabKind === "file") return null;
    return context.defaultAgentId;
}

/** The agent's version as shown: for Claude the version already known from its own check first,
 * else the inspection's entry when the program is installed; null when none is known. */
export function chipVersion(agentId: AgentId, inspection: readonly AgentCliInfo[] | null, knownClaudeVersion: string | null = null): string | null {
    if (agentId === "claude" && knownClaudeVersion !== null && knownClaudeVersion.trim() !== "") return displayVersion(knownClaudeVersion);
    const entry = inspection?.find((candidate) => candidate.id === agentId);
    if (entry === undefined || !entry.installed || entry.version === null || entry.version.trim() === "") return null;
    return displayVersion(entry.version);
}
