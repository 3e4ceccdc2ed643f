// The agents the application can run, in the order the interface lists them.
export const AGENT_IDS = ["claude", "codex", "antigravity", "opencode", "qoder", "pi"] as const;

export type AgentId = (typeof AGENT_IDS)[number];

export function isAgentId(value: unknown): value is AgentId {
    return typeof value === "string" && (AGENT_IDS as readonly string[]).includes(value);
}
