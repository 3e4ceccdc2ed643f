// The agents' names as the skills page shows them: the profile table's display names.
import { agentProfile } from "../../../../agents/agentProfiles";
import type { AgentKind } from "./skillsModel";

export function agentName(agent: AgentKind): string {
    return agentProfile(agent).displayName;
}
