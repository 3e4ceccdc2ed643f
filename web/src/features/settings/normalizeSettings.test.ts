import { describe, expect, it } from "vitest";
import { BUILTIN_COMMIT_PROFILES } from "./commitProfiles";
import { defaultSettings, normalizeSettings, normalizeSettingsFields } from "./normalizeSettings";
import { SETTINGS_FIELDS } from "./settingsTypes";

// One row per rule: the fields sent in, and what the interface must hold afterwards.
const cases: Array<[string, Record<string, unknown>, Record<string, unknown>]> = [
    ["light theme accepts every theme id", { lightTheme: "dark-mocha" }, { lightTheme: "dark-mocha" }],
    ["unknown light theme", { lightTheme: "neon" }, { lightTheme: "light-glass" }],
    ["dark theme accepts dark ids only", { darkTheme: "light-warm" }, { darkTheme: "dark-starry" }],
    ["theme category", { themeCategory: "auto" }, { themeCategory: "dark" }],
    ["language ja-JP reads as ja", { language: "ja-JP" }, { language: "ja" }],
    ["language en", { language: "en" }, { language: "en" }],
    ["unknown language", { language: "fr" }, { language: "zh_CN" }],
    ["proxy mode", { networkProxyMode: "pac" }, { networkProxyMode: "system" }],
    ["proxy url is trimmed", { networkCustomProxyUrl: "  http://proxy:8080 \n" }, { networkCustomProxyUrl: "http://proxy:8080" }],
    [
        "no-proxy of one host gets the three loopback names in order",
        { networkNoProxy: " corp.example " },
        { networkNoProxy: "corp.example,localhost,127.0.0.1,::1" },
    ],
    [
        "no-proxy keeps present loopback names once and drops empty entries",
        { networkNoProxy: "::1, a.example,,localhost" },
        { networkNoProxy: "::1,a.example,localhost,127.0.0.1" },
    ],
    ["no-proxy that is not text", { networkNoProxy: 5 }, { networkNoProxy: "localhost,127.0.0.1,::1" }],
    ["open behaviour", { projectOpenBehavior: "tab" }, { projectOpenBehavior: "ask" }],
    ["last project path trimmed", { lastProjectPath: "  /home/me/repo " }, { lastProjectPath: "/home/me/repo" }],
    ["blank last project path", { lastProjectPath: "   " }, { lastProjectPath: null }],
    ["font sizes are whole and at least 10", { editorFontSize: 8, terminalFontSize: 15.6 }, { editorFontSize: 10, terminalFontSize: 16 }],
    ["font size that is not a number", { editorFontSize: "16" }, { editorFontSize: 14 }],
    ["line height is always 1", { terminalLineHeight: 1.4 }, { terminalLineHeight: 1 }],
    ["scrollback 7000", { terminalScrollback: 7000 }, { terminalScrollback: 5000 }],
    ["scrollback 20000", { terminalScrollback: 20000 }, { terminalScrollback: 20000 }],
    ["renderer auto", { terminalRenderer: "auto" }, { terminalRenderer: "auto" }],
    ["renderer webgl", { terminalRenderer: "webgl" }, { terminalRenderer: "webgl" }],
    ["renderer standard", { terminalRenderer: "standard" }, { terminalRenderer: "standard" }],
    ["renderer canvas", { terminalRenderer: "canvas" }, { terminalRenderer: "auto" }],
    ["shell bash", { defaultTerminalShell: "bash" }, { defaultTerminalShell: "powershell" }],
    ["former agent id gemini", { defaultAgentId: "gemini" }, { defaultAgentId: "antigravity" }],
    ["unknown agent id", { defaultAgentId: "copilot" }, { defaultAgentId: null }],
    ["fetch interval 0 is falsy", { gitAutoFetchIntervalMinutes: 0 }, { gitAutoFetchIntervalMinutes: 5 }],
    ["fetch interval 90", { gitAutoFetchIntervalMinutes: 90 }, { gitAutoFetchIntervalMinutes: 60 }],
    ["fetch interval 30", { gitAutoFetchIntervalMinutes: 30 }, { gitAutoFetchIntervalMinutes: 30 }],
    ["notification threshold 0 stays", { notificationThresholdMs: 0 }, { notificationThresholdMs: 0 }],
    ["notification threshold negative", { notificationThresholdMs: -5 }, { notificationThresholdMs: 0 }],
    [
        "completion threshold 5000",
        { terminalCompletionNotificationThresholdMs: 5000 },
        { terminalCompletionNotificationThresholdMs: 10000 },
    ],
    [
        "completion threshold above the range",
        { terminalCompletionNotificationThresholdMs: 900000 },
        { terminalCompletionNotificationThresholdMs: 600000 },
    ],
    [
        "sound map: unknown names become default",
        { notificationSoundMap: { taskComplete: "bell", error: "boom", waiting: 3 } },
        { notificationSoundMap: { taskComplete: "bell", error: "default", waiting: "default" } },
    ],
    [
        "sound map missing",
        { notificationSoundMap: null },
        { notificationSoundMap: { taskComplete: "resolve", error: "fault", waiting: "query" } },
    ],
    ["asr auth mode kept when given", { asrAuthMode: "api", asrApiKey: "" }, { asrAuthMode: "api" }],
    ["asr auth mode from a token-plan key", { asrApiKey: "  TP-abc" }, { asrAuthMode: "token-plan" }],
    ["asr auth mode from another key", { asrApiKey: "sk-123" }, { asrAuthMode: "api" }],
    ["asr auth mode without a key", { asrApiKey: "" }, { asrAuthMode: "token-plan" }],
    ["asr model mimo-v2.5-pro", { asrModel: "MiMo-V2.5-Pro" }, { asrModel: "mimo-v2.5-asr" }],
    ["asr model empty", { asrModel: "  " }, { asrModel: "mimo-v2.5-asr" }],
    ["asr model other kept trimmed", { asrModel: " paraformer-v2 " }, { asrModel: "paraformer-v2" }],
    ["regions", { asrRegion: "us", voicePolishRegion: "mars" }, { asrRegion: "us", voicePolishRegion: "beijing" }],
    ["asr language", { asrLanguage: "de" }, { asrLanguage: "auto" }],
    ["polish provider", { voicePolishProvider: "openai" }, { voicePolishProvider: "deepseek", voicePolishModel: "deepseek-flash" }],
    [
        "polish model of another provider",
        { voicePolishProvider: "dashscope", voicePolishModel: "deepseek-v4-pro" },
        { voicePolishModel: "qwen-plus" },
    ],
    [
        "polish model mimo-v2.5-pro",
        { voicePolishProvider: "mimo", voicePolishModel: "mimo-v2.5-pro" },
        { voicePolishModel: "mimo-v2.6-pro" },
    ],
    ["polish auth mode", { voicePolishAuthMode: "oauth" }, { voicePolishAuthMode: "api" }],
    ["polish style faithful", { voicePolishStyle: "faithful" }, { voicePolishStyle: "continuous" }],
    ["polish style custom", { voicePolishStyle: "custom" }, { voicePolishStyle: "paragraphs" }],
    ["voice shortcut not a text", { voiceShortcut: 42 }, { voiceShortcut: "Ctrl+Shift+V" }],
    ["voice shortcut cleared", { voiceShortcut: "  " }, { voiceShortcut: "" }],
    ["voice input target", { voiceInputTarget: "terminal" }, { voiceInputTarget: "system" }],
    [
        "shortcut overrides: normal form, refused keys and unknown ids dropped",
        { keyboardShortcuts: { closeTab: "ctrl + shift + w", newSession: "Ctrl+C", toggleSidebar: "B", nope: "F5", nextTab: "" } },
        { keyboardShortcuts: { closeTab: "Ctrl+Shift+W", nextTab: "" } },
    ],
    [
        "dock widths: known kinds with finite numbers",
        { auxiliaryDockWidths: { file: 300, sidebar: 200, terminal: "wide" } },
        { auxiliaryDockWidths: { file: 300 } },
    ],
];

