import { describe, expect, it } from "vitest";
import { DEFAULT_AGENT_PERMISSIONS, withPermissions, type AgentPermissionDefaults, type AgentPermissionPatch } from "../agents/agentPermissions";
import {
    agentCommandLine,
    newSessionSpawnArgs,
    normalizeInitialPrompt,
    quoteShellWord,
    relaunchSpawnArgs,
    resumePlanFor,
    type AgentLineRequest,
    type RelaunchSession,
} from "./launchCommand";

const perms = (patch: AgentPermissionPatch): AgentPermissionDefaults => withPermissions(DEFAULT_AGENT_PERMISSIONS, patch);

const line = (request: Partial<AgentLineRequest> & Pick<AgentLineRequest, "agentId">) =>
    agentCommandLine({ sessionId: "s-1", permissions: DEFAULT_AGENT_PERMISSIONS, resume: null, hasInitialPrompt: false, ...request });

describe("agent command lines", () => {
    it.each<[string, Partial<AgentLineRequest> & Pick<AgentLineRequest, "agentId">, string | null]>([
        ["codex defaults", { agentId: "codex" }, "codex"],
        ["codex yolo wins over modes", { agentId: "codex", permissions: perms({ codex: { yolo: true, approvalMode: "never", effort: "high" } }) }, "codex --dangerously-bypass-approvals-and-sandbox -c model_reasoning_effort=high"],
        ["codex modes", { agentId: "codex", permissions: perms({ codex: { approvalMode: "never", sandboxMode: "read-only" } }) }, "codex --ask-for-approval never --sandbox read-only"],
        ["codex unknown approval reads as on-request", { agentId: "codex", permissions: perms({ codex: { approvalMode: "$(rm -rf ~)" } }) }, "codex"],
        ["codex resume", { agentId: "codex", resume: { kind: "exact", conversationId: "0199a-b.c:d" } }, "codex resume 0199a-b.c:d"],
        ["antigravity everything", { agentId: "antigravity", permissions: perms({ antigravity: { dangerouslySkipPermissions: true, sandbox: true, mode: "plan" } }), resume: { kind: "continue" }, hasInitialPrompt: true }, "agy --dangerously-skip-permissions --sandbox --mode plan --continue -i"],
        ["antigravity conversation", { agentId: "antigravity", resume: { kind: "exact", conversationId: "abc" } }, "agy --conversation abc"],
        ["opencode session", { agentId: "opencode", resume: { kind: "exact", conversationId: "ses_1" } }, "opencode --session ses_1"],
        ["qoder", { agentId: "qoder", permissions: perms({ qoder: { permissionMode: "dont_ask" } }), resume: { kind: "exact", conversationId: "q1" }, hasInitialPrompt: true }, "qoderclicn --permission-mode dont_ask --resume q1 --prompt-interactive"],
        ["pi with prompt", { agentId: "pi", resume: { kind: "exact", conversationId: "s-1" }, hasInitialPrompt: true }, "pi --session-id s-1 --"],
        ["claude is built by the application", { agentId: "claude" }, null],
    ])("%s", (_name, request, expected) => {
        expect(line(request)).toEqual({ ok: true, line: expected });
    });

    it.each(['a"; rm -rf ~; "', "$(id)", "-rf", "", "a b", "a".repeat(257)])("refuses the conversation id %j", (conversationId) => {
        expect(line({ agentId: "codex", resume: { kind: "exact", conversationId } })).toEqual({ ok: false, error: "missing-conversation-id" });
    });

    it.each([
        ["plain", "plain"],
        ["with space", "'with space'"],
        ["it's", `'it'\\''s'`],
        ["$(id)", "'$(id)'"],
        ["a\nb", "'a\nb'"],
    ])("quotes %j for a POSIX shell", (word, quoted) => {
        expect(quoteShellWord(word)).toBe(quoted);
    });
});

describe("new sessions", () => {
    it("passes a two-line Codex prompt through the environment with an escaped line break", () => {
        const result = newSessionSpawnArgs({ sessionId: "s-1", projectPath: "/p", name: "Codex", agentId: "codex", permissions: DEFAULT_AGENT_PERMISSIONS, initialPrompt: "  fix a\\b\nthen test  " });
        expect(result.ok && result.args).toMatchObject({
            startupCommand: '__mivora_prompt=$MIVORA_INITIAL_PROMPT; unset MIVORA_INITIAL_PROMPT; codex "$__mivora_prompt"',
            initialPrompt: "fix a\\\\b\\nthen test",
            shellType: "powershell",
            agentId: "codex",
            skipPermissions: null,
            runtimeMetadata: { label: "Codex", kind: "agent" },
        });
    });

    it("starts Claude with the application's line and its options", () => {
        const result = newSessionSpawnArgs({ sessionId: "s-1", projectPath: "/p", name: "C", agentId: "claude", permissions: perms({ claude: { skipPermissions: true, effort: "high" } }), initialPrompt: "hi" });
        expect(result.ok && result.args).toMatchObject({ startupCommand: null, initialPrompt: "hi", skipPermissions: true, claudeEffort: "high" });
    });

    it.each(["powershell", "cmd"] as const)("starts the plain shell %s with an empty line", (shell) => {
        const result = newSessionSpawnArgs({ sessionId: "s-1", projectPath: "/p", name: "T", agentId: shell, permissions: DEFAULT_AGENT_PERMISSIONS });
        expect(result.ok && result.args).toMatchObject({ startupCommand: "", shellType: shell, agentId: shell, initialPrompt: null, runtimeMetadata: { kind: "terminal" } });
    });

    it("keeps prompts of other agents as they are apart from trimming", () => {
        expect(normalizeInitialPrompt("qoder", " a\\b\nc ")).toBe("a\\b\nc");
    });
});

