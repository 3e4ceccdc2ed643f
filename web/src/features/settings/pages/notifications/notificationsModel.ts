// The Notifications page's rules, apart from its components: the choices each control offers, the
// channel record edits, the test card and what the configuration dialog sends.
import type {
    RemoteNotificationChannel,
    RemoteNotificationChannelId,
    RemoteNotificationEvents,
    RemoteNotifications,
} from "../../settingsTypes";
import type { FeishuCredentialStatus, FeishuNotificationPayload } from "./commands";

export const SYSTEM_THRESHOLDS_MS = [0, 5_000, 10_000, 30_000, 60_000] as const;
export const REMOTE_THRESHOLDS_MS = [60_000, 300_000, 600_000, 1_800_000, 3_600_000] as const;
export const TERMINAL_COMPLETION_THRESHOLDS_MS = [10_000, 30_000, 60_000, 300_000, 600_000] as const;
export const REMOTE_EVENTS = ["completed", "error", "waiting", "permission"] as const satisfies readonly (keyof RemoteNotificationEvents)[];
export const SOUND_EVENTS = ["taskComplete", "error", "waiting"] as const;

/** The providers the page lists; only these can be chosen today. */
export const AVAILABLE_PROVIDERS: readonly RemoteNotificationChannelId[] = ["feishu"];

export type Translate = (key: string, options?: Record<string, unknown>) => string;

/** A duration label: "immediate" for 0, else whole hours, minutes or seconds. */
export function durationLabel(ms: number, t: Translate): string {
    if (ms === 0) return t("settings.notifications.duration.immediate");
    if (ms % 3_600_000 === 0) return t("settings.notifications.duration.hours", { count: ms / 3_600_000 });
    if (ms % 60_000 === 0) return t("settings.notifications.duration.minutes", { count: ms / 60_000 });
    return t("settings.notifications.duration.seconds", { count: Math.round(ms / 1000) });
}

/** The choices of a threshold control, with a stored value that is not among them kept as its own. */
export function thresholdChoices(values: readonly number[], current: number, t: Translate): { value: number; label: string }[] {
    const all = values.includes(current) ? [...values] : [...values, current].sort((a, b) => a - b);
    return all.map((value) => ({ value, label: durationLabel(value, t) }));
}

/** `remote` with one channel's fields replaced; the other channels are the same objects. */
export function withChannel(
    remote: RemoteNotifications,
    provider: RemoteNotificationChannelId,
    patch: Partial<Omit<RemoteNotificationChannel, "events">> & { events?: Partial<RemoteNotificationEvents> },
): RemoteNotifications {
    const channel = remote[provider];
    return {
        ...remote,
        [provider]: {
            ...channel,
            ...patch,
            events: { ...channel.events, ...patch.events },
        },
    };
}

/** What switching the channel does: on and configured switches on; on and not configured opens the
 * dialog first (the channel goes on once a save succeeds); off always switches off. */
export function channelSwitchAction(on: boolean, status: FeishuCredentialStatus | null): "enable" | "configure" | "disable" {
    if (!on) return "disable";
    return status?.configured ? "enable" : "configure";
}

/** The test card, in the current language. */
export function testCardPayload(t: Translate): FeishuNotificationPayload {
    return {
        eventType: "test",
        title: t("settings.notifications.feishu.testCardTitle"),
        fields: [
            { label: t("settings.notifications.feishu.testCardChannel"), value: t("settings.notifications.feishu.channelName") },
            { label: t("settings.notifications.feishu.testCardStatus"), value: t("settings.notifications.feishu.testCardSuccess") },
        ],
    };
}

export interface DialogFields {
    webhook: string;
    secret: string;
    /** The secret field was typed into (an emptied field counts: it removes the secret). */
    secretEdited: boolean;
}

/** Saving needs a webhook address and secure storage, and no save in flight. */
export function canSaveDialog(fields: DialogFields, status: FeishuCredentialStatus | null, saving: boolean): boolean {
    return !saving && fields.webhook.trim() !== "" && status?.secureStorageAvailable === true;
}

/** The address trimmed; the secret only when it was edited, else null (keep the stored one). */
export function saveArguments(fields: DialogFields): { webhookUrl: string; signingSecret: string | null } {
    return { webhookUrl: fields.webhook.trim(), signingSecret: fields.secretEdited ? fields.secret : null };
}
