// Normalisation of a received settings record: every field is brought into the range the
// interface works with, whatever the application, an older version or browser storage held.
import {
    ANTIGRAVITY_MODES,
    CLAUDE_EFFORTS,
    CODEX_APPROVAL_MODES,
    CODEX_EFFORTS,
    CODEX_SANDBOX_MODES,
    QODER_PERMISSION_MODES,
    type StoredAgentPermissions,
} from "../../agents/agentPermissions";
import { isAgentId, type AgentId } from "../../agents/agentProfiles";
import { booleanOr, isRecord, oneOf, type JsonRecord } from "../../core/values";
import { normalizeShortcutOverrides } from "../../shortcuts/shortcutKeys";
import { PLAIN_SHELLS } from "../../terminal/shells";
import { defaultCommitProfileId, sanitizeCommitProfiles } from "./commitProfiles";
import { DARK_THEME_IDS, THEME_CATEGORIES, THEME_IDS } from "../../theme/themeIds";
import {
    LANGUAGE_SETTINGS,
    REMOTE_NOTIFICATION_CHANNELS,
    SETTINGS_FIELDS,
    SOUND_NAMES,
    type InterfaceSettings,
    type LanguageSetting,
    type NotificationSoundMap,
    type RemoteNotificationChannel,
    type RemoteNotificationEvents,
    type RemoteNotifications,
    type SettingsField,
    type TerminalQuickCommand,
} from "./settingsTypes";
import { BUILTIN_COMMIT_PROFILES } from "./commitProfiles";

export const DEFAULT_NO_PROXY_HOSTS = ["localhost", "127.0.0.1", "::1"] as const;
export const DEFAULT_ASR_MODEL = "mimo-v2.5-asr";
export const DEFAULT_VOICE_SHORTCUT = "Ctrl+Shift+V";

// Keys of the speech service's token plan start with this (after trimming and lower-casing).
// The application derives the same mode from the same prefix when it loads the settings.
export const TOKEN_PLAN_KEY_PREFIXES = ["tp-"] as const;

export const VOICE_POLISH_MODELS = {
    deepseek: ["deepseek-flash", "deepseek-v4-pro"],
    dashscope: ["qwen-plus"],
    mimo: ["mimo-v2.6-flash", "mimo-v2.6-pro"],
} as const;

const TERMINAL_SCROLLBACK_VALUES = [5000, 10000, 20000, 50000] as const;
const DOCK_WIDTH_KINDS = new Set(["task-monitor", "file", "review", "terminal", "task"]);

export function defaultRemoteChannel(): RemoteNotificationChannel {
    return { enabled: false, thresholdMs: 300000, events: { completed: true, error: true, waiting: true, permission: true } };
}

export function defaultSettings(): InterfaceSettings {
    return {
        lightTheme: "light-glass",
        darkTheme: "dark-starry",
        themeCategory: "dark",
        language: "zh_CN",
        networkProxyMode: "system",
        networkCustomProxyUrl: "",
        networkNoProxy: DEFAULT_NO_PROXY_HOSTS.join(","),
        startupRestoreLastProject: true,
        projectOpenBehavior: "ask",
        explorerContextMenuEnabled: true,
        lastProjectPath: null,
        editorFontSize: 14,
        terminalFontSize: 14,
        terminalCursorBlink: false,
        terminalLineHeight: 1,
        terminalScrollback: 5000,
        terminalRenderer: "auto",
        defaultTerminalShell: "powershell",
        terminalQuickCommands: [],
        defaultAgentId: null,
        gitAutoFetch: true,
        gitAutoFetchIntervalMinutes: 5,
        gitCommitMessageProfiles: BUILTIN_COMMIT_PROFILES.map((profile) => ({ ...profile })),
        defaultGitCommitMessageProfileId: "balanced",
        agentPermissionDefaults: {},
        notificationEnabled: true,
        notificationSoundEnabled: true,
        notificationSoundMap: { taskComplete: "resolve", error: "fault", waiting: "query" },
        notificationThresholdMs: 10000,
        terminalCompletionNotificationsEnabled: true,
        terminalCompletionNotificationThresholdMs: 30000,
        remoteNotifications: Object.fromEntries(
            REMOTE_NOTIFICATION_CHANNELS.map((channel) => [channel, defaultRemoteChannel()]),
        ) as RemoteNotifications,
        asrApiKey: "",
        asrAuthMode: "token-plan",
        asrModel: DEFAULT_ASR_MODEL,
        asrRegion: "beijing",
        asrLanguage: "auto",
        voicePolishEnabled: true,
        voicePolishProvider: "deepseek",
        voicePolishModel: "deepseek-flash",
        voicePolishApiKey: "",
        voicePolishAuthMode: "api",
        voicePolishRegion: "beijing",
        voicePolishStyle: "paragraphs",
        voicePolishInstructions: "",
        voiceShortcut: DEFAULT_VOICE_SHORTCUT,
        voiceInputTarget: "system",
        voiceTriggerVisible: true,
        keyboardShortcuts: {},
        auxiliaryDockWidths: {},
    };
}

