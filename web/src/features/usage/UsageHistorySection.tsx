// The usage-history part of the data and privacy page: what the ledger keeps, its status, and the
// rebuild and clear actions (one at a time; clear asks first).
import { Alert, Button, Modal, Segmented, Space, Typography } from "antd";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../core/errorText";
import { clearAgentUsageHistory, getAgentUsageStorageStatus, rebuildAgentUsageHistory } from "./commands";
import type { AgentUsageStorageStatus, UsageHistoryScope } from "./usageTypes";

export function UsageHistorySection() {
    const { t } = useTranslation();
    const [status, setStatus] = useState<AgentUsageStorageStatus | null>(null);
    const [error, setError] = useState<string | null>(null);
    const [scope, setScope] = useState<UsageHistoryScope>("codex");
    const [busy, setBusy] = useState<"rebuild" | "clear" | null>(null);
    const [notice, setNotice] = useState<string | null>(null);
    const running = useRef(false);

    const load = useCallback(async () => {
        try {
            setStatus(await getAgentUsageStorageStatus());
            setError(null);
        } catch (e) {
            setError(t("settings.usageData.loadFailed", { error: errorText(e) }));
        }
    }, [t]);
    useEffect(() => void load(), [load]);

    const run = async (action: "rebuild" | "clear") => {
        if (running.current) return;
        running.current = true;
        setBusy(action);
        setNotice(null);
        try {
            setStatus(action === "rebuild" ? await rebuildAgentUsageHistory(scope) : await clearAgentUsageHistory(scope));
            setError(null);
            setNotice(t(action === "rebuild" ? "settings.usageData.rebuilt" : "settings.usageData.cleared"));
        } catch (e) {
            setError(t("settings.usageData.actionFailed", { error: errorText(e) }));
        } finally {
            running.current = false;
            setBusy(null);
        }
    };
    const confirmClear = () =>
        Modal.confirm({
            title: t("settings.usageData.clearConfirmTitle"),
            content: t("settings.usageData.clearConfirmDescription"),
            onOk: () => run("clear"),
        });
    const time = (ms: number | null) => (ms === null ? t("settings.usageData.never") : new Date(ms).toLocaleString());

    return (
        <div className="mivora-usage-history" data-usage-history="">
            <Typography.Paragraph>{t("settings.dataPrivacy.usage.keeps")}</Typography.Paragraph>
            <Typography.Paragraph>{t("settings.dataPrivacy.usage.neverKeeps")}</Typography.Paragraph>
            {error !== null && <Alert type="error" showIcon message={error} style={{ marginBottom: 8 }} />}
            {notice !== null && <Alert type="success" showIcon message={notice} style={{ marginBottom: 8 }} />}
            {status !== null && (
                <Space direction="vertical" size={2} style={{ marginBottom: 12 }}>
                    <Typography.Text data-usage-status="retained">{t("settings.usageData.retained", { count: status.retainedSessions })}</Typography.Text>
                    <Typography.Text data-usage-status="synced">{t("settings.usageData.lastSynced", { time: time(status.lastSyncedAtMs) })}</Typography.Text>
                    {status.clearedAtMs !== null && <Typography.Text data-usage-status="cleared">{t("settings.usageData.clearedAt", { time: time(status.clearedAtMs) })}</Typography.Text>}
                    {status.lastError !== null && <Typography.Text type="warning">{t("settings.usageData.lastError", { error: status.lastError })}</Typography.Text>}
                </Space>
            )}
            <Space wrap>
                <Segmented<UsageHistoryScope>
                    value={scope}
                    onChange={setScope}
                    aria-label={t("settings.usageData.scope")}
                    options={[
                        { value: "codex", label: t("settings.usageData.scopeCodex") },
                        { value: "all", label: t("settings.usageData.scopeAll") },
                    ]}
                />
                <Button onClick={() => void load()} data-action="usage-refresh">{t("settings.usageData.refresh")}</Button>
                <Button onClick={() => void run("rebuild")} loading={busy === "rebuild"} disabled={busy !== null} data-action="usage-rebuild">
                    {t("settings.usageData.rebuild")}
                </Button>
                <Button danger onClick={confirmClear} loading={busy === "clear"} disabled={busy !== null} data-action="usage-clear">
                    {t("settings.usageData.clear")}
                </Button>
            </Space>
        </div>
    );
}
