// The interface's view of the persistent settings: the object it sends to the application and
// accepts back. Every field here is also a field of the application's settings record, so the
// names double as the `changedFields` of a save.
import type { StoredAgentPermissions } from "../../agents/agentPermissions";
import type { AgentId } from "../../agents/agentProfiles";
import type { ShellId } from "../../terminal/shells";
import type { TerminalRenderer } from "../../terminal/webglPool";
import type { DarkThemeId, ThemeCategory, ThemeId } from "../../theme/themeIds";

export const LANGUAGE_SETTINGS = ["zh_CN", "en", "ja"] as const;
export type LanguageSetting = (typeof LANGUAGE_SETTINGS)[number];

export type NetworkProxyMode = "disabled" | "custom" | "system";
export type ProjectOpenBehavior = "current_window" | "new_window" | "ask";
export type TerminalShell = ShellId;
export type AsrAuthMode = "api" | "token-plan";
export type VoiceRegion = "beijing" | "singapore" | "us";
export type AsrLanguage = "auto" | "zh" | "en" | "ja";
export type VoicePolishProvider = "deepseek" | "dashscope" | "mimo";
export type VoicePolishStyle = "continuous" | "paragraphs" | "structured";

export const SOUND_NAMES = [
    "resolve",
    "query",
    "fault",
    "default",
    "waiting",
    "alert",
    "chime",
    "bell",
    "glass",
    "bloom",
    "pebble",
    "pulse",
    "signal",
    "slate",
    "aurora",
    "hush",
] as const;
export type SoundName = (typeof SOUND_NAMES)[number];

export interface NotificationSoundMap {
    taskComplete: SoundName;
    error: SoundName;
    waiting: SoundName;
}

export const REMOTE_NOTIFICATION_CHANNELS = ["feishu", "dingtalk", "wechat", "qq", "telegram"] as const;
export type RemoteNotificationChannelId = (typeof REMOTE_NOTIFICATION_CHANNELS)[number];

export interface RemoteNotificationEvents {
    completed: boolean;
    error: boolean;
    waiting: boolean;
    permission: boolean;
}

export interface RemoteNotificationChannel {
    enabled: boolean;
    thresholdMs: number;
    events: RemoteNotificationEvents;
}

export type RemoteNotifications = Record<RemoteNotificationChannelId, RemoteNotificationChannel>;

export interface TerminalQuickCommand {
    id: string;
    label: string;
    command: string;
    scope: { type: "repository"; repositoryId: string };
    action: "agent-prompt" | "terminal-command";
    appendEnter: boolean;
    agentId?: AgentId;
}

export interface GitCommitMessageProfile {
    id: string;
    name: string;
    instructions: string;
}

export interface InterfaceSettings {
    lightTheme: ThemeId;
    darkTheme: DarkThemeId;
    themeCategory: ThemeCategory;
    language: LanguageSetting;
    networkProxyMode: NetworkProxyMode;
    networkCustomProxyUrl: string;
    networkNoProxy: string;
    startupRestoreLastProject: boolean;
    projectOpenBehavior: ProjectOpenBehavior;
    explorerContextMenuEnabled: boolean;
    lastProjectPath: string | null;
    editorFontSize: number;
    terminalFontSize: number;
    terminalCursorBlink: boolean;
    terminalLineHeight: 1;
    terminalScrollback: 5000 | 10000 | 20000 | 50000;
    terminalRenderer: TerminalRenderer;
    defaultTerminalShell: TerminalShell;
    terminalQuickCommands: TerminalQuickCommand[];
    defaultAgentId: AgentId | null;
    gitAutoFetch: boolean;
    gitAutoFetchIntervalMinutes: number;
    gitCommitMessageProfiles: GitCommitMessageProfile[];
    defaultGitCommitMessageProfileId: string;
    agentPermissionDefaults: StoredAgentPermissions;
    notificationEnabled: boolean;
    notificationSoundEnabled: boolean;
    notificationSoundMap: NotificationSoundMap;
    notificationThresholdMs: number;
    terminalCompletionNotificationsEnabled: boolean;
    terminalCompletionNotificationThresholdMs: number;
    remoteNotifications: RemoteNotifications;
    asrApiKey: string;
    asrAuthMode: AsrAuthMode;
    asrModel: string;
    asrRegion: VoiceRegion;
    asrLanguage: AsrLanguage;
    voicePolishEnabled: boolean;
    voicePolishProvider: VoicePolishProvider;
    voicePolishModel: string;
    voicePolishApiKey: string;
    voicePolishAuthMode: AsrAuthMode;
    voicePolishRegion: VoiceRegion;
    voicePolishStyle: VoicePolishStyle;
    voicePolishInstructions: string;
    voiceShortcut: string;
    voiceInputTarget: "system";
    voiceTriggerVisible: boolean;
    keyboardShortcuts: Record<string, string>;
    auxiliaryDockWidths: Record<string, number>;
}

export type SettingsField = keyof InterfaceSettings;

// Every field, in one list, so that code which walks the record cannot miss one.
export const SETTINGS_FIELDS = [
    "lightTheme",
    "darkTheme",
    "themeCategory",
    "language",
    "networkProxyMode",
    "networkCustomProxyUrl",
    "networkNoProxy",
    "startupRestoreLastProject",
    "projectOpenBehavior",
    "explorerContextMenuEnabled",
    "lastProjectPath",
    "editorFontSize",
    "terminalFontSize",
    "terminalCursorBlink",
    "terminalLineHeight",
    "terminalScrollback",
    "terminalRenderer",
    "defaultTerminalShell",
    "terminalQuickCommands",
    "defaultAgentId",
    "gitAutoFetch",
    "gitAutoFetchIntervalMinutes",
    "gitCommitMessageProfiles",
    "defaultGitCommitMessageProfileId",
    "agentPermissionDefaults",
    "notificationEnabled",
    "notificationSoundEnabled",
    "notificationSoundMap",
    "notificationThresholdMs",
    "terminalCompletionNotificationsEnabled",
    "terminalCompletionNotificationThresholdMs",
    "remoteNotifications",
    "asrApiKey",
    "asrAuthMode",
    "asrModel",
    "asrRegion",
    "asrLanguage",
    "voicePolishEnabled",
    "voicePolishProvider",
    "voicePolishModel",
    "voicePolishApiKey",
    "voicePolishAuthMode",
    "voicePolishRegion",
    "voicePolishStyle",
    "voicePolishInstructions",
    "voiceShortcut",
    "voiceInputTarget",
    "voiceTriggerVisible",
    "keyboardShortcuts",
    "auxiliaryDockWidths",
] as const satisfies readonly SettingsField[];

// Compile-time check that the list names every field.
type MissingFields = Exclude<SettingsField, (typeof SETTINGS_FIELDS)[number]>;
const everyFieldListed: [MissingFields] extends [never] ? true : MissingFields = true;
void everyFieldListed;
