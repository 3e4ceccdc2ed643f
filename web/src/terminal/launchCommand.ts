// Launch lines of terminal sessions: the words typed into the new shell for an agent, the plan for
// relaunching an existing session, and the arguments of spawn_pty. The application runs the line
// in the user's login shell ("powershell") or /bin/sh ("cmd"), so every word is written for a POSIX
// shell; words that carry outside data (conversation ids) are checked against their rule first and
// quoted, never spliced in raw.
import type { SpawnPtyArgs } from "./terminalCommands";

export const CONVERSATION_ID_PATTERN = /^[a-zA-Z0-9][a-zA-Z0-9._:-]{0,255}$/;
export const RESUMABLE_AGENTS = ["claude", "codex", "pi", "antigravity", "qoder", "opencode"] as const;
export type AgentId = (typeof RESUMABLE_AGENTS)[number];
export const PLAIN_SHELLS = ["powershell", "cmd"] as const;
export type ShellId = (typeof PLAIN_SHELLS)[number];

export function isPlainShell(agentId: string | null | undefined): agentId is ShellId {
    return agentId === "powershell" || agentId === "cmd";
}

export function isValidConversationId(id: unknown): id is string {
    return typeof id === "string" && CONVERSATION_ID_PATTERN.test(id);
}

const BARE_WORD = /^[A-Za-z0-9._:/=@%+,-]+$/;

/** One word as a POSIX shell reads it back unchanged: bare when it holds only harmless
 * characters, else in single quotes with each inner quote written '\''. */