type Raw = JsonRecord;

function text(value: unknown): string {
    return typeof value === "string" ? value : "";
}

/** A whole number within [min, max]; values outside are clamped. A missing, non-numeric or zero
 * value (when zero is below the range) takes the default. */
function wholeNumber(value: unknown, fallback: number, min: number, max = Number.MAX_SAFE_INTEGER): number {
    if (typeof value !== "number" || !Number.isFinite(value)) return fallback;
    const whole = Math.round(value);
    if (whole === 0 && min > 0) return fallback;
    return Math.min(max, Math.max(min, whole));
}

export function normalizeLanguageSetting(value: unknown): LanguageSetting {
    if (value === "ja-JP") return "ja";
    return oneOf(value, LANGUAGE_SETTINGS, "zh_CN");
}

export function normalizeNoProxy(value: unknown): string {
    if (typeof value !== "string") return DEFAULT_NO_PROXY_HOSTS.join(",");
    const entries = value
        .split(",")
        .map((entry) => entry.trim())
        .filter((entry) => entry !== "");
    for (const host of DEFAULT_NO_PROXY_HOSTS) if (!entries.includes(host)) entries.push(host);
    return entries.join(",");
}

export function deriveAsrAuthMode(apiKey: string): InterfaceSettings["asrAuthMode"] {
    const key = apiKey.trim().toLowerCase();
    if (TOKEN_PLAN_KEY_PREFIXES.some((prefix) => key.startsWith(prefix))) return "token-plan";
    return key === "" ? "token-plan" : "api";
}

export function normalizeAsrModel(value: unknown): string {
    const model = text(value).trim();
    if (model === "") return DEFAULT_ASR_MODEL;
    const lower = model.toLowerCase();
    if (lower === "mimo-v2.5-pro" || lower === "mimo-v2.5-asr") return DEFAULT_ASR_MODEL;
    return model;
}

export function normalizePolishModel(provider: InterfaceSettings["voicePolishProvider"], value: unknown): string {
    const models: readonly string[] = VOICE_POLISH_MODELS[provider];
    if (provider === "mimo" && value === "mimo-v2.5-pro") return "mimo-v2.6-pro";
    return typeof value === "string" && models.includes(value) ? value : models[0];
}

export function normalizePolishStyle(value: unknown): InterfaceSettings["voicePolishStyle"] {
    if (value === "faithful") return "continuous";
    return oneOf(value, ["continuous", "paragraphs", "structured"] as const, "paragraphs");
}

export function normalizeDefaultAgentId(value: unknown): AgentId | null {
    if (value === "gemini") return "antigravity";
    return isAgentId(value) ? value : null;
}

function normalizeSoundMap(value: unknown): NotificationSoundMap {
    if (!isRecord(value)) return defaultSettings().notificationSoundMap;
    const sound = (member: unknown) => oneOf(member, SOUND_NAMES, "default");
    return { taskComplete: sound(value.taskComplete), error: sound(value.error), waiting: sound(value.waiting) };
}

function normalizeEvents(value: unknown, base: RemoteNotificationEvents): RemoteNotificationEvents {
    const events = isRecord(value) ? value : {};
    return {
        completed: booleanOr(events.completed, base.completed),
        error: booleanOr(events.error, base.error),
        waiting: booleanOr(events.waiting, base.waiting),
        permission: booleanOr(events.permission, base.permission),
    };
}

function normalizeChannel(value: unknown): RemoteNotificationChannel {
    const fallback = defaultRemoteChannel();
    if (!isRecord(value)) return fallback;
    return {
        enabled: booleanOr(value.enabled, fallback.enabled),
        thresholdMs: wholeNumber(value.thresholdMs, fallback.thresholdMs, 0),
        events: normalizeEvents(value.events, fallback.events),
    };
}

/** One entry per channel. When the record has no "feishu" entry, the application's former Feishu
 * fields fill it. */
export function normalizeRemoteNotifications(value: unknown, record: Raw): RemoteNotifications {
    const channels = isRecord(value) ? value : {};
    const result = {} as RemoteNotifications;
    for (const channel of REMOTE_NOTIFICATION_CHANNELS) result[channel] = normalizeChannel(channels[channel]);
    if (!isRecord(channels.feishu)) {
        const fallback = defaultRemoteChannel();
        result.feishu = {
            enabled: booleanOr(record.feishuNotificationEnabled, fallback.enabled),
            thresholdMs: wholeNumber(record.feishuNotificationThresholdMs, fallback.thresholdMs, 0),
            events: normalizeEvents(record.feishuNotificationEvents, fallback.events),
        };
    }
    return result;
}

