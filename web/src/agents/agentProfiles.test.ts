import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { RECOVERABLE_AGENT_IDS } from "../features/recovery/recoveryPayload";
import { AGENT_IDS, AGENT_PROFILES, agentProfileOf, isAgentId, RESUMABLE_AGENT_IDS, type AgentQuirks } from "./agentProfiles";

const ids = (quirk: (quirks: AgentQuirks) => boolean) => AGENT_PROFILES.filter((profile) => quirk(profile.quirks)).map((profile) => profile.id).sort();

describe("the agent profile table", () => {
    it("lists each agent once, in the interface's order, with its name and program", () => {
        expect(AGENT_PROFILES.map(({ id, displayName, program }) => [id, displayName, program])).toEqual([
            ["claude", "Claude Code", "claude"],
            ["codex", "Codex", "codex"],
            ["antigravity", "Antigravity CLI", "agy"],
            ["opencode", "OpenCode", "opencode"],
            ["qoder", "Qoder CLI", "qoderclicn"],
            ["pi", "Pi", "pi"],
        ]);
        expect(new Set(AGENT_IDS).size).toBe(AGENT_IDS.length);
    });

    it("writes each entry's id, display name and program as plain literals, the form the back end's check reads", () => {
        const source = readFileSync(new URL("./agentProfiles.ts", import.meta.url), "utf8");
        const table = source.slice(source.indexOf("export const AGENT_PROFILES = ["));
        const entries = [...table.matchAll(/\{\s*id: "([^"]+)", displayName: "([^"]+)", program: "([^"]+)",/g)].map((match) => match.slice(1));
        expect(entries).toEqual(AGENT_PROFILES.map(({ id, displayName, program }) => [id, displayName, program]));
    });

    it("gives the lists the interface used before", () => {
        expect(AGENT_IDS).toEqual(["claude", "codex", "antigravity", "opencode", "qoder", "pi"]);
        expect([...RESUMABLE_AGENT_IDS].sort()).toEqual(["antigravity", "claude", "codex", "opencode", "pi", "qoder"]);
        expect([...RECOVERABLE_AGENT_IDS].sort()).toEqual(["antigravity", "claude", "cmd", "codex", "opencode", "pi", "powershell", "qoder"]);
        // What the relaunch rules and the terminal view singled out by id.
        expect(ids((q) => q.restartNeedsConversationId)).toEqual(["antigravity", "opencode", "qoder"]);
        expect(ids((q) => q.continuesLatestConversation)).toEqual(["antigravity", "qoder"]);
        expect(ids((q) => q.strictResume !== null)).toEqual(["codex"]);
        expect(ids((q) => q.lineBuiltByApplication)).toEqual(["claude"]);
        expect(ids((q) => q.conversationIsSessionId)).toEqual(["claude"]);
        expect(ids((q) => q.conversationNamedAfterSession)).toEqual(["pi"]);
        expect(ids((q) => q.resumeNeedsConversationId)).toEqual(["opencode"]);
        expect(ids((q) => q.runsWithInitialPrompt)).toEqual(["opencode"]);
        expect(ids((q) => q.escapesPromptLineBreaks)).toEqual(["codex"]);
        expect(ids((q) => q.stableCursor)).toEqual(["codex"]);
        expect(ids((q) => q.wheelAsButtonReports)).toEqual(["pi"]);
        expect(ids((q) => !q.ctrlCInterrupts)).toEqual(["codex"]);
        expect(ids((q) => q.interruptEscPresses === 2)).toEqual(["opencode"]);
        expect(ids((q) => q.interruptLines.length > 0)).toEqual(["claude", "codex"]);
        expect(Object.fromEntries(AGENT_PROFILES.filter((p) => p.quirks.programStatusApp !== null).map((p) => [p.id, p.quirks.programStatusApp]))).toEqual({
            claude: "claude-code",
            codex: "codex",
        });
    });

    it.each([
        ["claude", true],
        ["pi", true],
        ["powershell", false],
        ["cmd", false],
        ["gemini", false],
        ["", false],
        [null, false],
        ["constructor", false],
    ])("knows %j as an agent: %s", (id, known) => {
        expect(isAgentId(id)).toBe(known);
        expect(agentProfileOf(id) !== undefined).toBe(known);
    });
});
