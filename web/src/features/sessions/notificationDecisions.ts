// How a session event turns into notices: the desktop notification with its sound, and messages to
// the remote channels. Each function decides one channel and says why, as a `NotificationDelivery`
// the notification settings page shows; the controller only carries the decisions out.
import { agentProfileOf } from "../../agents/agentProfiles";
import { lastPathSegment } from "../../core/paths";
import type { Translate } from "../../i18n";
import type { RemoteEventKind, RemoteNotificationField, RemoteNotificationPayload } from "../notifications/commands";
import type { InterfaceSettings, RemoteNotificationChannelId, SoundName } from "../settings/settingsTypes";
import { REMOTE_NOTIFICATION_CHANNELS } from "../settings/settingsTypes";
import type { EventOutcome, IncomingSessionEvent, SessionEventRecord } from "./sessionEventPipeline";

export type NotificationChannel = "system" | RemoteNotificationChannelId;
export type DeliveryStatus = "sent" | "suppressed" | "failed";
export type SuppressionReason =
    | "notifications-disabled"
    | "foreground-session"
    | "foreground-window"
    | "completion-duration-unavailable"
    | "below-duration-threshold"
    | "permission-denied";

export interface NotificationDelivery {
    channel: NotificationChannel;
    eventId: string;
    eventType: string;
    status: DeliveryStatus;
    reason: SuppressionReason | null;
    error: string | null;
    updatedAt: number;
}

export interface EventDecision {
    eventId: string;
    eventType: string;
    sessionId: string;
    outcome: EventOutcome;
    updatedAt: number;
}

export type NotificationSettings = Pick<
    InterfaceSettings,
    | "notificationEnabled"
    | "notificationSoundEnabled"
    | "notificationSoundMap"
    | "notificationThresholdMs"
    | "terminalCompletionNotificationsEnabled"
    | "terminalCompletionNotificationThresholdMs"
    | "remoteNotifications"
>;

export function delivery(channel: NotificationChannel, event: Pick<IncomingSessionEvent, "id" | "eventType">, status: DeliveryStatus, now: number, reason: SuppressionReason | null = null, error: string | null = null): NotificationDelivery {
    return { channel, eventId: event.id, eventType: event.eventType, status, reason, error, updatedAt: now };
}

/** "42s", "3m 05s", "1h 02m". */
export function formatDuration(ms: number): string {
    const seconds = Math.max(0, Math.round(ms / 1000));
    if (seconds < 60) return `${seconds}s`;
    const minutes = Math.floor(seconds / 60);
    if (minutes < 60) return `${minutes}m ${String(seconds % 60).padStart(2, "0")}s`;
    return `${Math.floor(minutes / 60)}h ${String(minutes % 60).padStart(2, "0")}m`;
}

/** A plain shell's finished command: suppressed (the setting is off, the duration is unknown or
 * below the threshold), else the title and body of its notice. */
export function terminalCompletionNotice(
    event: IncomingSessionEvent,
    settings: NotificationSettings,
    t: Translate,
): { suppressed: SuppressionReason } | { title: string; body: string } {
    if (!settings.terminalCompletionNotificationsEnabled) return { suppressed: "notifications-disabled" };
    const duration = event.metadata.durationMs;
    if (duration === null) return { suppressed: "completion-duration-unavailable" };
    if (duration < settings.terminalCompletionNotificationThresholdMs) return { suppressed: "below-duration-threshold" };
    const session = event.sessionName !== "" ? event.sessionName : t("settings.notifications.terminalCompletion.defaultSession");
    const exitCode = event.metadata.exitCode;
    const params = { session, duration: formatDuration(duration), exitCode: exitCode ?? "" };
    const kind = exitCode === 0 ? "success" : exitCode === null ? "unknown" : "failure";
    return {
        title: t(`settings.notifications.terminalCompletion.${kind}Title`, params),
        body: t(`settings.notifications.terminalCompletion.${kind}Body`, params),
    };
}

export type SoundRole = keyof InterfaceSettings["notificationSoundMap"];

export function terminalCompletionSound(exitCode: number | null): SoundRole {
    if (exitCode === 0) return "taskComplete";
    return exitCode === null ? "waiting" : "error";
}

export function agentEventSound(eventType: string): SoundRole {
    if (eventType === "assistant_complete") return "taskComplete";
    if (eventType === "process_error" || eventType === "process_exit" || eventType === "hook_error") return "error";
    return "waiting";
}

/** What the desktop channel does with an attention event: suppress it (and why), or play `sound`
 * (null when sounds are off) and go on to ask for permission and send — unless `foregroundWindow`
 * suppresses the notification itself after the sound. */
export type SystemPlan =
    | { kind: "suppress"; reason: SuppressionReason }
    | { kind: "notify"; sound: SoundName | null; suppressAfterSound: SuppressionReason | null };

export interface ViewState {
    /** The session is in view in a visible, focused window. */
    observed: boolean;
    /** The window is visible and focused. */
    foregroundWindow: boolean;
}