describe("normalizeSettings", () => {
    it.each(cases)("%s", (_name, input, expected) => {
        const normalized = normalizeSettings(input) as unknown as Record<string, unknown>;
        for (const [field, value] of Object.entries(expected)) expect(normalized[field]).toEqual(value);
    });

    it("turns an empty or malformed record into the defaults", () => {
        expect(normalizeSettings({})).toEqual(defaultSettings());
        expect(normalizeSettings(null)).toEqual(defaultSettings());
        expect(normalizeSettings([1, 2])).toEqual(defaultSettings());
    });

    it("holds exactly the interface's fields, dropping the application's others", () => {
        const normalized = normalizeSettings({ auxiliaryDockWidth: 300, feishuNotificationEnabled: true, extra: 1 });
        expect(Object.keys(normalized).sort()).toEqual([...SETTINGS_FIELDS].sort());
    });

    it("gives every remote channel its defaults and fills feishu from the former fields", () => {
        const normalized = normalizeSettings({
            remoteNotifications: { telegram: { enabled: true, thresholdMs: 1.5, events: { error: false } } },
            feishuNotificationEnabled: true,
            feishuNotificationThresholdMs: 60000,
            feishuNotificationEvents: { completed: false, error: true, waiting: true, permission: false },
        });
        expect(normalized.remoteNotifications.telegram).toEqual({
            enabled: true,
            thresholdMs: 2,
            events: { completed: true, error: false, waiting: true, permission: true },
        });
        expect(normalized.remoteNotifications.feishu).toEqual({
            enabled: true,
            thresholdMs: 60000,
            events: { completed: false, error: true, waiting: true, permission: false },
        });
        expect(normalized.remoteNotifications.qq.enabled).toBe(false);
        // A feishu entry of its own wins over the former fields.
        const own = normalizeSettings({ remoteNotifications: { feishu: { enabled: false } }, feishuNotificationEnabled: true });
        expect(own.remoteNotifications.feishu.enabled).toBe(false);
    });

    it("validates the permission defaults per agent", () => {
        const normalized = normalizeSettings({
            agentPermissionDefaults: {
                claude: { skipPermissions: true, effort: "ultra" },
                codex: { approvalMode: "always", sandboxMode: "read-only" },
                qoder: { permissionMode: "plan" },
                opencode: { anything: true },
                pi: "yes",
            },
        });
        expect(normalized.agentPermissionDefaults).toEqual({
            claude: { skipPermissions: true, effort: "inherit" },
            codex: { yolo: false, approvalMode: "on-request", sandboxMode: "read-only", effort: "inherit" },
            qoder: { permissionMode: "plan" },
        });
    });
});

