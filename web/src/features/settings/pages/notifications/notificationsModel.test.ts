import { describe, expect, it } from "vitest";
import { defaultSettings } from "../../normalizeSettings";
import type { FeishuCredentialStatus } from "./commands";
import {
    canSaveDialog,
    channelSwitchAction,
    durationLabel,
    REMOTE_THRESHOLDS_MS,
    saveArguments,
    testCardPayload,
    thresholdChoices,
    withChannel,
} from "./notificationsModel";

const t = (key: string, options?: Record<string, unknown>) => (options ? `${key}:${JSON.stringify(options)}` : key);

const status = (patch: Partial<FeishuCredentialStatus> = {}): FeishuCredentialStatus => ({
    configured: false,
    endpointHint: null,
    signingSecretConfigured: false,
    secureStorageAvailable: true,
    ...patch,
});

describe("notifications page model", () => {
    it("labels durations by their largest whole unit", () => {
        const cases: [number, string][] = [
            [0, "settings.notifications.duration.immediate"],
            [5_000, 'settings.notifications.duration.seconds:{"count":5}'],
            [90_000, 'settings.notifications.duration.seconds:{"count":90}'],
            [60_000, 'settings.notifications.duration.minutes:{"count":1}'],
            [1_800_000, 'settings.notifications.duration.minutes:{"count":30}'],
            [3_600_000, 'settings.notifications.duration.hours:{"count":1}'],
        ];
        for (const [ms, label] of cases) expect(durationLabel(ms, t)).toBe(label);
    });

    it("keeps a stored threshold that is not among the choices, in order", () => {
        expect(thresholdChoices(REMOTE_THRESHOLDS_MS, 300_000, t).map((c) => c.value)).toEqual([...REMOTE_THRESHOLDS_MS]);
        expect(thresholdChoices(REMOTE_THRESHOLDS_MS, 120_000, t).map((c) => c.value)).toEqual([
            60_000, 120_000, 300_000, 600_000, 1_800_000, 3_600_000,
        ]);
    });

    it("edits one channel and leaves the others alone", () => {
        const remote = defaultSettings().remoteNotifications;
        const next = withChannel(remote, "feishu", { enabled: true, events: { error: false } });
        expect(next.feishu.enabled).toBe(true);
        expect(next.feishu.events).toEqual({ ...remote.feishu.events, error: false });
        expect(next.feishu.thresholdMs).toBe(remote.feishu.thresholdMs);
        expect(next.dingtalk).toBe(remote.dingtalk);
        expect(remote.feishu.enabled).toBe(false);
    });

    it("switches a channel on only once it is configured", () => {
        expect(channelSwitchAction(true, status({ configured: true }))).toBe("enable");
        expect(channelSwitchAction(true, status())).toBe("configure");
        expect(channelSwitchAction(true, null)).toBe("configure");
        expect(channelSwitchAction(false, status({ configured: true }))).toBe("disable");
    });

    it("saves only with an address and secure storage, sending the secret only when edited", () => {
        const cases: [string, FeishuCredentialStatus | null, boolean, boolean][] = [
            ["https://open.feishu.cn/open-apis/bot/v2/hook/x", status(), false, true],
            ["   ", status(), false, false],
            ["https://open.feishu.cn/open-apis/bot/v2/hook/x", status({ secureStorageAvailable: false }), false, false],
            ["https://open.feishu.cn/open-apis/bot/v2/hook/x", null, false, false],
            ["https://open.feishu.cn/open-apis/bot/v2/hook/x", status(), true, false],
        ];
        for (const [webhook, current, saving, allowed] of cases)
            expect(canSaveDialog({ webhook, secret: "", secretEdited: false }, current, saving)).toBe(allowed);

        expect(saveArguments({ webhook: "  https://h/x  ", secret: "s", secretEdited: false })).toEqual({
            webhookUrl: "https://h/x",
            signingSecret: null,
        });
        expect(saveArguments({ webhook: "u", secret: "", secretEdited: true })).toEqual({ webhookUrl: "u", signingSecret: "" });
        expect(saveArguments({ webhook: "u", secret: " s ", secretEdited: true }).signingSecret).toBe(" s ");
    });

    it("builds the test card from the catalogue", () => {
        expect(testCardPayload(t)).toEqual({
            eventType: "test",
            title: "settings.notifications.feishu.testCardTitle",
            fields: [
                { label: "settings.notifications.feishu.testCardChannel", value: "settings.notifications.feishu.channelName" },
                { label: "settings.notifications.feishu.testCardStatus", value: "settings.notifications.feishu.testCardSuccess" },
            ],
        });
    });
});
