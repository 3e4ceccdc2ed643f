import { describe, expect, it } from "vitest";
import { DEFAULT_AGENT_PERMISSIONS } from "../../agents/agentPermissions";
import type { AgentCliInfo } from "../../agents/agentCliInspection";
import type { AgentId } from "../../agents/agentProfiles";
import { commitTypedName, dialogPermissions, optionLabelKey, reconcileSelection, sessionName, skipsPermissions, stepSelection } from "./newSessionModel";

const entry = (id: AgentId): AgentCliInfo => ({ id, name: id, command: id, installed: true, version: null, executablePath: null, checkedAt: 0, error: null });
const OFFERED = [entry("claude"), entry("codex"), entry("qoder")];

describe("the dialog's launch option", () => {
    it.each<[AgentId, string, string | null, string]>([
        ["claude", "inherit", null, "statusBar.effort.auto"],
        ["claude", "inherit", "high", "statusBar.effort.high"],
        ["claude", "xhigh", null, "statusBar.effort.xhigh"],
        ["codex", "inherit", "high", "newSession.effortInherit"],
        ["codex", "medium", null, "statusBar.effort.medium"],
        ["antigravity", "accept-edits", null, "newSession.antigravityModeAcceptEdits"],
        ["antigravity", "inherit", null, "newSession.antigravityModeInherit"],
        ["qoder", "dont_ask", null, "newSession.qoderPermissionModeDontAsk"],
        ["qoder", "bypass_permissions", null, "newSession.qoderPermissionModeBypass"],
        ["qoder", "accept_edits", null, "newSession.qoderPermissionModeAcceptEdits"],
    ])("labels %s %s (effective effort %s) with %s", (agentId, value, effective, key) => {
        expect(optionLabelKey(agentId, value, effective)).toBe(key);
    });

    it("replaces only the agent's own member, and never with inherit or an unknown value", () => {
        const base = { ...DEFAULT_AGENT_PERMISSIONS, claude: { skipPermissions: true, effort: "low" } };
        expect(dialogPermissions(base, "claude", "max")).toEqual({ ...base, claude: { skipPermissions: true, effort: "max" } });
        expect(dialogPermissions(base, "claude", "inherit")).toEqual(base);
        expect(dialogPermissions(base, "codex", "xhigh")).toEqual(base);
        expect(dialogPermissions(base, "antigravity", "plan").antigravity.mode).toBe("plan");
        expect(dialogPermissions(base, "qoder", "auto").qoder.permissionMode).toBe("auto");
        expect(dialogPermissions(base, "pi", "plan")).toEqual(base);
    });

    it("says which agents skip their permission checks", () => {
        const chosen = dialogPermissions(DEFAULT_AGENT_PERMISSIONS, "qoder", "bypass_permissions");
        expect(skipsPermissions(chosen, "qoder")).toBe(true);
        expect(skipsPermissions(chosen, "claude")).toBe(false);
        expect(skipsPermissions({ ...chosen, codex: { ...chosen.codex, yolo: true } }, "codex")).toBe(true);
        expect(skipsPermissions(chosen, "opencode")).toBeNull();
    });
});

describe("the dialog's agent selection", () => {
    it.each<[string, AgentId | null, AgentId | null, AgentId | null]>([
        ["the default agent when nothing is selected", null, "codex", "codex"],
        ["nothing when the default agent is not offered", null, "antigravity", null],
        ["nothing without a default agent", null, null, null],
        ["the selection while it is offered", "qoder", "codex", "qoder"],
        ["the default instead of a selection no longer offered", "pi", "claude", "claude"],
    ])("keeps %s", (_case, selected, defaultAgent, expected) => {
        expect(reconcileSelection(selected, OFFERED, defaultAgent)).toBe(expected);
    });

    it.each<[AgentId | null, 1 | -1, AgentId | null]>([
        ["claude", 1, "codex"],
        ["qoder", 1, "claude"],
        ["claude", -1, "qoder"],
        [null, 1, "claude"],
        [null, -1, "qoder"],
    ])("Alt+arrow from %s by %i selects %s, wrapping around", (from, step, expected) => {
        expect(stepSelection(from, OFFERED, step)).toBe(expected);
    });
});

describe("the session's name", () => {
    const openedAt = new Date(2026, 11, 16, 9, 5, 7).getTime();

    it("defaults to the agent's name and the opening time", () => {
        expect(sessionName(null, "codex", openedAt)).toEqual({ name: "Codex 09:05:07", titleSource: "default" });
        expect(sessionName("  mine ", "codex", openedAt)).toEqual({ name: "mine", titleSource: "manual" });
    });

    it.each<[string, string | null, string, string | null]>([
        ["a changed text is kept, trimmed", null, "  fix it ", "fix it"],
        ["a blank text keeps the default", null, "   ", null],
        ["a blank text keeps what was typed before", "earlier", "", "earlier"],
        ["the text shown unchanged types nothing", null, "Codex 09:05:07", null],
    ])("on Enter: %s", (_case, typed, draft, expected) => {
        expect(commitTypedName(typed, draft, sessionName(typed, "codex", openedAt).name)).toBe(expected);
    });
});
