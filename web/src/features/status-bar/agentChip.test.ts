import { describe, expect, it } from "vitest";
import type { AgentCliInfo } from "../../agents/agentCliInspection";
import { AGENT_IDS, type AgentId } from "../../agents/agentProfiles";
import { chipAgent, chipVersion, type ChipContext } from "./agentChip";

describe("the status bar's agent", () => {
    it.each<[string, ChipContext, AgentId | null]>([
        ["the active session's agent", { activeSessionAgentId: "codex", focusedTabKind: "session", defaultAgentId: "claude" }, "codex"],
        ["the default agent for a plain shell's session", { activeSessionAgentId: "powershell", focusedTabKind: "session", defaultAgentId: "qoder" }, "qoder"],
        ["the default agent without a focused tab", { activeSessionAgentId: null, focusedTabKind: null, defaultAgentId: "pi" }, "pi"],
        ["nothing while a file tab has focus", { activeSessionAgentId: null, focusedTabKind: "file", defaultAgentId: "pi" }, null],
        ["nothing without a default agent", { activeSessionAgentId: null, focusedTabKind: "settings", defaultAgentId: null }, null],
    ])("is %s", (_case, context, expected) => {
        expect(chipAgent(context)).toBe(expected);
    });
});

describe("the status bar's agent version", () => {
    const inspection: AgentCliInfo[] = AGENT_IDS.map((id) => ({
        id,
        name: id,
        command: id,
        installed: id !== "pi",
        version: id === "pi" ? "9.9.9" : id === "qoder" ? null : `${id} 1.0.${AGENT_IDS.indexOf(id)}`,
        executablePath: null,
        checkedAt: 0,
        error: null,
    }));

    it.each<[AgentId, AgentCliInfo[] | null, string | null, string | null]>([
        ["claude", inspection, "2.1.7 (Claude Code)", "v2.1.7"],
        ["claude", inspection, null, "v1.0.0"],
        ["codex", inspection, "2.1.7", "v1.0.1"],
        ["qoder", inspection, null, null],
        ["pi", inspection, null, null],
        ["codex", null, null, null],
    ])("of %s (known Claude version %j) is %j", (agentId, result, known, expected) => {
        expect(chipVersion(agentId, result, known)).toBe(expected);
    });
});
