// The agents the application can run: one profile each, in the order the interface lists them.
// A profile names the agent and its program, says how its command line is built, and holds every
// way in which the interface treats the agent differently from the others; code asks the profile
// instead of comparing agent ids. The back end keeps the same table: its tests compare each entry's
// id, display name and program with theirs.
import {
    ANTIGRAVITY_MODES,
    CODEX_APPROVAL_MODES,
    CODEX_EFFORTS,
    CODEX_SANDBOX_MODES,
    QODER_PERMISSION_MODES,
    type AgentPermissionDefaults,
    type RememberedLaunchOptions,
} from "./agentPermissions";
import { oneOf } from "../core/values";

export interface AgentQuirks {
    /** A stopped session can be launched again on its conversation. */
    resumable: boolean;
    /** The application builds the agent's command line itself; the interface sends its launch
     * options (skip permissions, effort) as spawn arguments instead. */
    lineBuiltByApplication: boolean;
    /** The conversation is the session's own id, once the session had a prompt. */
    conversationIsSessionId: boolean;
    /** A new conversation is named after the session, so its id is known before the agent runs. */
    conversationNamedAfterSession: boolean;
    /** Resuming always needs the conversation id, with or without prompt history. */
    resumeNeedsConversationId: boolean;
    /** A restart of a session with prompt history needs the conversation id. */
    restartNeedsConversationId: boolean;
    /** With prompt history and no known id, a relaunch continues the folder's latest conversation. */
    continuesLatestConversation: boolean;
    /** Every relaunch follows the resume plan strictly, and a conversation belongs to one session
     * of a project; the texts name the failures as this agent's. Null for the other agents. */
    strictResume: { failedTitleKey: string; bindingConflictKey: string } | null;
    /** An initial prompt has its backslashes doubled and its line breaks written as "\n". */
    escapesPromptLineBreaks: boolean;
    /** A session started with a prompt is running at once. */
    runsWithInitialPrompt: boolean;
    /** The agent draws its own cursor: no blinking, and its cursor-shape requests are honoured. */
    stableCursor: boolean;
    /** On the alternate screen without mouse reports, the wheel is sent as wheel-button reports
     * (the agent scrolls by itself but asks for no mouse reports). */
    wheelAsButtonReports: boolean;
    /** Ctrl+C interrupts a running turn (Esc always does). */
    ctrlCInterrupts: boolean;
    /** How many presses of Esc within the interrupt window interrupt a turn. */
    interruptEscPresses: 1 | 2;
    /** The lines the agent prints when a turn was interrupted. */
    interruptLines: readonly RegExp[];
    /** The "app" of the agent's program status reports (OSC 7501); null when it sends none. */
    programStatusApp: string | null;
}

export interface AgentLaunch {
    /** The option words the launch options give, after the program. */
    optionWords(permissions: AgentPermissionDefaults): string[];
    /** The words before a conversation id to resume. */
    resumeWords: readonly string[];
    /** The word that continues the latest conversation; null when the agent has none. */
    continueWord: string | null;
    /** The word before an initial prompt; null when the prompt follows without one. */
    promptWord: string | null;
    /** The launch options the session record keeps. */
    remember(permissions: AgentPermissionDefaults): RememberedLaunchOptions;
    /** The options group whose effort the record keeps as `runtimeEffort`. */
    effortGroup: "claude" | "codex" | null;
}

interface AgentProfileEntry {
    id: string;
    /** The agent's name where the interface names the product. */
    displayName: string;
    /** The program the command line starts. */
    program: string;
    /** The agent's label in the session list. */
    sessionLabel: string;
    quirks: AgentQuirks;
    launch: AgentLaunch;
}

const NO_QUIRKS: AgentQuirks = {
    resumable: true,
    lineBuiltByApplication: false,
    conversationIsSessionId: false,
    conversationNamedAfterSession: false,
    resumeNeedsConversationId: false,
    restartNeedsConversationId: false,
    continuesLatestConversation: false,
    strictResume: null,
    escapesPromptLineBreaks: false,
    runsWithInitialPrompt: false,
    stableCursor: false,
    wheelAsButtonReports: false,
    ctrlCInterrupts: true,
    interruptEscPresses: 1,
    interruptLines: [],
    programStatusApp: null,
};

const noOptions = (): string[] => [];
const nothingRemembered = (): RememberedLaunchOptions => ({});
const effortOrNull = (effort: string): string | null => (effort === "inherit" ? null : effort);