export function quoteShellWord(word: string): string {
    if (BARE_WORD.test(word)) return word;
    return `'${word.replace(/'/g, `'\\''`)}'`;
}

export interface AgentPermissionDefaults {
    claude: { skipPermissions: boolean; effort: string };
    codex: { yolo: boolean; approvalMode: string; sandboxMode: string; effort: string };
    antigravity: { dangerouslySkipPermissions: boolean; sandbox: boolean; mode: string };
    qoder: { permissionMode: string };
}

export const DEFAULT_AGENT_PERMISSIONS: AgentPermissionDefaults = {
    claude: { skipPermissions: false, effort: "inherit" },
    codex: { yolo: false, approvalMode: "on-request", sandboxMode: "workspace-write", effort: "inherit" },
    antigravity: { dangerouslySkipPermissions: false, sandbox: false, mode: "inherit" },
    qoder: { permissionMode: "inherit" },
};

const CODEX_APPROVAL = ["on-request", "untrusted", "never"];
const CODEX_SANDBOX = ["workspace-write", "read-only"];
const CODEX_EFFORT = ["inherit", "low", "medium", "high"];
const ANTIGRAVITY_MODE = ["inherit", "accept-edits", "plan"];
const QODER_MODE = ["inherit", "default", "accept_edits", "plan", "auto", "dont_ask", "bypass_permissions"];

function pick(value: string, allowed: string[], fallback: string): string {
    return allowed.includes(value) ? value : fallback;
}

/** The settings' permission defaults (groups may be missing) completed with the built-in ones.
 * At window start a stored Codex approval "untrusted" reads as "on-request". */
export function permissionDefaultsFrom(
    value: Partial<{ [K in keyof AgentPermissionDefaults]: Partial<AgentPermissionDefaults[K]> }> | null | undefined,
    options: { windowStart?: boolean } = {},
): AgentPermissionDefaults {
    const result: AgentPermissionDefaults = {
        claude: { ...DEFAULT_AGENT_PERMISSIONS.claude, ...value?.claude },
        codex: { ...DEFAULT_AGENT_PERMISSIONS.codex, ...value?.codex },
        antigravity: { ...DEFAULT_AGENT_PERMISSIONS.antigravity, ...value?.antigravity },
        qoder: { ...DEFAULT_AGENT_PERMISSIONS.qoder, ...value?.qoder },
    };
    result.codex.approvalMode = pick(result.codex.approvalMode, CODEX_APPROVAL, "on-request");
    if (options.windowStart && result.codex.approvalMode === "untrusted") result.codex.approvalMode = "on-request";
    return result;
}

export type OverallPermissionMode = "yolo" | "manual" | "custom";

/** "yolo" when all four configurable agents skip permissions, "manual" when none does. */
export function overallPermissionMode(permissions: AgentPermissionDefaults): OverallPermissionMode {
    const skipping = [
        permissions.claude.skipPermissions,
        permissions.codex.yolo,
        permissions.antigravity.dangerouslySkipPermissions,
        permissions.qoder.permissionMode === "bypass_permissions",
    ];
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

/** How the agent picks up earlier work: a named conversation, the most recent one, or none. */
export type AgentResume = { kind: "exact"; conversationId: string } | { kind: "continue" } | null;

export interface AgentLineRequest {
    agentId: AgentId;
    sessionId: string;
    permissions: AgentPermissionDefaults;
    resume: AgentResume;
    hasInitialPrompt: boolean;
}

export type LineResult = { ok: true; line: string | null } | { ok: false; error: "missing-conversation-id" };

/** The agent's command line, or null for Claude (the application builds that one). */
export function agentCommandLine(request: AgentLineRequest): LineResult {
    const { agentId, permissions, resume, hasInitialPrompt } = request;
    if (agentId === "claude") return { ok: true, line: null };
    if (resume?.kind === "exact" && !isValidConversationId(resume.conversationId)) return { ok: false, error: "missing-conversation-id" };
    const id = resume?.kind === "exact" ? resume.conversationId : null;
    const words: string[] = [];
    switch (agentId) {
        case "codex": {
            const codex = permissions.codex;
            words.push("codex");
            if (codex.yolo) words.push("--dangerously-bypass-approvals-and-sandbox");
            else {
                const approval = pick(codex.approvalMode, CODEX_APPROVAL, "on-request");
                const sandbox = pick(codex.sandboxMode, CODEX_SANDBOX, "workspace-write");
                if (approval !== "on-request") words.push("--ask-for-approval", approval);
                if (sandbox !== "workspace-write") words.push("--sandbox", sandbox);
            }
            const effort = pick(codex.effort, CODEX_EFFORT, "inherit");
            if (effort !== "inherit") words.push("-c", `model_reasoning_effort=${effort}`);
            if (id !== null) words.push("resume", id);
            break;
        }
        case "antigravity": {
            const agy = permissions.antigravity;
            words.push("agy");
            if (agy.dangerouslySkipPermissions) words.push("--dangerously-skip-permissions");
            if (agy.sandbox) words.push("--sandbox");
            const mode = pick(agy.mode, ANTIGRAVITY_MODE, "inherit");
            if (mode !== "inherit") words.push("--mode", mode);
            if (id !== null) words.push("--conversation", id);
            else if (resume?.kind === "continue") words.push("--continue");
            if (hasInitialPrompt) words.push("-i");
            break;
        }
        case "opencode":
            words.push("opencode");
            if (id !== null) words.push("--session", id);
            break;
        case "qoder": {
            words.push("qoderclicn");
            const mode = pick(permissions.qoder.permissionMode, QODER_MODE, "inherit");
            if (mode !== "inherit") words.push("--permission-mode", mode);
            if (id !== null) words.push("--resume", id);
            else if (resume?.kind === "continue") words.push("--continue");
            if (hasInitialPrompt) words.push("--prompt-interactive");
            break;
        }
        case "pi":
            words.push("pi");
            if (id !== null) words.push("--session-id", id);
            else if (resume?.kind === "continue") words.push("--continue");
            if (hasInitialPrompt) words.push("--");
            break;
    }
    return { ok: true, line: words.map(quoteShellWord).join(" ") };
}

/** The line that takes the initial prompt from the environment (the application puts it into
 * MIVORA_INITIAL_PROMPT) and removes the variable before the agent starts, so that the prompt is
 * one argument and never appears on the typed line. */
export function withInitialPrompt(line: string): string {
    return `__mivora_prompt=$MIVORA_INITIAL_PROMPT; unset MIVORA_INITIAL_PROMPT; ${line} "$__mivora_prompt"`;
}

/** The prompt as sent: trimmed; for Codex "\" doubled and line breaks written as "\n". */
export function normalizeInitialPrompt(agentId: string, prompt: string): string {
    const trimmed = prompt.trim();
    if (agentId !== "codex" || !/[\r\n]/.test(trimmed)) return trimmed;
    return trimmed.replace(/\\/g, "\\\\").replace(/\r\n|\r|\n/g, "\\n");
}

export interface ResumableSession {
    id: string;
    agentId: string | null;
    archived?: boolean;
    ephemeral?: boolean;
    conversationId?: string | null;
    hasPromptHistory?: boolean;
}

export type ResumePlan =
    | { kind: "unavailable"; reason: "unsupported-session" | "missing-conversation-id" }
    | { kind: "start-empty"; conversationId: string | null }
    | { kind: "resume-exact"; conversationId: string };

export function resumePlanFor(session: ResumableSession): ResumePlan {
    if (session.archived || session.ephemeral) return { kind: "unavailable", reason: "unsupported-session" };
    if (isPlainShell(session.agentId)) return { kind: "start-empty", conversationId: null };
    const agent = session.agentId;
    if (agent === null || !(RESUMABLE_AGENTS as readonly string[]).includes(agent)) return { kind: "unavailable", reason: "unsupported-session" };
    const id = session.conversationId ?? null;
    if (id !== null && id !== "" && !isValidConversationId(id)) return { kind: "unavailable", reason: "missing-conversation-id" };
    const known = id !== null && id !== "" ? id : null;
    if (agent === "claude") {
        if (!session.hasPromptHistory) return { kind: "start-empty", conversationId: null };
        return isValidConversationId(session.id)
            ? { kind: "resume-exact", conversationId: session.id }
            : { kind: "unavailable", reason: "missing-conversation-id" };
    }
    if (agent === "pi") {
        if (known === null && !session.hasPromptHistory) return { kind: "start-empty", conversationId: session.id };
        const piId = known ?? session.id;
        return isValidConversationId(piId) ? { kind: "resume-exact", conversationId: piId } : { kind: "unavailable", reason: "missing-conversation-id" };
    }
    if (known === null) {
        if (agent === "opencode" || session.hasPromptHistory) return { kind: "unavailable", reason: "missing-conversation-id" };
        return { kind: "start-empty", conversationId: null };
    }
    return { kind: "resume-exact", conversationId: known };
}

export interface NewSessionRequest {
    sessionId: string;
    projectPath: string;
    name: string;
    agentId: AgentId | ShellId;
    permissions: AgentPermissionDefaults;
    initialPrompt?: string;
}

/** spawn_pty's arguments for a plain shell: no command line of its own, and no agent options. */
function plainShellSpawnArgs(sessionId: string, path: string, shell: ShellId, label: string, workingDirectory: string | null): SpawnPtyArgs {
    return {
        sessionId,
        path,
        resume: false,
        skipPermissions: false,
        startupCommand: "",
        initialPrompt: null,
        shellType: shell,
        claudeEffort: null,
        agentId: shell,
        workingDirectory,
        runtimeMetadata: { label, kind: "terminal" },
    };
}

/** spawn_pty's arguments for a new agent session or plain shell. */
export function newSessionSpawnArgs(request: NewSessionRequest): { ok: true; args: SpawnPtyArgs } | { ok: false; error: string } {
    const { sessionId, projectPath, name, agentId, permissions } = request;
    if (isPlainShell(agentId)) return { ok: true, args: plainShellSpawnArgs(sessionId, projectPath, agentId, name, null) };
    const prompt = normalizeInitialPrompt(agentId, request.initialPrompt ?? "");
    const hasInitialPrompt = prompt.length > 0;
    // A new Pi session names its conversation after the session itself.
    const resume: AgentResume = agentId === "pi" ? { kind: "exact", conversationId: sessionId } : null;
    const built = agentCommandLine({ agentId, sessionId, permissions, resume, hasInitialPrompt });
    if (!built.ok) return built;
    const line = built.line === null ? null : hasInitialPrompt ? withInitialPrompt(built.line) : built.line;
    const claude = agentId === "claude";
    return {
        ok: true,
        args: {
            sessionId,
            path: projectPath,
            resume: false,
            skipPermissions: claude ? permissions.claude.skipPermissions : null,
            startupCommand: line,
            initialPrompt: hasInitialPrompt ? prompt : null,
            shellType: "powershell",
            claudeEffort: claude && permissions.claude.effort !== "inherit" ? permissions.claude.effort : null,
            agentId,
            workingDirectory: null,
            runtimeMetadata: { label: name, kind: "agent" },
        },
    };
}

/** How a relaunch picks up the agent's earlier work: the resume plan, or the agent's most recent
 * conversation in the folder ("--continue") when it has prompt history but no known id. */
export type RelaunchPlan = ResumePlan | { kind: "continue" };

/** What a relaunch reads from the session record. */
export interface RelaunchSession {
    id: string;
    path: string;
    name: string;
    agentId: string | null;
    launchConfigSnapshot?: { permissions?: Partial<{ [K in keyof AgentPermissionDefaults]: Partial<AgentPermissionDefaults[K]> }> } | null;
    claudeSkipPermissions?: boolean;
    runtimeEffort?: string | null;
    antigravityDangerouslySkipPermissions?: boolean;
    antigravitySandbox?: boolean;
    antigravityMode?: string;
    qoderPermissionMode?: string;
    lastWorkingDirectory?: string | null;
}

/** The options a session was launched with: its launch snapshot, else its remembered per-agent
 * options, over the current defaults. */
export function sessionPermissions(session: RelaunchSession, defaults: AgentPermissionDefaults): AgentPermissionDefaults {
    const saved = session.launchConfigSnapshot?.permissions;
    if (saved) {
        return {
            claude: { ...defaults.claude, ...saved.claude },
            codex: { ...defaults.codex, ...saved.codex },
            antigravity: { ...defaults.antigravity, ...saved.antigravity },
            qoder: { ...defaults.qoder, ...saved.qoder },
        };
    }
    const effort = session.runtimeEffort ?? undefined;
    return {
        claude: {
            skipPermissions: session.claudeSkipPermissions ?? defaults.claude.skipPermissions,
            effort: session.agentId === "claude" && effort !== undefined ? effort : defaults.claude.effort,
        },
        codex: { ...defaults.codex, effort: session.agentId === "codex" && effort !== undefined ? effort : defaults.codex.effort },
        antigravity: {
            dangerouslySkipPermissions: session.antigravityDangerouslySkipPermissions ?? defaults.antigravity.dangerouslySkipPermissions,
            sandbox: session.antigravitySandbox ?? defaults.antigravity.sandbox,
            mode: session.antigravityMode ?? defaults.antigravity.mode,
        },
        qoder: { permissionMode: session.qoderPermissionMode ?? defaults.qoder.permissionMode },
    };
}

/** spawn_pty's arguments for relaunching an existing session with a plan that is not unavailable. */
export function relaunchSpawnArgs(
    session: RelaunchSession,
    plan: RelaunchPlan,
    defaults: AgentPermissionDefaults,
): { ok: true; args: SpawnPtyArgs } | { ok: false; error: string } {
    if (plan.kind === "unavailable") return { ok: false, error: plan.reason };
    const { id: sessionId, path, name, agentId } = session;
    if (isPlainShell(agentId)) return { ok: true, args: plainShellSpawnArgs(sessionId, path, agentId, name, session.lastWorkingDirectory ?? null) };
    if (agentId === null || !(RESUMABLE_AGENTS as readonly string[]).includes(agentId)) return { ok: false, error: "unsupported-session" };
    const agent = agentId as AgentId;
    const permissions = sessionPermissions(session, defaults);
    const resume: AgentResume =
        plan.kind === "continue"
            ? { kind: "continue" }
            : plan.conversationId !== null
              ? { kind: "exact", conversationId: plan.conversationId }
              : null;
    const built = agentCommandLine({ agentId: agent, sessionId, permissions, resume, hasInitialPrompt: false });
    if (!built.ok) return built;
    const claude = agent === "claude";
    // Claude takes the snapshot's options, else the session's own; never the current defaults.
    const savedClaude = session.launchConfigSnapshot?.permissions?.claude;
    const effort = claude ? (savedClaude?.effort ?? session.runtimeEffort ?? "inherit") : "inherit";
    const skip = savedClaude?.skipPermissions ?? session.claudeSkipPermissions ?? false;
    return {
        ok: true,
        args: {
            sessionId,
            path,
            resume: plan.kind !== "start-empty",
            skipPermissions: claude ? skip : null,
            startupCommand: built.line,
            initialPrompt: null,
            shellType: "powershell",
            claudeEffort: claude && effort !== "inherit" ? effort : null,
            agentId: agent,
            workingDirectory: null,
            runtimeMetadata: { label: name, kind: "agent" },
        },
    };
}
