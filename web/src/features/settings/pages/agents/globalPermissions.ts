// The agents page's global permission switch over the four configurable agents, limited to those
// installed (all four before the first inspection): "yolo" when each skips permissions, "manual"
// when none does, otherwise "custom", which is shown but cannot be chosen.
import { skipsPermissions, type AgentPermissionDefaults } from "../../../../agents/agentPermissions";
import { PERMISSION_AGENT_IDS } from "./agentRegistry";

export type PermissionAgent = (typeof PERMISSION_AGENT_IDS)[number];
export type GlobalPermissionMode = "yolo" | "manual" | "custom";

export function inYoloMode(permissions: AgentPermissionDefaults, agent: PermissionAgent): boolean {
    return skipsPermissions(permissions, agent) === true;
}

/** The agents that take part: the installed ones of the four, or all four while nothing is known. */
export function permissionParticipants(installed: ReadonlySet<string> | null): PermissionAgent[] {
    return installed === null ? [...PERMISSION_AGENT_IDS] : PERMISSION_AGENT_IDS.filter((agent) => installed.has(agent));
}

export function globalPermissionMode(permissions: AgentPermissionDefaults, participants: readonly PermissionAgent[]): GlobalPermissionMode {
    const yolo = participants.map((agent) => inYoloMode(permissions, agent));
    if (yolo.length > 0 && yolo.every(Boolean)) return "yolo";
    if (!yolo.some(Boolean)) return "manual";
    return "custom";
}

/** Choosing yolo or manual sets all four agents. Yolo keeps Codex on "on-request" approvals in the
 * "workspace-write" sandbox and Antigravity unsandboxed in its own mode; manual turns Qoder's
 * bypass into "inherit". */
export function withGlobalPermissionMode(permissions: AgentPermissionDefaults, mode: "yolo" | "manual"): AgentPermissionDefaults {
    if (mode === "yolo") {
        return {
            claude: { ...permissions.claude, skipPermissions: true },
            codex: { ...permissions.codex, yolo: true, approvalMode: "on-request", sandboxMode: "workspace-write" },
            antigravity: { ...permissions.antigravity, dangerouslySkipPermissions: true, sandbox: false, mode: "inherit" },
            qoder: { permissionMode: "bypass_permissions" },
        };
    }
    return {
        claude: { ...permissions.claude, skipPermissions: false },
        codex: { ...permissions.codex, yolo: false },
        antigravity: { ...permissions.antigravity, dangerouslySkipPermissions: false },
        qoder: { permissionMode: permissions.qoder.permissionMode === "bypass_permissions" ? "inherit" : permissions.qoder.permissionMode },
    };
}
