// Wrappers of the notification commands: a session's desktop notification (its click brings the
// session forward) and a message to a remote channel.
import { invoke } from "../../bridge";
import type { RemoteNotificationEvents } from "../settings/settingsTypes";

/** The kinds of event a remote channel subscribes to. */
export type RemoteEventKind = keyof RemoteNotificationEvents;

export interface RemoteNotificationField {
    label: string;
    value: string;
}

/** A remote channel's message: its kind, the card's title and its labelled fields. */
export interface RemoteNotificationPayload {
    eventType: RemoteEventKind;
    title: string;
    fields: RemoteNotificationField[];
}

export function sendSessionNotification(title: string, body: string, sessionId: string, projectPath: string): Promise<void> {
    return invoke<void>("send_session_notification", { title, body, sessionId, projectPath });
}

export function sendRemoteNotification(provider: string, payload: RemoteNotificationPayload): Promise<void> {
    return invoke<void>("send_remote_notification", { provider, payload });
}
