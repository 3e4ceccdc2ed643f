import { describe, expect, it } from "vitest";
import { DEFAULT_AGENT_PERMISSIONS, withPermissions } from "../../../../agents/agentPermissions";
import { globalPermissionMode, permissionParticipants, withGlobalPermissionMode } from "./globalPermissions";

describe("the global permission switch", () => {
    const codexYolo = withPermissions(DEFAULT_AGENT_PERMISSIONS, { codex: { yolo: true } });

    it.each([
        ["only Codex installed, in yolo", new Set(["codex", "pi"]), codexYolo, "yolo"],
        ["before the first inspection, only Codex in yolo", null, codexYolo, "custom"],
        ["nothing in yolo", null, DEFAULT_AGENT_PERMISSIONS, "manual"],
        ["no configurable agent installed", new Set(["pi"]), DEFAULT_AGENT_PERMISSIONS, "manual"],
        ["Qoder bypassing beside a manual Claude", new Set(["claude", "qoder"]), withPermissions(DEFAULT_AGENT_PERMISSIONS, { qoder: { permissionMode: "bypass_permissions" } }), "custom"],
    ])("%s: %s", (_name, installed, permissions, mode) => {
        expect(globalPermissionMode(permissions, permissionParticipants(installed))).toBe(mode);
    });

    it("yolo sets all four with Codex on on-request in workspace-write; manual turns Qoder's bypass into inherit", () => {
        const strict = withPermissions(DEFAULT_AGENT_PERMISSIONS, { codex: { approvalMode: "never", sandboxMode: "read-only" }, antigravity: { sandbox: true, mode: "plan" } });
        const yolo = withGlobalPermissionMode(strict, "yolo");
        expect(yolo.codex).toMatchObject({ yolo: true, approvalMode: "on-request", sandboxMode: "workspace-write" });
        expect(yolo.antigravity).toMatchObject({ dangerouslySkipPermissions: true, sandbox: false, mode: "inherit" });
        expect(yolo.qoder.permissionMode).toBe("bypass_permissions");
        expect(globalPermissionMode(yolo, permissionParticipants(null))).toBe("yolo");

        const manual = withGlobalPermissionMode(yolo, "manual");
        expect(manual.qoder.permissionMode).toBe("inherit");
        expect(globalPermissionMode(manual, permissionParticipants(null))).toBe("manual");
        const planning = withGlobalPermissionMode(withPermissions(DEFAULT_AGENT_PERMISSIONS, { qoder: { permissionMode: "plan" } }), "manual");
        expect(planning.qoder.permissionMode).toBe("plan");
    });
});
