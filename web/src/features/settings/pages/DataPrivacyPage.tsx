// The data and privacy page: the usage-history ledger (what it keeps and never keeps, its status,
// rebuild and clear) and the terminal screenshot cache. The cache's commands come with the
// clipboard issue; until then its section shows that it is not available in this build.
import { Card, Empty, Typography } from "antd";
import { useTranslation } from "react-i18next";
import { UsageHistorySection } from "../../usage/UsageHistorySection";
import type { SettingsPageProps } from "../settingsPageRegistry";

export default function DataPrivacyPage(_props: SettingsPageProps) {
    const { t } = useTranslation();
    return (
        <div className="mivora-data-privacy-page" data-settings-page="dataPrivacy" style={{ display: "flex", flexDirection: "column", gap: 16 }}>
            <Typography.Title level={4}>{t("settings.dataPrivacy.title")}</Typography.Title>
            <Card title={t("settings.dataPrivacy.usage.title")} size="small" data-data-section="usage">
                <UsageHistorySection />
            </Card>
            <Card title={t("settings.dataPrivacy.screenshots.title")} size="small" data-data-section="screenshots">
                <Typography.Paragraph>{t("settings.dataPrivacy.screenshots.policy")}</Typography.Paragraph>
                <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description={t("settings.dataPrivacy.notInThisBuild")} />
            </Card>
        </div>
    );
}
