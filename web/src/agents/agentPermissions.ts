// The launch options of the agents that have them (the settings' `agentPermissionDefaults`, one
// group per agent), completed with the built-in defaults, and the overall permission mode over all
// four groups.
import { oneOf } from "../core/values";

export const CLAUDE_EFFORTS = ["inherit", "low", "medium", "high", "xhigh", "max"] as const;
export const CODEX_APPROVAL_MODES = ["on-request", "untrusted", "never"] as const;
export const CODEX_SANDBOX_MODES = ["workspace-write", "read-only"] as const;
export const CODEX_EFFORTS = ["inherit", "low", "medium", "high"] as const;
export const ANTIGRAVITY_MODES = ["inherit", "accept-edits", "plan"] as const;
export const QODER_PERMISSION_MODES = ["inherit", "default", "accept_edits", "plan", "auto", "dont_ask", "bypass_permissions"] as const;

export type ClaudeEffort = (typeof CLAUDE_EFFORTS)[number];
export type CodexEffort = (typeof CODEX_EFFORTS)[number];

/** The launch options as the settings hold them: a group is there once the user set it, and every
 * choice is one its agent knows. */
export interface StoredAgentPermissions {
    claude?: { skipPermissions: boolean; effort: ClaudeEffort };
    codex?: {
        yolo: boolean;
        approvalMode: (typeof CODEX_APPROVAL_MODES)[number];
        sandboxMode: (typeof CODEX_SANDBOX_MODES)[number];
        effort: CodexEffort;
    };
    antigravity?: { dangerouslySkipPermissions: boolean; sandbox: boolean; mode: (typeof ANTIGRAVITY_MODES)[number] };
    qoder?: { permissionMode: (typeof QODER_PERMISSION_MODES)[number] };
}

/** The launch options completed, as a launch uses them. */
export interface AgentPermissionDefaults {
    claude: { skipPermissions: boolean; effort: string };
    codex: { yolo: boolean; approvalMode: string; sandboxMode: string; effort: string };
    antigravity: { dangerouslySkipPermissions: boolean; sandbox: boolean; mode: string };
    qoder: { permissionMode: string };
}

/** Launch options of which any group or member may be missing. */
export type AgentPermissionPatch = Partial<{ [K in keyof AgentPermissionDefaults]: Partial<AgentPermissionDefaults[K]> }>;

export const DEFAULT_AGENT_PERMISSIONS: AgentPermissionDefaults = {
    claude: { skipPermissions: false, effort: "inherit" },
    codex: { yolo: false, approvalMode: "on-request", sandboxMode: "workspace-write", effort: "inherit" },
    antigravity: { dangerouslySkipPermissions: false, sandbox: false, mode: "inherit" },
    qoder: { permissionMode: "inherit" },
};

/** The options over `base`, group by group. */
export function withPermissions(base: AgentPermissionDefaults, patch: AgentPermissionPatch | null | undefined): AgentPermissionDefaults {
    return {
        claude: { ...base.claude, ...patch?.claude },
        codex: { ...base.codex, ...patch?.codex },
        antigravity: { ...base.antigravity, ...patch?.antigravity },
        qoder: { ...base.qoder, ...patch?.qoder },
    };
}

/** The settings' permission defaults (groups may be missing) completed with the built-in ones.
 * At window start a stored Codex approval "untrusted" reads as "on-request". */
export function permissionDefaultsFrom(value: AgentPermissionPatch | null | undefined, options: { windowStart?: boolean } = {}): AgentPermissionDefaults {
    const result = withPermissions(DEFAULT_AGENT_PERMISSIONS, value);
    result.codex.approvalMode = oneOf(result.codex.approvalMode, CODEX_APPROVAL_MODES, "on-request");
    if (options.windowStart && result.codex.approvalMode === "untrusted") result.codex.approvalMode = "on-request";
    return result;
}

export type OverallPermissionMode = "yolo" | "manual" | "custom";

/** Whether the agent starts with its permission checks skipped; null for an agent without
 * permission settings. */
export function skipsPermissions(permissions: AgentPermissionDefaults, agentId: string): boolean | null {
    switch (agentId) {
        case "claude":
            return permissions.claude.skipPermissions;
        case "codex":
            return permissions.codex.yolo;
        case "antigravity":
            return permissions.antigravity.dangerouslySkipPermissions;
        case "qoder":
            return permissions.qoder.permissionMode === "bypass_permissions";
        default:
            return null;
    }
}

/** "yolo" when all four configurable agents skip permissions, "manual" when none does. */
export function overallPermissionMode(permissions: AgentPermissionDefaults): OverallPermissionMode {
    const skipping = (["claude", "codex", "antigravity", "qoder"] as const).map((agent) => skipsPermissions(permissions, agent));
    if (skipping.every(Boolean)) return "yolo";
    if (!skipping.some(Boolean)) return "manual";
    return "custom";
}

/** Switching the overall mode to "yolo" or "manual" sets all four agents. */
export function withOverallPermissionMode(permissions: AgentPermissionDefaults, mode: "yolo" | "manual"): AgentPermissionDefaults {
    const yolo = mode === "yolo";
    const qoderMode = yolo ? "bypass_permissions" : permissions.qoder.permissionMode === "bypass_permissions" ? "default" : permissions.qoder.permissionMode;
    return {
        claude: { ...permissions.claude, skipPermissions: yolo },
        codex: { ...permissions.codex, yolo },
        antigravity: { ...permissions.antigravity, dangerouslySkipPermissions: yolo },
        qoder: { permissionMode: qoderMode },
    };
}

/** Fixed safe options of side questions started from the dock. */
export const SIDE_QUESTION_PERMISSIONS: AgentPermissionDefaults = {
    claude: { skipPermissions: false, effort: "inherit" },
    codex: { yolo: false, approvalMode: "never", sandboxMode: "read-only", effort: "inherit" },
    antigravity: { dangerouslySkipPermissions: false, sandbox: true, mode: "plan" },
    qoder: { permissionMode: "dont_ask" },
};

/** The launch options a session record keeps, so that a relaunch launches its agent the same way. */
export interface RememberedLaunchOptions {
    claudeSkipPermissions?: boolean;
    runtimeEffort?: string | null;
    antigravityDangerouslySkipPermissions?: boolean;
    antigravitySandbox?: boolean;
    antigravityMode?: string;
    qoderPermissionMode?: string;
}