describe("terminal quick commands", () => {
    const scope = { type: "repository", repositoryId: "repo-1" };

    it("cleans entries and drops the unusable ones", () => {
        const quick = normalizeSettings({
            terminalQuickCommands: [
                { id: " build ", label: ` ${"L".repeat(90)} `, command: "npm run build  \n", scope, action: "terminal-command" },
                { label: "", command: "   ", scope }, // neither label nor command
                { label: "no scope", command: "ls" },
                { label: "global scope", command: "ls", scope: { type: "global" } },
                { label: "blank repository", command: "ls", scope: { type: "repository", repositoryId: "  " } },
                { id: "build", label: "again", command: "make", scope, appendEnter: false },
                { label: "ask", command: "explain", scope, action: "agent-prompt", agentId: "codex" },
                { label: "shell agent", command: "ls", scope, action: "terminal-command", agentId: "codex" },
                { label: "unknown agent", command: "hi", scope, action: "agent-prompt", agentId: "gpt" },
            ],
        }).terminalQuickCommands;
        expect(quick).toEqual([
            { id: "build", label: "L".repeat(80), command: "npm run build", scope, action: "terminal-command", appendEnter: true },
            { id: "build-2", label: "again", command: "make", scope, action: "terminal-command", appendEnter: false },
            { id: "quick-command-6", label: "ask", command: "explain", scope, action: "agent-prompt", appendEnter: true, agentId: "codex" },
            { id: "quick-command-7", label: "shell agent", command: "ls", scope, action: "terminal-command", appendEnter: true },
            { id: "quick-command-8", label: "unknown agent", command: "hi", scope, action: "agent-prompt", appendEnter: true },
        ]);
    });

    it("keeps at most 40 and cuts long texts", () => {
        const many = Array.from({ length: 45 }, (_, i) => ({ label: `c${i}`, command: "x".repeat(5000), scope }));
        const quick = normalizeSettings({ terminalQuickCommands: many }).terminalQuickCommands;
        expect(quick).toHaveLength(40);
        expect(quick[0].command).toHaveLength(4000);
        const longId = normalizeSettings({
            terminalQuickCommands: [{ id: "i".repeat(100), label: "a", scope: { type: "repository", repositoryId: "r".repeat(300) } }],
        }).terminalQuickCommands[0];
        expect(longId.id).toHaveLength(80);
        expect(longId.scope.repositoryId).toHaveLength(200);
    });
});

