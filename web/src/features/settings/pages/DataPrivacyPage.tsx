// The data and privacy page: what the usage-history ledger keeps and never keeps, and the terminal
// screenshot cache. The commands of both (usage storage status, rebuild and clear; the cache status
// and its cleanup) come with the usage and clipboard issues; until then each section shows that it
// is not available in this build.
import { Card, Empty, Typography } from "antd";
import { useTranslation } from "react-i18next";
import type { SettingsPageProps } from "../settingsPageRegistry";

export default function DataPrivacyPage(_props: SettingsPageProps) {
    const { t } = useTranslation();
    return (
        <div className="mivora-data-privacy-page" data-settings-page="dataPrivacy" style={{ display: "flex", flexDirection: "column", gap: 16 }}>
            <Typography.Title level={4}>{t("settings.dataPrivacy.title")}</Typography.Title>
            <Card title={t("settings.dataPrivacy.usage.title")} size="small" data-data-section="usage">
                <Typography.Paragraph>{t("settings.dataPrivacy.usage.keeps")}</Typography.Paragraph>
                <Typography.Paragraph>{t("settings.dataPrivacy.usage.neverKeeps")}</Typography.Paragraph>
                <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description={t("settings.dataPrivacy.notInThisBuild")} />
            </Card>
            <Card title={t("settings.dataPrivacy.screenshots.title")} size="small" data-data-section="screenshots">
                <Typography.Paragraph>{t("settings.dataPrivacy.screenshots.policy")}</Typography.Paragraph>
                <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description={t("settings.dataPrivacy.notInThisBuild")} />
            </Card>
        </div>
    );
}
