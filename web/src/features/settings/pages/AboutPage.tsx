// The about page: the product, its version and id, what it does, the agents it supports, the
// project page, the update check, copy diagnostics and the open-source notices.
import { Button, Card, Descriptions, Space, Tag, Typography } from "antd";
import { CopyOutlined, GithubOutlined, GlobalOutlined, SyncOutlined } from "@ant-design/icons";
import { useTranslation } from "react-i18next";
import { showToast } from "../../../toast/showToast";
import { APP_ID, APP_NAME, APP_VERSION, PROJECT_PAGE_URL } from "../../application-update/releaseInfo";
import { openExternalUrl } from "../../application-update/updateCommands";
import { checkForUpdatesNow } from "../../application-update/windowUpdates";
import type { SettingsPageProps } from "../settingsPageRegistry";
import { AGENT_REGISTRY } from "./agents/agentRegistry";
import { copyToClipboard } from "./agents/launchCommand";
import { diagnosticsText, OPEN_SOURCE_NOTICES } from "./about/diagnostics";

const CAPABILITY_CARDS = ["terminals", "agents", "notifications", "recovery"] as const;

export default function AboutPage(_props: SettingsPageProps) {
    const { t } = useTranslation();
    const copyDiagnostics = () => {
        copyToClipboard(diagnosticsText(navigator.userAgent, new Date())).then(
            () => showToast.success(t("settings.about.diagnosticsCopied")),
            () => showToast.error(t("settings.about.copyFailed")),
        );
    };
    return (
        <div className="mivora-about-page" data-settings-page="about" style={{ display: "flex", flexDirection: "column", gap: 16 }}>
            <div>
                <Typography.Title level={3} style={{ marginBottom: 0 }}>
                    {APP_NAME} <Typography.Text type="secondary" data-about-version="">v{APP_VERSION}</Typography.Text>
                </Typography.Title>
                <Typography.Paragraph type="secondary">{t("settings.about.description")}</Typography.Paragraph>
                <Space wrap>
                    <Button icon={<GlobalOutlined />} disabled>
                        {t("settings.about.website")}
                    </Button>
                    <Button icon={<GithubOutlined />} onClick={() => void openExternalUrl(PROJECT_PAGE_URL)} data-action="about-project-page">
                        {t("settings.about.projectPage")}
                    </Button>
                    <Button icon={<SyncOutlined />} onClick={() => void checkForUpdatesNow()} data-action="about-check-updates">
                        {t("settings.about.checkForUpdates")}
                    </Button>
                </Space>
            </div>
            <div style={{ display: "grid", gridTemplateColumns: "repeat(auto-fill, minmax(200px, 1fr))", gap: 12 }}>
                {CAPABILITY_CARDS.map((card) => (
                    <Card key={card} size="small" title={t(`settings.about.capabilities.${card}.title`)}>
                        <Typography.Text type="secondary">{t(`settings.about.capabilities.${card}.description`)}</Typography.Text>
                    </Card>
                ))}
            </div>
            <div>
                <Typography.Title level={5}>{t("settings.about.supportedAgents")}</Typography.Title>
                <Space wrap>
                    {AGENT_REGISTRY.map((entry) => (
                        <Tag key={entry.id} color={entry.brandColor}>
                            {entry.displayName}
                        </Tag>
                    ))}
                </Space>
            </div>
            <Descriptions title={t("settings.about.softwareInfo")} column={1} size="small" bordered>
                <Descriptions.Item label={t("settings.about.version")}>v{APP_VERSION}</Descriptions.Item>
                <Descriptions.Item label={t("settings.about.appId")}>{APP_ID}</Descriptions.Item>
            </Descriptions>
            <div>
                <Button icon={<CopyOutlined />} onClick={copyDiagnostics} data-action="about-copy-diagnostics">
                    {t("settings.about.copyDiagnostics")}
                </Button>
            </div>
            <div>
                <Typography.Title level={5}>{t("settings.about.openSource")}</Typography.Title>
                <Typography.Paragraph type="secondary">{t("settings.about.license")}</Typography.Paragraph>
                <ul style={{ margin: 0 }}>
                    {OPEN_SOURCE_NOTICES.map((notice) => (
                        <li key={notice.name}>
                            {notice.name} <Typography.Text type="secondary">({notice.license})</Typography.Text>
                        </li>
                    ))}
                </ul>
            </div>
        </div>
    );
}