const MAX_QUICK_COMMANDS = 40;

export function sanitizeQuickCommands(value: unknown): TerminalQuickCommand[] {
    if (!Array.isArray(value)) return [];
    const result: TerminalQuickCommand[] = [];
    const ids = new Set<string>();
    value.forEach((entry, index) => {
        if (result.length >= MAX_QUICK_COMMANDS || !isRecord(entry)) return;
        const label = text(entry.label).trim().slice(0, 80);
        const command = text(entry.command).trimEnd().slice(0, 4000);
        if (label === "" && command === "") return;
        const scope = entry.scope;
        if (!isRecord(scope) || scope.type !== "repository") return;
        const repositoryId = text(scope.repositoryId).trim().slice(0, 200);
        if (repositoryId === "") return;
        const baseId = text(entry.id).trim().slice(0, 80) || `quick-command-${index}`;
        let id = baseId;
        for (let n = 2; ids.has(id); n++) id = `${baseId}-${n}`;
        ids.add(id);
        const action = entry.action === "agent-prompt" ? "agent-prompt" : "terminal-command";
        const quick: TerminalQuickCommand = {
            id,
            label,
            command,
            scope: { type: "repository", repositoryId },
            action,
            appendEnter: entry.appendEnter !== false,
        };
        if (action === "agent-prompt" && isAgentId(entry.agentId)) quick.agentId = entry.agentId;
        result.push(quick);
    });
    return result;
}

export function normalizeAgentPermissionDefaults(value: unknown): StoredAgentPermissions {
    if (!isRecord(value)) return {};
    const result: StoredAgentPermissions = {};
    if (isRecord(value.claude)) {
        result.claude = {
            skipPermissions: booleanOr(value.claude.skipPermissions, false),
            effort: oneOf(value.claude.effort, CLAUDE_EFFORTS, "inherit"),
        };
    }
    if (isRecord(value.codex)) {
        result.codex = {
            yolo: booleanOr(value.codex.yolo, false),
            approvalMode: oneOf(value.codex.approvalMode, CODEX_APPROVAL_MODES, "on-request"),
            sandboxMode: oneOf(value.codex.sandboxMode, CODEX_SANDBOX_MODES, "workspace-write"),
            effort: oneOf(value.codex.effort, CODEX_EFFORTS, "inherit"),
        };
    }
    if (isRecord(value.antigravity)) {
        result.antigravity = {
            dangerouslySkipPermissions: booleanOr(value.antigravity.dangerouslySkipPermissions, false),
            sandbox: booleanOr(value.antigravity.sandbox, false),
            mode: oneOf(value.antigravity.mode, ANTIGRAVITY_MODES, "inherit"),
        };
    }
    if (isRecord(value.qoder)) {
        result.qoder = {
            permissionMode: oneOf(value.qoder.permissionMode, QODER_PERMISSION_MODES, "inherit"),
        };
    }
    return result;
}

function normalizeDockWidths(value: unknown): Record<string, number> {
    if (!isRecord(value)) return {};
    const result: Record<string, number> = {};
    for (const [kind, width] of Object.entries(value)) {
        if (DOCK_WIDTH_KINDS.has(kind) && typeof width === "number" && Number.isFinite(width)) result[kind] = width;
    }
    return result;
}

function optionalPath(value: unknown): string | null {
    if (typeof value !== "string") return null;
    const path = value.trim();
    return path === "" ? null : path;
}

