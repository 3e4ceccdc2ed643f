// The configuration dialog of a remote channel: webhook address and signing secret, both masked and
// never filled in from what is stored (the page never has them). Closing is refused while saving.
import { Alert, Input, Modal } from "antd";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../../../core/errorText";
import { showToast } from "../../../../toast/showToast";
import type { RemoteNotificationChannelId } from "../../settingsTypes";
import type { FeishuCredentialStatus, RemoteNotificationCommands } from "./commands";
import { canSaveDialog, saveArguments, type DialogFields } from "./notificationsModel";

const EMPTY: DialogFields = { webhook: "", secret: "", secretEdited: false };

export interface FeishuDialogProps {
    open: boolean;
    provider: RemoteNotificationChannelId;
    status: FeishuCredentialStatus | null;
    commands: RemoteNotificationCommands;
    onSaved(status: FeishuCredentialStatus): void;
    onClose(): void;
}

function MaskedField(props: { label: string; testId: string; value: string; placeholder: string; onChange(value: string): void }) {
    return (
        <label className="notifications-dialog__field">
            <span>{props.label}</span>
            <Input.Password
                autoComplete="off"
                data-testid={props.testId}
                value={props.value}
                placeholder={props.placeholder}
                onChange={(event) => props.onChange(event.target.value)}
            />
        </label>
    );
}

export function FeishuDialog({ open, provider, status, commands, onSaved, onClose }: FeishuDialogProps) {
    const { t } = useTranslation();
    const [fields, setFields] = useState<DialogFields>(EMPTY);
    const [saving, setSaving] = useState(false);
    const providerName = t(`settings.notifications.providers.${provider}`);

    const close = () => {
        if (saving) return;
        setFields(EMPTY);
        onClose();
    };

    const save = async () => {
        if (!canSaveDialog(fields, status, saving)) return;
        const { webhookUrl, signingSecret } = saveArguments(fields);
        setSaving(true);
        try {
            const saved = await commands.saveRemoteNotificationCredentials(provider, webhookUrl, signingSecret);
            setFields(EMPTY);
            showToast.success(t("settings.notifications.remote.saved"));
            onSaved(saved);
        } catch (error) {
            showToast.error(t("settings.notifications.remote.saveFailed", { error: errorText(error) }));
        } finally {
            setSaving(false);
        }
    };

    return (
        <Modal
            open={open}
            title={t("settings.notifications.remote.dialogTitle", { provider: providerName })}
            okText={t("settings.notifications.remote.save")}
            cancelText={t("settings.notifications.remote.cancel")}
            onOk={() => void save()}
            onCancel={close}
            confirmLoading={saving}
            okButtonProps={{ disabled: !canSaveDialog(fields, status, saving), id: "feishu-dialog-save" }}
            cancelButtonProps={{ disabled: saving }}
            closable={!saving}
            mask={{ closable: !saving }}
            keyboard={!saving}
            destroyOnHidden
        >
            <div className="notifications-dialog" data-testid="feishu-dialog">
                {status && !status.secureStorageAvailable && (
                    <Alert type="warning" showIcon title={t("settings.notifications.remote.secureStorageUnavailable")} />
                )}
                <MaskedField
                    label={t("settings.notifications.remote.webhookLabel")}
                    testId="feishu-webhook-input"
                    value={fields.webhook}
                    placeholder={t("settings.notifications.remote.webhookPlaceholder")}
                    onChange={(webhook) => setFields((current) => ({ ...current, webhook }))}
                />
                <MaskedField
                    label={t("settings.notifications.remote.secretLabel")}
                    testId="feishu-secret-input"
                    value={fields.secret}
                    placeholder={t(
                        status?.signingSecretConfigured
                            ? "settings.notifications.remote.secretKeepPlaceholder"
                            : "settings.notifications.remote.secretPlaceholder",
                    )}
                    onChange={(secret) => setFields((current) => ({ ...current, secret, secretEdited: true }))}
                />
            </div>
        </Modal>
    );
}