export const AGENT_PROFILES = [
    {
        id: "claude", displayName: "Claude Code", program: "claude",
        sessionLabel: "Claude Code",
        quirks: {
            ...NO_QUIRKS,
            lineBuiltByApplication: true,
            conversationIsSessionId: true,
            interruptLines: [/\bInterrupted\b.*·.*What should Claude do instead/u],
            programStatusApp: "claude-code",
        },
        launch: {
            optionWords: noOptions,
            resumeWords: [],
            continueWord: null,
            promptWord: null,
            remember: (permissions) => ({
                claudeSkipPermissions: permissions.claude.skipPermissions,
                runtimeEffort: effortOrNull(permissions.claude.effort),
            }),
            effortGroup: "claude",
        },
    },
    {
        id: "codex", displayName: "Codex", program: "codex",
        sessionLabel: "Codex",
        quirks: {
            ...NO_QUIRKS,
            strictResume: { failedTitleKey: "sidebar.codexSessionRestoreFailedTitle", bindingConflictKey: "sidebar.codexSessionBindingConflict" },
            escapesPromptLineBreaks: true,
            stableCursor: true,
            ctrlCInterrupts: false,
            interruptLines: [
                /^[^\p{L}\p{N}]*(?:Conversation|Turn)\b.*\binterrupted\b/u,
                /\bInterrupted\s*[.\-–—]\s*Tell the model what to do differently/u,
            ],
            programStatusApp: "codex",
        },
        launch: {
            optionWords: ({ codex }) => {
                const words: string[] = [];
                if (codex.yolo) words.push("--dangerously-bypass-approvals-and-sandbox");
                else {
                    const approval = oneOf(codex.approvalMode, CODEX_APPROVAL_MODES, "on-request");
                    const sandbox = oneOf(codex.sandboxMode, CODEX_SANDBOX_MODES, "workspace-write");
                    if (approval !== "on-request") words.push("--ask-for-approval", approval);
                    if (sandbox !== "workspace-write") words.push("--sandbox", sandbox);
                }
                const effort = oneOf(codex.effort, CODEX_EFFORTS, "inherit");
                if (effort !== "inherit") words.push("-c", `model_reasoning_effort=${effort}`);
                return words;
            },
            resumeWords: ["resume"],
            continueWord: null,
            promptWord: null,
            remember: (permissions) => ({ runtimeEffort: effortOrNull(permissions.codex.effort) }),
            effortGroup: "codex",
        },
    },
    {
        id: "antigravity", displayName: "Antigravity CLI", program: "agy",
        sessionLabel: "Antigravity",
        quirks: { ...NO_QUIRKS, restartNeedsConversationId: true, continuesLatestConversation: true },
        launch: {
            optionWords: ({ antigravity }) => {
                const words: string[] = [];
                if (antigravity.dangerouslySkipPermissions) words.push("--dangerously-skip-permissions");
                if (antigravity.sandbox) words.push("--sandbox");
                const mode = oneOf(antigravity.mode, ANTIGRAVITY_MODES, "inherit");
                if (mode !== "inherit") words.push("--mode", mode);
                return words;
            },
            resumeWords: ["--conversation"],
            continueWord: "--continue",
            promptWord: "-i",
            remember: ({ antigravity }) => ({
                antigravityDangerouslySkipPermissions: antigravity.dangerouslySkipPermissions,
                antigravitySandbox: antigravity.sandbox,
                antigravityMode: antigravity.mode,
            }),
            effortGroup: null,
        },
    },
    {
        id: "opencode", displayName: "OpenCode", program: "opencode",
        sessionLabel: "OpenCode",
        quirks: { ...NO_QUIRKS, resumeNeedsConversationId: true, restartNeedsConversationId: true, runsWithInitialPrompt: true, interruptEscPresses: 2 },
        launch: {
            optionWords: noOptions,
            resumeWords: ["--session"],
            continueWord: null,
            promptWord: null,
            remember: nothingRemembered,
            effortGroup: null,
        },
    },
    {
        id: "qoder", displayName: "Qoder CLI", program: "qoderclicn",
        sessionLabel: "Qoder",
        quirks: { ...NO_QUIRKS, restartNeedsConversationId: true, continuesLatestConversation: true },
        launch: {
            optionWords: ({ qoder }) => {
                const mode = oneOf(qoder.permissionMode, QODER_PERMISSION_MODES, "inherit");
                return mode === "inherit" ? [] : ["--permission-mode", mode];
            },
            resumeWords: ["--resume"],
            continueWord: "--continue",
            promptWord: "--prompt-interactive",
            remember: ({ qoder }) => ({ qoderPermissionMode: qoder.permissionMode }),
            effortGroup: null,
        },
    },
    {
        id: "pi", displayName: "Pi", program: "pi",
        sessionLabel: "Pi",
        quirks: { ...NO_QUIRKS, conversationNamedAfterSession: true, wheelAsButtonReports: true },
        launch: {
            optionWords: noOptions,
            resumeWords: ["--session-id"],
            continueWord: "--continue",
            promptWord: "--",
            remember: nothingRemembered,
            effortGroup: null,
        },
    },
] as const satisfies readonly AgentProfileEntry[];

export type AgentId = (typeof AGENT_PROFILES)[number]["id"];

export interface AgentProfile extends AgentProfileEntry {
    id: AgentId;
}

export const AGENT_IDS: readonly AgentId[] = AGENT_PROFILES.map((profile) => profile.id);

const BY_ID = new Map<unknown, AgentProfile>(AGENT_PROFILES.map((profile) => [profile.id, profile]));

export function isAgentId(value: unknown): value is AgentId {
    return BY_ID.has(value);
}

/** The profile of an agent id; undefined for a shell id, null or anything else. */
export function agentProfileOf(agentId: unknown): AgentProfile | undefined {
    return BY_ID.get(agentId);
}

export function agentProfile(agentId: AgentId): AgentProfile {
    return BY_ID.get(agentId)!;
}

/** The agents whose sessions can be relaunched on their conversation. */
export const RESUMABLE_AGENT_IDS: readonly AgentId[] = AGENT_PROFILES.filter((profile) => profile.quirks.resumable).map((profile) => profile.id);
