import { describe, expect, it } from "vitest";
import { codexHealthAfterCallback, codexHealthAfterCheck, filterHooks, groupBySource, hookScopeCounts, hookSource, hookSummary, type AgentHookStatus, type HookInfo } from "./agentHooks";

function hook(id: string, scope: string, event: string, command: string): HookInfo {
    return { agent: "claude", id, name: `${event} Hook`, enabled: true, scope, event, matcher: "", command, commandPreview: command, timeout: null, configPath: "/c", updatedAt: null };
}

describe("a hook's source", () => {
    it.each([
        ['node "/home/u/.mivora/agent-hooks/mivora-agent-hook.cjs" --agent claude', "mivora"],
        ["node mivora-hook.cjs", "mivora"],
        ["node C:\\hooks\\mivora-status.js", "mivora"],
        ["node '/x/mivora-agent-status.js'", "mivora"],
        ["node /x/mivora-hook.cjs.bak", "other"],
        ["node /x/my-mivora-hook.cjs", "other"],
        ["C:\\orca\\orca-agent-hook.exe stop", "orca"],
        ["pebrel-hook.exe", "pebrel"],
        ["echo done", "other"],
    ])("%s is %s", (command, source) => {
        expect(hookSource(command)).toBe(source);
    });
});

describe("the hook list", () => {
    const hooks = [
        hook("1", "user", "Stop", "node /h/mivora-hook.cjs"),
        hook("2", "workspace", "Stop", "echo hi"),
        hook("3", "workspace", "PreToolUse", "pebrel-hook.exe"),
    ];

    it("filters by scope, event and search and counts scopes after the other filters", () => {
        expect(filterHooks(hooks, { scope: "workspace", event: "all", search: "" }).map((h) => h.id)).toEqual(["2", "3"]);
        expect(filterHooks(hooks, { scope: "all", event: "Stop", search: "ECHO" }).map((h) => h.id)).toEqual(["2"]);
        expect(hookScopeCounts(hooks, { event: "Stop", search: "" })).toEqual({ workspace: 1, user: 1 });
    });

    it("groups by source in a fixed order and summarises", () => {
        expect(groupBySource(hooks).map((g) => [g.source, g.hooks.map((h) => h.id)])).toEqual([
            ["mivora", ["1"]],
            ["pebrel", ["3"]],
            ["other", ["2"]],
        ]);
        expect(hookSummary(hooks)).toEqual({ entries: 3, events: 2, sources: 3 });
    });
});

describe("the Codex status connection", () => {
    const status = (patch: Partial<AgentHookStatus>): AgentHookStatus => ({
        agent: "codex",
        configured: true,
        configPath: "/c/hooks.json",
        detail: null,
        codexActivation: { disabled: false, configurationId: "id1" },
        ...patch,
    });
    it("follows the check's answer and later callbacks", () => {
        expect(codexHealthAfterCheck(status({ configured: false, detail: "x" }), null)).toBe("error");
        expect(codexHealthAfterCheck(status({ codexActivation: { disabled: true, configurationId: "id1" } }), "id1")).toBe("disabled");
        expect(codexHealthAfterCheck(status({}), "id1")).toBe("observed");
        expect(codexHealthAfterCheck(status({}), "other")).toBe("pending");
        expect(codexHealthAfterCallback("pending")).toBe("observed");
        expect(codexHealthAfterCallback("unchecked")).toBe("observed");
        expect(codexHealthAfterCallback("disabled")).toBe("disabled");
        expect(codexHealthAfterCallback("error")).toBe("error");
    });
});