/** Normalises a whole record. Fields it does not hold take their defaults. */
export function normalizeSettings(input: unknown): InterfaceSettings {
    const raw: Raw = isRecord(input) ? input : {};
    const defaults = defaultSettings();
    const asrApiKey = text(raw.asrApiKey);
    const voicePolishProvider = oneOf(raw.voicePolishProvider, ["dashscope", "mimo", "deepseek"] as const, "deepseek");
    const gitCommitMessageProfiles = sanitizeCommitProfiles(raw.gitCommitMessageProfiles);
    return {
        lightTheme: oneOf(raw.lightTheme, THEME_IDS, defaults.lightTheme),
        darkTheme: oneOf(raw.darkTheme, DARK_THEME_IDS, defaults.darkTheme),
        themeCategory: oneOf(raw.themeCategory, THEME_CATEGORIES, defaults.themeCategory),
        language: normalizeLanguageSetting(raw.language),
        networkProxyMode: oneOf(raw.networkProxyMode, ["disabled", "custom", "system"] as const, "system"),
        networkCustomProxyUrl: text(raw.networkCustomProxyUrl).trim(),
        networkNoProxy: normalizeNoProxy(raw.networkNoProxy),
        startupRestoreLastProject: booleanOr(raw.startupRestoreLastProject, true),
        projectOpenBehavior: oneOf(raw.projectOpenBehavior, ["current_window", "new_window", "ask"] as const, "ask"),
        explorerContextMenuEnabled: booleanOr(raw.explorerContextMenuEnabled, true),
        lastProjectPath: optionalPath(raw.lastProjectPath),
        editorFontSize: wholeNumber(raw.editorFontSize, 14, 10),
        terminalFontSize: wholeNumber(raw.terminalFontSize, 14, 10),
        terminalCursorBlink: booleanOr(raw.terminalCursorBlink, false),
        terminalLineHeight: 1,
        terminalScrollback: oneOf(raw.terminalScrollback, TERMINAL_SCROLLBACK_VALUES, 5000),
        terminalRenderer: oneOf(raw.terminalRenderer, ["auto", "webgl", "standard"] as const, "auto"),
        defaultTerminalShell: oneOf(raw.defaultTerminalShell, PLAIN_SHELLS, "powershell"),
        terminalQuickCommands: sanitizeQuickCommands(raw.terminalQuickCommands),
        defaultAgentId: normalizeDefaultAgentId(raw.defaultAgentId),
        gitAutoFetch: booleanOr(raw.gitAutoFetch, true),
        gitAutoFetchIntervalMinutes: wholeNumber(raw.gitAutoFetchIntervalMinutes, 5, 1, 60),
        gitCommitMessageProfiles,
        defaultGitCommitMessageProfileId: defaultCommitProfileId(raw.defaultGitCommitMessageProfileId, gitCommitMessageProfiles),
        agentPermissionDefaults: normalizeAgentPermissionDefaults(raw.agentPermissionDefaults),
        notificationEnabled: booleanOr(raw.notificationEnabled, true),
        notificationSoundEnabled: booleanOr(raw.notificationSoundEnabled, true),
        notificationSoundMap: normalizeSoundMap(raw.notificationSoundMap),
        notificationThresholdMs: wholeNumber(raw.notificationThresholdMs, 10000, 0),
        terminalCompletionNotificationsEnabled: booleanOr(raw.terminalCompletionNotificationsEnabled, true),
        terminalCompletionNotificationThresholdMs: wholeNumber(
            raw.terminalCompletionNotificationThresholdMs,
            30000,
            10000,
            600000,
        ),
        remoteNotifications: normalizeRemoteNotifications(raw.remoteNotifications, raw),
        asrApiKey,
        asrAuthMode:
            raw.asrAuthMode === "api" || raw.asrAuthMode === "token-plan" ? raw.asrAuthMode : deriveAsrAuthMode(asrApiKey),
        asrModel: normalizeAsrModel(raw.asrModel),
        asrRegion: oneOf(raw.asrRegion, ["singapore", "us", "beijing"] as const, "beijing"),
        asrLanguage: oneOf(raw.asrLanguage, ["auto", "zh", "en", "ja"] as const, "auto"),
        voicePolishEnabled: booleanOr(raw.voicePolishEnabled, true),
        voicePolishProvider,
        voicePolishModel: normalizePolishModel(voicePolishProvider, raw.voicePolishModel),
        voicePolishApiKey: text(raw.voicePolishApiKey),
        voicePolishAuthMode: raw.voicePolishAuthMode === "token-plan" ? "token-plan" : "api",
        voicePolishRegion: oneOf(raw.voicePolishRegion, ["singapore", "us", "beijing"] as const, "beijing"),
        voicePolishStyle: normalizePolishStyle(raw.voicePolishStyle),
        voicePolishInstructions: text(raw.voicePolishInstructions),
        // An empty text means no voice shortcut.
        voiceShortcut: typeof raw.voiceShortcut !== "string" ? DEFAULT_VOICE_SHORTCUT : raw.voiceShortcut.trim() === "" ? "" : raw.voiceShortcut,
        voiceInputTarget: "system",
        voiceTriggerVisible: booleanOr(raw.voiceTriggerVisible, true),
        keyboardShortcuts: normalizeShortcutOverrides(raw.keyboardShortcuts),
        auxiliaryDockWidths: normalizeDockWidths(raw.auxiliaryDockWidths),
    };
}

/** Normalises the fields a partial record holds (an update event names only what changed). Fields
 * that depend on others read those from `context` when the record lacks them. */
export function normalizeSettingsFields(
    input: Raw,
    context: InterfaceSettings,
): Partial<InterfaceSettings> {
    const full = normalizeSettings({ ...context, ...input });
    const result: Partial<Record<SettingsField, unknown>> = {};
    for (const field of SETTINGS_FIELDS) {
        if (Object.prototype.hasOwnProperty.call(input, field)) result[field] = full[field];
    }
    return result as Partial<InterfaceSettings>;
}