describe("commit-message profiles", () => {
    const builtinIds = BUILTIN_COMMIT_PROFILES.map((profile) => profile.id);

    it("replaces the application's former built-in set by the current one", () => {
        const former = [
            { id: "conventional-zh-full", name: "默认", instructions: "a" },
            { id: "concise-en-title", name: "精简", instructions: "b" },
            { id: "team-standard", name: "团队规范", instructions: "c" },
            { id: "emoji", name: "Emoji", instructions: "d" },
        ];
        const normalized = normalizeSettings({
            gitCommitMessageProfiles: former,
            defaultGitCommitMessageProfileId: "conventional-zh-full",
        });
        expect(normalized.gitCommitMessageProfiles.map((profile) => profile.id)).toEqual(builtinIds);
        expect(normalized.defaultGitCommitMessageProfileId).toBe("balanced");
    });

    it("keeps a changed built-in and the user's own profiles when migrating", () => {
        const normalized = normalizeSettings({
            gitCommitMessageProfiles: [
                { id: "emoji", name: "Emoji", instructions: "old" },
                { id: "detailed", name: "Mine", instructions: "my own detailed text" },
                { id: "team", name: "Team", instructions: "team rules" },
            ],
            defaultGitCommitMessageProfileId: "team",
        });
        expect(normalized.gitCommitMessageProfiles.map((profile) => [profile.id, profile.name])).toEqual([
            ["concise", "精简"],
            ["balanced", "适中"],
            ["detailed", "Mine"],
            ["team", "Team"],
        ]);
        expect(normalized.defaultGitCommitMessageProfileId).toBe("team");
    });

    it("leaves a current list alone and cleans its entries", () => {
        const normalized = normalizeSettings({
            gitCommitMessageProfiles: [
                { id: " a ", name: " A ", instructions: " do a " },
                { id: "a", name: "duplicate", instructions: "x" },
                { id: "b", name: "", instructions: "no name" },
                "nonsense",
            ],
            defaultGitCommitMessageProfileId: "missing",
        });
        expect(normalized.gitCommitMessageProfiles).toEqual([{ id: "a", name: "A", instructions: "do a" }]);
        expect(normalized.defaultGitCommitMessageProfileId).toBe("a");
    });

    it("falls back to the built-ins when nothing usable is left", () => {
        expect(normalizeSettings({ gitCommitMessageProfiles: "none" }).gitCommitMessageProfiles.map((p) => p.id)).toEqual(builtinIds);
        expect(normalizeSettings({ gitCommitMessageProfiles: [] }).gitCommitMessageProfiles.map((p) => p.id)).toEqual(builtinIds);
    });
});

describe("normalizeSettingsFields", () => {
    it("normalises only the fields given, reading dependencies from the context", () => {
        const context = { ...defaultSettings(), voicePolishProvider: "mimo" as const };
        expect(normalizeSettingsFields({ voicePolishModel: "mimo-v2.5-pro", terminalScrollback: 1 }, context)).toEqual({
            voicePolishModel: "mimo-v2.6-pro",
            terminalScrollback: 5000,
        });
    });
});
