// The Notifications page: system notifications, the remote channel with its trigger policy and its
// configuration, long command completion and sounds. Settings go through the window's store; the
// remote channel's credentials only through the application's commands (the page sees the hint).
import { Button, Popconfirm, Select, Switch } from "antd";
import { useCallback, useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { appStore, useAppStore } from "../../../app/appStores";
import { errorText } from "../../../core/errorText";
import { showToast } from "../../../toast/showToast";
import type { SettingsPageProps } from "../settingsPageRegistry";
import { REMOTE_NOTIFICATION_CHANNELS, SOUND_NAMES, type RemoteNotificationChannelId, type SoundName } from "../settingsTypes";
import { remoteNotificationCommands, type FeishuCredentialStatus, type RemoteNotificationCommands } from "./notifications/commands";
import { FeishuDialog } from "./notifications/FeishuDialog";
import {
    AVAILABLE_PROVIDERS,
    channelSwitchAction,
    REMOTE_EVENTS,
    REMOTE_THRESHOLDS_MS,
    SOUND_EVENTS,
    SYSTEM_THRESHOLDS_MS,
    TERMINAL_COMPLETION_THRESHOLDS_MS,
    testCardPayload,
    thresholdChoices,
    withChannel,
} from "./notifications/notificationsModel";
import { SoundPlayer } from "../../notifications/sounds";
import "./notifications/notificationsPage.css";

/** The preview plays a sound exactly as a notification would. */
const previewPlayer = new SoundPlayer();

function Row({ label, children, testId }: { label: ReactNode; children: ReactNode; testId?: string }) {
    return (
        <div className="notifications-page__row" data-testid={testId}>
            <span className="notifications-page__label">{label}</span>
            <span className="notifications-page__control">{children}</span>
        </div>
    );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
    return (
        <section className="notifications-page__section">
            <h3>{title}</h3>
            {children}
        </section>
    );
}

export default function NotificationsPage(_props: SettingsPageProps) {
    return <NotificationsPageView commands={remoteNotificationCommands} />;
}

export function NotificationsPageView({ commands }: { commands: RemoteNotificationCommands }) {
    const { t } = useTranslation();
    const notificationEnabled = useAppStore((s) => s.notificationEnabled);
    const notificationThresholdMs = useAppStore((s) => s.notificationThresholdMs);
    const remote = useAppStore((s) => s.remoteNotifications);
    const completionEnabled = useAppStore((s) => s.terminalCompletionNotificationsEnabled);
    const completionThresholdMs = useAppStore((s) => s.terminalCompletionNotificationThresholdMs);
    const soundEnabled = useAppStore((s) => s.notificationSoundEnabled);
    const soundMap = useAppStore((s) => s.notificationSoundMap);
    const apply = appStore.getState().applySettings;

    const [provider, setProvider] = useState<RemoteNotificationChannelId>("feishu");
    const [status, setStatus] = useState<FeishuCredentialStatus | null>(null);
    const [dialogOpen, setDialogOpen] = useState(false);
    const [enableAfterSave, setEnableAfterSave] = useState(false);
    const [sending, setSending] = useState(false);
    const channel = remote[provider];
    const providerName = t(`settings.notifications.providers.${provider}`);

    useEffect(() => {
        let current = true;
        setStatus(null);
        commands.getRemoteNotificationConfig(provider).then(
            (loaded) => current && setStatus(loaded),
            (error: unknown) => current && showToast.error(t("settings.notifications.remote.loadFailed", { error: errorText(error) })),
        );
        return () => {
            current = false;
        };
    }, [commands, provider, t]);

    const setChannel = useCallback(
        (patch: Parameters<typeof withChannel>[2]) =>
            apply({ remoteNotifications: withChannel(appStore.getState().remoteNotifications, provider, patch) }),
        [apply, provider],
    );

    const switchChannel = (on: boolean) => {
        const action = channelSwitchAction(on, status);
        if (action === "configure") {
            setEnableAfterSave(true);
            setDialogOpen(true);
        } else {
            setChannel({ enabled: action === "enable" });
        }
    };

    const sendTest = async () => {
        setSending(true);
        try {
            await commands.sendRemoteNotification(provider, testCardPayload(t));
            showToast.success(t("settings.notifications.remote.testSent"));
        } catch (error) {
            showToast.error(t("settings.notifications.remote.testFailed", { error: errorText(error) }));
        } finally {
            setSending(false);
        }
    };

    const clear = async () => {
        try {
            setStatus(await commands.clearRemoteNotificationCredentials(provider));
            setChannel({ enabled: false });
            showToast.success(t("settings.notifications.remote.cleared"));
        } catch (error) {
            showToast.error(t("settings.notifications.remote.clearFailed", { error: errorText(error) }));
        }
    };

    const configureLabel = t(status?.configured ? "settings.notifications.remote.edit" : "settings.notifications.remote.configure");
    const openDialog = () => {
        setEnableAfterSave(false);
        setDialogOpen(true);
    };

    return (
        <div className="notifications-page" data-testid="settings-notifications-page">
            <Section title={t("settings.notifications.channels.title")}>
                <Row label={t("settings.notifications.channels.system")}>
                    <Switch
                        checked={notificationEnabled}
                        aria-label={t("settings.notifications.channels.system")}
                        onChange={(on) => apply({ notificationEnabled: on })}
                    />
                </Row>
                <Row label={providerName} testId="notifications-remote-channel">
                    <span className="notifications-page__state" data-testid="notifications-remote-state">
                        {t(status?.configured ? "settings.notifications.remote.configured" : "settings.notifications.remote.notConfigured")}
                    </span>
                    {!channel.enabled && (
                        <Button size="small" onClick={openDialog} data-testid="notifications-remote-configure">
                            {configureLabel}
                        </Button>
                    )}
                    <Switch
                        checked={channel.enabled}
                        aria-label={t("settings.notifications.remote.channelSwitch", { provider: providerName })}
                        data-testid="notifications-remote-switch"
                        onChange={switchChannel}
                    />
                </Row>
            </Section>

            <Section title={t("settings.notifications.trigger.title")}>
                <Row label={t("settings.notifications.trigger.systemThreshold")}>
                    <Select
                        value={notificationThresholdMs}
                        options={thresholdChoices(SYSTEM_THRESHOLDS_MS, notificationThresholdMs, t)}
                        onChange={(value: number) => apply({ notificationThresholdMs: value })}
                    />
                </Row>
                {channel.enabled && (
                    <>
                        <Row label={t("settings.notifications.trigger.remoteThreshold")}>
                            <Select
                                value={channel.thresholdMs}
                                options={thresholdChoices(REMOTE_THRESHOLDS_MS, channel.thresholdMs, t)}
                                onChange={(value: number) => setChannel({ thresholdMs: value })}
                            />
                        </Row>
                        {REMOTE_EVENTS.map((event) => (
                            <Row key={event} label={t(`settings.notifications.trigger.events.${event}`)}>
                                <Switch
                                    checked={channel.events[event]}
                                    aria-label={t(`settings.notifications.trigger.events.${event}`)}
                                    onChange={(on) => setChannel({ events: { [event]: on } })}
                                />
                            </Row>
                        ))}
                    </>
                )}
            </Section>

            <Section title={t("settings.notifications.longCommand.title")}>
                <Row label={t("settings.notifications.longCommand.enabled")}>
                    <Switch
                        checked={completionEnabled}
                        aria-label={t("settings.notifications.longCommand.enabled")}
                        onChange={(on) => apply({ terminalCompletionNotificationsEnabled: on })}
                    />
                </Row>
                {completionEnabled && (
                    <Row label={t("settings.notifications.longCommand.threshold")}>
                        <Select
                            value={completionThresholdMs}
                            options={thresholdChoices(TERMINAL_COMPLETION_THRESHOLDS_MS, completionThresholdMs, t)}
                            onChange={(value: number) => apply({ terminalCompletionNotificationThresholdMs: value })}
                        />
                    </Row>
                )}
            </Section>

            {channel.enabled && (
                <Section title={t("settings.notifications.remote.title")}>
                    <Row label={t("settings.notifications.remote.provider")}>
                        <Select
                            value={provider}
                            onChange={(value: RemoteNotificationChannelId) => setProvider(value)}
                            options={REMOTE_NOTIFICATION_CHANNELS.map((id) => ({
                                value: id,
                                disabled: !AVAILABLE_PROVIDERS.includes(id),
                                label: AVAILABLE_PROVIDERS.includes(id)
                                    ? t(`settings.notifications.providers.${id}`)
                                    : `${t(`settings.notifications.providers.${id}`)} · ${t("settings.notifications.remote.comingSoon")}`,
                            }))}
                        />
                    </Row>
                    <Row label={t("settings.notifications.remote.webhook")} testId="notifications-remote-webhook">
                        <span className="notifications-page__hint" data-testid="notifications-remote-hint">
                            {status?.endpointHint ?? t("settings.notifications.remote.notConfigured")}
                        </span>
                    </Row>
                    <div className="notifications-page__actions">
                        <Button onClick={openDialog}>{configureLabel}</Button>
                        <Button
                            onClick={() => void sendTest()}
                            loading={sending}
                            disabled={!status?.configured}
                            data-testid="notifications-remote-test"
                        >
                            {t("settings.notifications.remote.sendTest")}
                        </Button>
                        <Popconfirm
                            title={t("settings.notifications.remote.clearConfirm", { provider: providerName })}
                            okText={t("settings.notifications.remote.clear")}
                            cancelText={t("settings.notifications.remote.cancel")}
                            onConfirm={() => void clear()}
                        >
                            <Button danger disabled={!status?.configured}>
                                {t("settings.notifications.remote.clear")}
                            </Button>
                        </Popconfirm>
                    </div>
                </Section>
            )}

            <Section title={t("settings.notifications.sound.title")}>
                <Row label={t("settings.notifications.sound.enabled")}>
                    <Switch
                        checked={soundEnabled}
                        aria-label={t("settings.notifications.sound.enabled")}
                        onChange={(on) => apply({ notificationSoundEnabled: on })}
                    />
                </Row>
                {soundEnabled &&
                    SOUND_EVENTS.map((event) => (
                        <Row key={event} label={t(`settings.notifications.sound.events.${event}`)}>
                            <Select
                                value={soundMap[event]}
                                options={SOUND_NAMES.map((name) => ({ value: name, label: t(`settings.notifications.sound.names.${name}`) }))}
                                onChange={(value: SoundName) => apply({ notificationSoundMap: { ...soundMap, [event]: value } })}
                            />
                            <Button size="small" onClick={() => previewPlayer.play(soundMap[event])}>
                                {t("settings.notifications.sound.preview")}
                            </Button>
                        </Row>
                    ))}
            </Section>

            <FeishuDialog
                open={dialogOpen}
                provider={provider}
                status={status}
                commands={commands}
                onClose={() => setDialogOpen(false)}
                onSaved={(saved) => {
                    setStatus(saved);
                    setDialogOpen(false);
                    if (enableAfterSave) setChannel({ enabled: true });
                    setEnableAfterSave(false);
                }}
            />
        </div>
    );
}