describe("resumePlanFor", () => {
    it.each([
        ["archived", { id: "s", agentId: "codex", archived: true, conversationId: "c" }, { kind: "unavailable", reason: "unsupported-session" }],
        ["ephemeral shell", { id: "s", agentId: "cmd", ephemeral: true }, { kind: "unavailable", reason: "unsupported-session" }],
        ["unknown agent", { id: "s", agentId: "gemini" }, { kind: "unavailable", reason: "unsupported-session" }],
        ["plain shell", { id: "s", agentId: "powershell" }, { kind: "start-empty", conversationId: null }],
        ["bad conversation id", { id: "s", agentId: "codex", conversationId: "x; y" }, { kind: "unavailable", reason: "missing-conversation-id" }],
        ["opencode without id", { id: "s", agentId: "opencode" }, { kind: "unavailable", reason: "missing-conversation-id" }],
        ["qoder with history, no id", { id: "s", agentId: "qoder", hasPromptHistory: true }, { kind: "unavailable", reason: "missing-conversation-id" }],
        ["codex fresh", { id: "s", agentId: "codex" }, { kind: "start-empty", conversationId: null }],
        ["pi fresh gets its own id", { id: "s-1", agentId: "pi" }, { kind: "start-empty", conversationId: "s-1" }],
        ["pi with history", { id: "s-1", agentId: "pi", hasPromptHistory: true }, { kind: "resume-exact", conversationId: "s-1" }],
        ["claude resumes its own id", { id: "s-1", agentId: "claude", hasPromptHistory: true, conversationId: "other" }, { kind: "resume-exact", conversationId: "s-1" }],
        ["codex exact", { id: "s", agentId: "codex", conversationId: "c-1" }, { kind: "resume-exact", conversationId: "c-1" }],
    ])("%s", (_name, session, plan) => {
        expect(resumePlanFor(session)).toEqual(plan);
    });
});

describe("relaunch arguments", () => {
    const session = (patch: Partial<RelaunchSession>): RelaunchSession => ({ id: "s-1", path: "/p", name: "N", agentId: "codex", ...patch });
    const yolo = perms({ claude: { skipPermissions: true, effort: "max" }, codex: { yolo: true }, qoder: { permissionMode: "bypass_permissions" } });

    it("launches Codex with the options of its launch snapshot, not today's defaults", () => {
        const snapshot = { permissions: perms({ codex: { approvalMode: "never", sandboxMode: "read-only", effort: "low" } }) };
        const result = relaunchSpawnArgs(session({ launchConfigSnapshot: snapshot }), { kind: "resume-exact", conversationId: "c-1" }, yolo);
        expect(result.ok && result.args).toMatchObject({
            startupCommand: "codex --ask-for-approval never --sandbox read-only -c model_reasoning_effort=low resume c-1",
            resume: true,
            skipPermissions: null,
            claudeEffort: null,
            workingDirectory: null,
            runtimeMetadata: { label: "N", kind: "agent" },
        });
    });

    it.each<[string, Partial<RelaunchSession>, { skipPermissions: boolean; claudeEffort: string | null }]>([
        ["the snapshot's options", { launchConfigSnapshot: { permissions: { claude: { skipPermissions: true, effort: "low" } } }, claudeSkipPermissions: false, runtimeEffort: "high" }, { skipPermissions: true, claudeEffort: "low" }],
        ["the session's own options", { claudeSkipPermissions: true, runtimeEffort: "high" }, { skipPermissions: true, claudeEffort: "high" }],
        ["no skip and no effort when nothing was remembered, whatever the defaults say", {}, { skipPermissions: false, claudeEffort: null }],
    ])("relaunches Claude with %s", (_name, patch, expected) => {
        const result = relaunchSpawnArgs(session({ agentId: "claude", ...patch }), { kind: "resume-exact", conversationId: "s-1" }, yolo);
        expect(result.ok && result.args).toMatchObject({ startupCommand: null, resume: true, ...expected });
    });

    it("relaunches a plain shell with an empty line in its last working directory", () => {
        const result = relaunchSpawnArgs(session({ agentId: "cmd", lastWorkingDirectory: "/p/src" }), { kind: "start-empty", conversationId: null }, yolo);
        expect(result.ok && result.args).toMatchObject({ startupCommand: "", shellType: "cmd", skipPermissions: false, resume: false, workingDirectory: "/p/src", runtimeMetadata: { kind: "terminal" } });
    });

    it("refuses unavailable plans and agents it does not know", () => {
        expect(relaunchSpawnArgs(session({}), { kind: "unavailable", reason: "missing-conversation-id" }, yolo)).toEqual({ ok: false, error: "missing-conversation-id" });
        expect(relaunchSpawnArgs(session({ agentId: "gemini" }), { kind: "start-empty", conversationId: null }, yolo)).toEqual({ ok: false, error: "unsupported-session" });
    });

    it("keeps the remembered Qoder and Antigravity options", () => {
        const qoder = relaunchSpawnArgs(session({ agentId: "qoder", qoderPermissionMode: "plan" }), { kind: "continue" }, yolo);
        expect(qoder.ok && qoder.args.startupCommand).toBe("qoderclicn --permission-mode plan --continue");
        const agy = relaunchSpawnArgs(session({ agentId: "antigravity", antigravitySandbox: true, antigravityMode: "plan" }), { kind: "start-empty", conversationId: null }, DEFAULT_AGENT_PERMISSIONS);
        expect(agy.ok && agy.args).toMatchObject({ startupCommand: "agy --sandbox --mode plan", resume: false });
    });
});
