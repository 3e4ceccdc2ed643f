import { describe, expect, it } from "vitest";
import { defaultSettings } from "../settings/normalizeSettings";

const DEFAULT_SETTINGS = defaultSettings();
import {
    agentEventPlan,
    agentEventSound,
    agentNotificationBody,
    formatDuration,
    remoteEventKind,
    remotePlans,
    terminalCompletionNotice,
    terminalCompletionPlan,
    terminalCompletionSound,
    type NotificationSettings,
} from "./notificationDecisions";
import { deliveredEvent, parseSessionEvent } from "./sessionEventPipeline";

const t = (key: string, options?: Record<string, unknown>) => `${key}${options ? JSON.stringify(options) : ""}`;

function settings(patch: Partial<NotificationSettings> = {}): NotificationSettings {
    return { ...DEFAULT_SETTINGS, ...patch };
}

function event(eventType: string, metadata: Record<string, unknown> = {}, patch: Record<string, unknown> = {}) {
    return deliveredEvent(parseSessionEvent({ id: "e", sessionId: "s", projectPath: "/work/repo", sessionName: "fix", eventType, source: "claude_hook", requiresAttention: true, createdAt: Date.UTC(2026, 0, 2, 3, 4), metadata, ...patch }, 0)!, false);
}

const background = { observed: false, foregroundWindow: false };
const foreground = { observed: false, foregroundWindow: true };
const inView = { observed: true, foregroundWindow: true };

describe("a plain shell's finished command", () => {
    it.each([
        ["the setting is off", { terminalCompletionNotificationsEnabled: false }, { durationMs: 60_000, exitCode: 0 }, "notifications-disabled"],
        ["the duration is missing", {}, { exitCode: 0 }, "completion-duration-unavailable"],
        ["the command was shorter than the threshold", {}, { durationMs: 29_999, exitCode: 0 }, "below-duration-threshold"],
    ])("is suppressed when %s", (_name, patch, metadata, reason) => {
        expect(terminalCompletionNotice(event("terminal_command_complete", metadata), settings(patch), t)).toEqual({ suppressed: reason });
    });

    it.each([
        [0, "success"],
        [null, "unknown"],
        [2, "failure"],
    ])("exit code %s gives the %s texts with the session and duration", (exitCode, kind) => {
        const notice = terminalCompletionNotice(event("terminal_command_complete", { durationMs: 30_000, exitCode }), settings(), t);
        expect(notice).toEqual({
            title: `settings.notifications.terminalCompletion.${kind}Title{"session":"fix","duration":"30s","exitCode":${JSON.stringify(exitCode ?? "")}}`,
            body: `settings.notifications.terminalCompletion.${kind}Body{"session":"fix","duration":"30s","exitCode":${JSON.stringify(exitCode ?? "")}}`,
        });
    });

    it("names an unnamed session by the default text", () => {
        const notice = terminalCompletionNotice(event("terminal_command_complete", { durationMs: 40_000, exitCode: 0 }, { sessionName: "" }), settings(), (key) => key);
        expect(notice).toEqual({ title: "settings.notifications.terminalCompletion.successTitle", body: "settings.notifications.terminalCompletion.successBody" });
        const named = terminalCompletionNotice(event("terminal_command_complete", { durationMs: 40_000, exitCode: 0 }, { sessionName: "" }), settings(), t);
        expect("title" in named && named.title).toContain("settings.notifications.terminalCompletion.defaultSession");
    });

    it.each([
        ["in view", inView, undefined, "foreground-session"],
        ["with notifications off", background, { notificationEnabled: false }, "notifications-disabled"],
    ])("has no notice and no sound %s", (_name, view, patch, reason) => {
        expect(terminalCompletionPlan(event("terminal_command_complete", { durationMs: 40_000, exitCode: 0 }), settings(patch), view)).toEqual({ kind: "suppress", reason });
    });

    it.each([
        [0, "resolve"],
        [null, "query"],
        [1, "fault"],
    ])("exit code %s plays %s; a window in front suppresses only the notification", (exitCode, sound) => {
        const e = event("terminal_command_complete", { durationMs: 40_000, exitCode });
        expect(terminalCompletionSound(exitCode)).toBeDefined();
        expect(terminalCompletionPlan(e, settings(), foreground)).toEqual({ kind: "notify", sound, suppressAfterSound: "foreground-window" });
        expect(terminalCompletionPlan(e, settings(), background)).toEqual({ kind: "notify", sound, suppressAfterSound: null });
        expect(terminalCompletionPlan(e, settings({ notificationSoundEnabled: false }), background)).toEqual({ kind: "notify", sound: null, suppressAfterSound: null });
    });
});

