// Wrappers of the application's remote-notification commands. The webhook address and the secret
// only ever go in; what comes back is the status with its endpoint hint.
import { invoke } from "../../../../bridge";
import type { RemoteNotificationChannelId } from "../../settingsTypes";

export interface FeishuCredentialStatus {
    configured: boolean;
    endpointHint: string | null;
    signingSecretConfigured: boolean;
    secureStorageAvailable: boolean;
}

export interface FeishuNotificationPayload {
    eventType: "completed" | "error" | "waiting" | "permission" | "test";
    title: string;
    fields: { label: string; value: string }[];
}

export interface FeishuSendResult {
    deliveredAt: number;
}

export function getRemoteNotificationConfig(provider: RemoteNotificationChannelId): Promise<FeishuCredentialStatus> {
    return invoke<FeishuCredentialStatus>("get_remote_notification_config", { provider });
}

/** `signingSecret` null keeps the stored secret; "" removes it. */
export function saveRemoteNotificationCredentials(
    provider: RemoteNotificationChannelId,
    webhookUrl: string,
    signingSecret: string | null,
): Promise<FeishuCredentialStatus> {
    return invoke<FeishuCredentialStatus>("save_remote_notification_credentials", { provider, webhookUrl, signingSecret });
}

export function clearRemoteNotificationCredentials(provider: RemoteNotificationChannelId): Promise<FeishuCredentialStatus> {
    return invoke<FeishuCredentialStatus>("clear_remote_notification_credentials", { provider });
}

export function sendRemoteNotification(
    provider: RemoteNotificationChannelId,
    payload: FeishuNotificationPayload,
): Promise<FeishuSendResult> {
    return invoke<FeishuSendResult>("send_remote_notification", { provider, payload });
}

export interface RemoteNotificationCommands {
    getRemoteNotificationConfig: typeof getRemoteNotificationConfig;
    saveRemoteNotificationCredentials: typeof saveRemoteNotificationCredentials;
    clearRemoteNotificationCredentials: typeof clearRemoteNotificationCredentials;
    sendRemoteNotification: typeof sendRemoteNotification;
}

export const remoteNotificationCommands: RemoteNotificationCommands = {
    getRemoteNotificationConfig,
    saveRemoteNotificationCredentials,
    clearRemoteNotificationCredentials,
    sendRemoteNotification,
};