export function terminalCompletionPlan(event: SessionEventRecord, settings: NotificationSettings, view: ViewState): SystemPlan {
    if (view.observed) return { kind: "suppress", reason: "foreground-session" };
    if (!settings.notificationEnabled) return { kind: "suppress", reason: "notifications-disabled" };
    const sound = settings.notificationSoundEnabled ? settings.notificationSoundMap[terminalCompletionSound(event.metadata.exitCode)] : null;
    return { kind: "notify", sound, suppressAfterSound: view.foregroundWindow ? "foreground-window" : null };
}

export function agentEventPlan(event: SessionEventRecord, settings: NotificationSettings, view: ViewState): SystemPlan {
    if (!settings.notificationEnabled) return { kind: "suppress", reason: "notifications-disabled" };
    if (view.observed) return { kind: "suppress", reason: "foreground-session" };
    if (event.eventType === "assistant_complete") {
        const duration = event.metadata.durationMs;
        if (duration === null) return { kind: "suppress", reason: "completion-duration-unavailable" };
        if (duration < settings.notificationThresholdMs) return { kind: "suppress", reason: "below-duration-threshold" };
    }
    const sound = settings.notificationSoundEnabled ? settings.notificationSoundMap[agentEventSound(event.eventType)] : null;
    return { kind: "notify", sound, suppressAfterSound: null };
}

/** The body of an agent event's desktop notification: the session's name and the project folder. */
export function agentNotificationBody(sessionName: string, projectPath: string): string {
    return `${sessionName} · ${lastPathSegment(projectPath)}`;
}

// --- Remote channels ---

export function remoteEventKind(eventType: string): RemoteEventKind | null {
    switch (eventType) {
        case "assistant_complete":
            return "completed";
        case "permission_request":
            return "permission";
        case "waiting_input":
        case "tool_blocked":
            return "waiting";
        case "process_error":
        case "hook_error":
        case "heartbeat_timeout":
            return "error";
        default:
            return null;
    }
}

/** The channels the interface can send to; the others are stored but not offered. */
export const SUPPORTED_REMOTE_CHANNELS: readonly RemoteNotificationChannelId[] = ["feishu"];


export type RemotePlan = { channel: RemoteNotificationChannelId } & ({ kind: "suppress"; reason: SuppressionReason } | { kind: "send"; payload: RemoteNotificationPayload });

export interface RemoteContext {
    sessionName: string;
    agentId: string | null;
    /** The interface language ("zh-CN", "en-US", "ja-JP"), for the time of the event. */
    language: string;
    t: Translate;
}

/** A short date and time in the interface language. */
export function shortDateTime(at: number, language: string): string {
    try {
        return new Intl.DateTimeFormat(language, { dateStyle: "short", timeStyle: "short" }).format(new Date(at));
    } catch {
        return new Date(at).toISOString();
    }
}

export function remoteFields(event: SessionEventRecord, context: RemoteContext): RemoteNotificationField[] {
    const { t } = context;
    const label = (name: string) => t(`settings.notifications.feishu.card.fields.${name}`);
    const agent = agentProfileOf(context.agentId)?.displayName ?? (event.source !== "" ? event.source : "Mivora");
    const fields: RemoteNotificationField[] = [
        { label: label("project"), value: lastPathSegment(event.projectPath) },
        { label: label("task"), value: context.sessionName },
        { label: label("agent"), value: agent },
    ];
    if (event.metadata.durationMs !== null) fields.push({ label: label("duration"), value: formatDuration(event.metadata.durationMs) });
    fields.push({ label: label("occurredAt"), value: shortDateTime(event.createdAt, context.language) });
    return fields;
}

/** One plan per supported channel that is on and subscribes to the event's kind; none for the
 * other event types. The window being in front does not matter here. */
export function remotePlans(event: SessionEventRecord, settings: NotificationSettings, context: RemoteContext): RemotePlan[] {
    const kind = remoteEventKind(event.eventType);
    if (kind === null) return [];
    const plans: RemotePlan[] = [];
    for (const channel of REMOTE_NOTIFICATION_CHANNELS) {
        if (!SUPPORTED_REMOTE_CHANNELS.includes(channel)) continue;
        const config = settings.remoteNotifications[channel];
        if (config === undefined || !config.enabled || !config.events[kind]) continue;
        if (event.eventType === "assistant_complete") {
            const duration = event.metadata.durationMs;
            if (duration === null) {
                plans.push({ channel, kind: "suppress", reason: "completion-duration-unavailable" });
                continue;
            }
            if (duration < config.thresholdMs) {
                plans.push({ channel, kind: "suppress", reason: "below-duration-threshold" });
                continue;
            }
        }
        plans.push({ channel, kind: "send", payload: { eventType: kind, title: context.t(`settings.notifications.feishu.card.${kind}`), fields: remoteFields(event, context) } });
    }
    return plans;
}
