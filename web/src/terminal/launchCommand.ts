// Launch lines of terminal sessions: the words typed into the new shell for an agent, the plan for
// relaunching an existing session, and the arguments of spawn_pty. The application runs the line
// in the user's login shell ("powershell") or /bin/sh ("cmd"), so every word is written for a POSIX
// shell; words that carry outside data (conversation ids) are checked against their rule first and
// quoted, never spliced in raw.
import { agentProfile, agentProfileOf, type AgentId } from "../agents/agentProfiles";
import { withPermissions, type AgentPermissionDefaults, type AgentPermissionPatch, type RememberedLaunchOptions } from "../agents/agentPermissions";
import type { SpawnPtyArgs } from "./commands";
import { isPlainShell, type ShellId } from "./shells";

export const CONVERSATION_ID_PATTERN = /^[a-zA-Z0-9][a-zA-Z0-9._:-]{0,255}$/;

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

/** The agent's command line: its program, the words of its launch options, of the resume and of
 * the initial prompt; null for an agent whose line the application builds. */
export function agentCommandLine(request: AgentLineRequest): LineResult {
    const { agentId, permissions, resume, hasInitialPrompt } = request;
    const profile = agentProfile(agentId);
    if (profile.quirks.lineBuiltByApplication) return { ok: true, line: null };
    if (resume?.kind === "exact" && !isValidConversationId(resume.conversationId)) return { ok: false, error: "missing-conversation-id" };
    const { launch } = profile;
    const words = [profile.program, ...launch.optionWords(permissions)];
    if (resume?.kind === "exact") words.push(...launch.resumeWords, resume.conversationId);
    else if (resume?.kind === "continue" && launch.continueWord !== null) words.push(launch.continueWord);
    if (hasInitialPrompt && launch.promptWord !== null) words.push(launch.promptWord);
    return { ok: true, line: words.map(quoteShellWord).join(" ") };
}

/** The line that takes the initial prompt from the environment (the application puts it into
 * MIVORA_INITIAL_PROMPT) and removes the variable before the agent starts, so that the prompt is
 * one argument and never appears on the typed line. */
export function withInitialPrompt(line: string): string {
    return `__mivora_prompt=$MIVORA_INITIAL_PROMPT; unset MIVORA_INITIAL_PROMPT; ${line} "$__mivora_prompt"`;
}

/** The prompt as sent: trimmed; for an agent that escapes line breaks "\" doubled and line breaks
 * written as "\n". */
export function normalizeInitialPrompt(agentId: string, prompt: string): string {
    const trimmed = prompt.trim();
    if (agentProfileOf(agentId)?.quirks.escapesPromptLineBreaks !== true || !/[\r\n]/.test(trimmed)) return trimmed;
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
    const quirks = agentProfileOf(session.agentId)?.quirks;
    if (quirks === undefined || !quirks.resumable) return { kind: "unavailable", reason: "unsupported-session" };
    const id = session.conversationId ?? null;
    if (id !== null && id !== "" && !isValidConversationId(id)) return { kind: "unavailable", reason: "missing-conversation-id" };
    const known = id !== null && id !== "" ? id : null;
    if (quirks.conversationIsSessionId) {
        if (!session.hasPromptHistory) return { kind: "start-empty", conversationId: null };
        return isValidConversationId(session.id)
            ? { kind: "resume-exact", conversationId: session.id }
            : { kind: "unavailable", reason: "missing-conversation-id" };
    }
    if (quirks.conversationNamedAfterSession) {
        if (known === null && !session.hasPromptHistory) return { kind: "start-empty", conversationId: session.id };
        const named = known ?? session.id;
        return isValidConversationId(named) ? { kind: "resume-exact", conversationId: named } : { kind: "unavailable", reason: "missing-conversation-id" };
    }
    if (known === null) {
        if (quirks.resumeNeedsConversationId || session.hasPromptHistory) return { kind: "unavailable", reason: "missing-conversation-id" };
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
    const { quirks } = agentProfile(agentId);
    const prompt = normalizeInitialPrompt(agentId, request.initialPrompt ?? "");
    const hasInitialPrompt = prompt.length > 0;
    // A conversation named after the session is named now, before the agent starts.
    const resume: AgentResume = quirks.conversationNamedAfterSession ? { kind: "exact", conversationId: sessionId } : null;
    const built = agentCommandLine({ agentId, sessionId, permissions, resume, hasInitialPrompt });
    if (!built.ok) return built;
    const line = built.line === null ? null : hasInitialPrompt ? withInitialPrompt(built.line) : built.line;
    // The line the application builds takes the Claude group's options as spawn arguments.
    const byApplication = quirks.lineBuiltByApplication;
    return {
        ok: true,
        args: {
            sessionId,
            path: projectPath,
            resume: false,
            skipPermissions: byApplication ? permissions.claude.skipPermissions : null,
            startupCommand: line,
            initialPrompt: hasInitialPrompt ? prompt : null,
            shellType: "powershell",
            claudeEffort: byApplication && permissions.claude.effort !== "inherit" ? permissions.claude.effort : null,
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
export interface RelaunchSession extends RememberedLaunchOptions {
    id: string;
    path: string;
    name: string;
    agentId: string | null;
    launchConfigSnapshot?: { permissions?: AgentPermissionPatch } | null;
    lastWorkingDirectory?: string | null;
}

/** The options a session was launched with: its launch snapshot, else its remembered per-agent
 * options, over the current defaults. */
export function sessionPermissions(session: RelaunchSession, defaults: AgentPermissionDefaults): AgentPermissionDefaults {
    const saved = session.launchConfigSnapshot?.permissions;
    if (saved) return withPermissions(defaults, saved);
    const effort = session.runtimeEffort ?? undefined;
    const effortGroup = agentProfileOf(session.agentId)?.launch.effortGroup ?? null;
    return {
        claude: {
            skipPermissions: session.claudeSkipPermissions ?? defaults.claude.skipPermissions,
            effort: effortGroup === "claude" && effort !== undefined ? effort : defaults.claude.effort,
        },
        codex: { ...defaults.codex, effort: effortGroup === "codex" && effort !== undefined ? effort : defaults.codex.effort },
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
    const profile = agentProfileOf(agentId);
    if (profile === undefined || !profile.quirks.resumable) return { ok: false, error: "unsupported-session" };
    const agent = profile.id;
    const permissions = sessionPermissions(session, defaults);
    const resume: AgentResume =
        plan.kind === "continue"
            ? { kind: "continue" }
            : plan.conversationId !== null
              ? { kind: "exact", conversationId: plan.conversationId }
              : null;
    const built = agentCommandLine({ agentId: agent, sessionId, permissions, resume, hasInitialPrompt: false });
    if (!built.ok) return built;
    // The line the application builds takes the snapshot's options, else the session's own; never
    // the current defaults.
    const byApplication = profile.quirks.lineBuiltByApplication;
    const savedClaude = session.launchConfigSnapshot?.permissions?.claude;
    const effort = byApplication ? (savedClaude?.effort ?? session.runtimeEffort ?? "inherit") : "inherit";
    const skip = savedClaude?.skipPermissions ?? session.claudeSkipPermissions ?? false;
    return {
        ok: true,
        args: {
            sessionId,
            path,
            resume: plan.kind !== "start-empty",
            skipPermissions: byApplication ? skip : null,
            startupCommand: built.line,
            initialPrompt: null,
            shellType: "powershell",
            claudeEffort: byApplication && effort !== "inherit" ? effort : null,
            agentId: agent,
            workingDirectory: null,
            runtimeMetadata: { label: name, kind: "agent" },
        },
    };
}
