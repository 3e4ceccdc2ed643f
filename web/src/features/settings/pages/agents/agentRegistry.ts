// The agents page's registry: for each agent its brand colour, the commands that install its
// program from a Linux shell (offered to copy, never run by the application) and what the
// interface can do with it. Names and programs come from the one agent profile table.
import { agentProfile, type AgentId } from "../../../../agents/agentProfiles";

export type CapabilityLevel = "full" | "partial" | "unsupported";

export const CAPABILITIES = [
    "interactiveTerminal",
    "initialPrompt",
    "headlessText",
    "resume",
    "permissionWaiting",
    "statusEvents",
    "skills",
    "instructions",
    "mcpManagement",
    "usageTelemetry",
] as const;
export type Capability = (typeof CAPABILITIES)[number];

export interface InstallCommand {
    /** The shell the command is written for. */
    shell: "bash";
    command: string;
}

export interface AgentRegistryEntry {
    id: AgentId;
    displayName: string;
    command: string;
    brandColor: string;
    icon: string;
    installCommands: readonly InstallCommand[];
    capabilities: Readonly<Record<Capability, CapabilityLevel>>;
}

type Levels = [CapabilityLevel, CapabilityLevel, CapabilityLevel, CapabilityLevel, CapabilityLevel, CapabilityLevel, CapabilityLevel, CapabilityLevel, CapabilityLevel, CapabilityLevel];

function capabilities(levels: Levels): Record<Capability, CapabilityLevel> {
    return Object.fromEntries(CAPABILITIES.map((capability, index) => [capability, levels[index]])) as Record<Capability, CapabilityLevel>;
}

function entry(id: AgentId, brandColor: string, installCommands: string[], levels: Levels): AgentRegistryEntry {
    const profile = agentProfile(id);
    return {
        id,
        displayName: profile.displayName,
        command: profile.program,
        brandColor,
        icon: `/agents/${id}.svg`,
        installCommands: installCommands.map((command) => ({ shell: "bash", command })),
        capabilities: capabilities(levels),
    };
}

const F = "full";
const P = "partial";
const U = "unsupported";

/** In the order the page lists them. */
export const AGENT_REGISTRY: readonly AgentRegistryEntry[] = [
    entry("claude", "#d97757", ["curl -fsSL https://claude.ai/install.sh | bash"], [F, F, F, F, F, F, F, F, F, F]),
    entry("codex", "#10a37f", ["npm install -g @openai/codex"], [F, F, F, F, F, F, F, P, F, P]),
    entry("antigravity", "#4285f4", ["curl -fsSL https://antigravity.google/cli/install.sh | bash"], [F, F, F, F, U, P, F, P, F, P]),
    entry("opencode", "#6366f1", ["npm install -g opencode-ai@latest"], [F, F, F, U, F, F, F, P, F, U]),
    entry("qoder", "#2adb5c", ["curl -fsSL https://qoder.com/install | bash"], [F, F, F, F, F, P, P, P, F, P]),
    entry("pi", "#71717a", ["npm install -g --ignore-scripts @earendil-works/pi-coding-agent@latest"], [F, F, F, F, U, P, F, F, U, P]),
];

export function isUsable(level: CapabilityLevel): boolean {
    return level !== "unsupported";
}

/** Agents whose quota the application can read; the others say they have none. */
export const QUOTA_AGENT_IDS: readonly AgentId[] = ["claude", "codex", "antigravity", "qoder"];
/** Agents whose launch the page configures (the permission defaults). */
export const PERMISSION_AGENT_IDS = ["claude", "codex", "antigravity", "qoder"] as const;
