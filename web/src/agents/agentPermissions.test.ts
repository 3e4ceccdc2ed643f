import { describe, expect, it } from "vitest";
import {
    DEFAULT_AGENT_PERMISSIONS,
    overallPermissionMode,
    permissionDefaultsFrom,
    withOverallPermissionMode,
    type AgentPermissionDefaults,
    type AgentPermissionPatch,
    withPermissions,
} from "./agentPermissions";

const perms = (patch: AgentPermissionPatch): AgentPermissionDefaults => withPermissions(DEFAULT_AGENT_PERMISSIONS, patch);

describe("permission defaults", () => {
    it("completes missing groups and reads unknown Codex approvals as on-request", () => {
        expect(permissionDefaultsFrom({ codex: { approvalMode: "sometimes" } })).toEqual(DEFAULT_AGENT_PERMISSIONS);
        expect(permissionDefaultsFrom({ codex: { approvalMode: "untrusted" } }).codex.approvalMode).toBe("untrusted");
        expect(permissionDefaultsFrom({ codex: { approvalMode: "untrusted" } }, { windowStart: true }).codex.approvalMode).toBe("on-request");
    });

    it.each<[string, AgentPermissionDefaults, string]>([
        ["nothing skips", DEFAULT_AGENT_PERMISSIONS, "manual"],
        ["all four skip", perms({ claude: { skipPermissions: true }, codex: { yolo: true }, antigravity: { dangerouslySkipPermissions: true }, qoder: { permissionMode: "bypass_permissions" } }), "yolo"],
        ["only Qoder bypasses", perms({ qoder: { permissionMode: "bypass_permissions" } }), "custom"],
    ])("reads the overall mode when %s", (_name, permissions, mode) => {
        expect(overallPermissionMode(permissions)).toBe(mode);
    });

    it("switching to yolo or manual sets all four agents and keeps their other options", () => {
        const start = perms({ codex: { effort: "high", approvalMode: "never" }, qoder: { permissionMode: "plan" } });
        const yolo = withOverallPermissionMode(start, "yolo");
        expect(overallPermissionMode(yolo)).toBe("yolo");
        expect(yolo.codex).toMatchObject({ effort: "high", approvalMode: "never" });
        const manual = withOverallPermissionMode(yolo, "manual");
        expect(overallPermissionMode(manual)).toBe("manual");
        expect(withOverallPermissionMode(start, "manual").qoder.permissionMode).toBe("plan");
    });
});