describe("an agent event's desktop notification", () => {
    it.each([
        ["a 5 s completion below a 10 000 ms threshold", "assistant_complete", { durationMs: 5000 }, background, {}, "below-duration-threshold"],
        ["a completion without duration", "assistant_complete", {}, background, {}, "completion-duration-unavailable"],
        ["a permission request in view", "permission_request", {}, inView, {}, "foreground-session"],
        ["anything with notifications off", "permission_request", {}, background, { notificationEnabled: false }, "notifications-disabled"],
    ])("is suppressed for %s", (_name, type, metadata, view, patch, reason) => {
        expect(agentEventPlan(event(type, metadata), settings({ notificationThresholdMs: 10_000, ...patch }), view)).toEqual({ kind: "suppress", reason });
    });

    it.each([
        ["assistant_complete", { durationMs: 10_000 }, "taskComplete", "resolve"],
        ["permission_request", {}, "waiting", "query"],
        ["waiting_input", {}, "waiting", "query"],
        ["process_error", {}, "error", "fault"],
        ["hook_error", {}, "error", "fault"],
    ])("%s notifies with the %s sound, also with the window in front", (type, metadata, role, sound) => {
        expect(agentEventSound(type)).toBe(role);
        expect(agentEventPlan(event(type, metadata), settings(), foreground)).toEqual({ kind: "notify", sound, suppressAfterSound: null });
    });

    it("uses the configured sound names", () => {
        const map = { taskComplete: "glass", error: "slate", waiting: "hush" } as const;
        expect(agentEventPlan(event("waiting_input"), settings({ notificationSoundMap: map }), background)).toMatchObject({ sound: "hush" });
    });

    it("its body is the session name and the project folder", () => {
        expect(agentNotificationBody("fix", "/work/repo/")).toBe("fix · repo");
    });
});

describe("remote channels", () => {
    it.each([
        ["assistant_complete", "completed"],
        ["permission_request", "permission"],
        ["waiting_input", "waiting"],
        ["tool_blocked", "waiting"],
        ["process_error", "error"],
        ["hook_error", "error"],
        ["heartbeat_timeout", "error"],
        ["process_exit", null],
        ["session_started", null],
    ])("%s maps to %s", (type, kind) => {
        expect(remoteEventKind(type)).toBe(kind);
    });

    const feishu = (patch: Record<string, unknown> = {}) => ({
        ...DEFAULT_SETTINGS.remoteNotifications,
        feishu: { enabled: true, thresholdMs: 300_000, events: { completed: true, error: true, waiting: true, permission: true }, ...patch },
        telegram: { enabled: true, thresholdMs: 0, events: { completed: true, error: true, waiting: true, permission: true } },
    });
    const context = { sessionName: "fix", agentId: "claude", language: "en-US", t: (key: string) => key };

    it("sends to an enabled, supported channel that subscribes to the kind, with the card's fields", () => {
        const plans = remotePlans(event("assistant_complete", { durationMs: 400_000 }), settings({ remoteNotifications: feishu() }), context);
        expect(plans).toEqual([
            {
                channel: "feishu",
                kind: "send",
                payload: {
                    eventType: "completed",
                    title: "settings.notifications.feishu.card.completed",
                    fields: [
                        { label: "settings.notifications.feishu.card.fields.project", value: "repo" },
                        { label: "settings.notifications.feishu.card.fields.task", value: "fix" },
                        { label: "settings.notifications.feishu.card.fields.agent", value: "Claude Code" },
                        { label: "settings.notifications.feishu.card.fields.duration", value: "6m 40s" },
                        { label: "settings.notifications.feishu.card.fields.occurredAt", value: expect.stringMatching(/2026|26/) },
                    ],
                },
            },
        ]);
    });

    it.each([
        ["a completion below the channel's threshold", "assistant_complete", { durationMs: 299_999 }, feishu(), [{ channel: "feishu", kind: "suppress", reason: "below-duration-threshold" }]],
        ["a completion without duration", "assistant_complete", {}, feishu(), [{ channel: "feishu", kind: "suppress", reason: "completion-duration-unavailable" }]],
        ["a kind the channel does not subscribe to", "permission_request", {}, feishu({ events: { completed: true, error: true, waiting: true, permission: false } }), []],
        ["a disabled channel", "process_error", {}, feishu({ enabled: false }), []],
        ["an event type without a kind", "process_exit", {}, feishu(), []],
    ])("decides %s", (_name, type, metadata, channels, expected) => {
        expect(remotePlans(event(type, metadata), settings({ remoteNotifications: channels }), context)).toEqual(expected);
    });

    it("names the agent by the event's source, else Mivora, when the session has none", () => {
        const agentOf = (agentId: string | null, source: string) =>
            remotePlans(event("process_error", {}, { source }), settings({ remoteNotifications: feishu() }), { ...context, agentId }).flatMap((plan) => (plan.kind === "send" ? plan.payload.fields : []))[2]!.value;
        expect(agentOf("codex", "x")).toBe("Codex");
        expect(agentOf(null, "hook_ingest")).toBe("hook_ingest");
        expect(agentOf(null, "")).toBe("Mivora");
    });
});

describe("durations", () => {
    it.each([
        [0, "0s"],
        [42_400, "42s"],
        [185_000, "3m 05s"],
        [3_720_000, "1h 02m"],
    ])("%d ms reads %s", (ms, textValue) => {
        expect(formatDuration(ms)).toBe(textValue);
    });
});
