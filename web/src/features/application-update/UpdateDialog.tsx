// The update dialog: current and new version, release notes, progress, errors with the manual
// download links, and the one button (retry, or restart and install).
import { Alert, Button, Modal, Progress, Typography } from "antd";
import { useTranslation } from "react-i18next";
import { appStore } from "../../app/appStores";
import { RELEASES_PAGE_URL, versionDownloadPage } from "./releaseInfo";
import { openExternalUrl } from "./updateCommands";
import { formatBytes } from "./updateFlow";
import { dialogButtonOf, errorTitleKey, progressPhaseKey, showsManualLinks } from "./updateView";
import { applicationUpdates, useUpdateState } from "./windowUpdates";
import "./update.css";

/** Agent turns running in this window's sessions. */
function runningTurns(): number {
    return Object.values(appStore.getState().projectSessions)
        .flat()
        .filter((session) => session.status === "running").length;
}

export function UpdateDialog() {
    const { t, i18n } = useTranslation();
    const state = useUpdateState((s) => s);
    const flow = applicationUpdates();
    const locale = i18n.language;
    const button = dialogButtonOf(state);
    const phaseKey = progressPhaseKey(state.phase);
    const title = state.availableVersion !== null ? t("updater.updateAvailable", { version: state.availableVersion }) : t("updater.title");

    const install = () => {
        const running = runningTurns();
        if (running === 0) {
            void flow.install();
            return;
        }
        Modal.confirm({
            title: t("updater.confirmInstallTitle"),
            content: t("updater.runningTurnsWarning", { count: running }),
            okText: t("updater.installAnyway"),
            cancelText: t("updater.cancel"),
            onOk: () => void flow.install(),
        });
    };
    const press = () => {
        if (button.action === "install") install();
        else if (button.action === "retry") void flow.retry();
    };

    const amount =
        state.totalBytes !== null
            ? t("updater.downloadedSizeOfTotal", { downloaded: formatBytes(state.downloadedBytes, locale), total: formatBytes(state.totalBytes, locale) })
            : formatBytes(state.downloadedBytes, locale);
    const versionForLinks = state.availableVersion ?? state.currentVersion;

    return (
        <Modal
            open={state.modalOpen}
            title={title}
            closable={state.phase !== "installing"}
            maskClosable={state.phase !== "installing"}
            keyboard={state.phase !== "installing"}
            onCancel={() => flow.closeDialog()}
            footer={
                <Button type="primary" data-action="update-primary" disabled={button.disabled} loading={button.disabled && state.phase !== "error"} onClick={press}>
                    {t(button.key, { percent: state.percent ?? 0 })}
                </Button>
            }
            destroyOnHidden
        >
            <div data-update-dialog={state.phase} data-update-error-stage={state.errorStage ?? ""}>
                <div className="mivora-update-dialog-versions">
                    <Typography.Text type="secondary">{t("updater.currentVersion")}</Typography.Text>
                    <span data-update-current-version="">v{state.currentVersion}</span>
                    {state.availableVersion !== null && (
                        <>
                            <Typography.Text type="secondary">{t("updater.newVersion")}</Typography.Text>
                            <span data-update-new-version="">v{state.availableVersion}</span>
                        </>
                    )}
                </div>
                {(state.phase === "checking" || state.phase === "available") && <Typography.Paragraph>{t(state.phase === "checking" ? "settings.quickMenu.checkingForUpdate" : "updater.preparingDownload")}</Typography.Paragraph>}
                {state.releaseNotes !== null && state.releaseNotes !== "" && <div className="mivora-update-dialog-notes">{state.releaseNotes}</div>}
                {phaseKey !== null && (
                    <div data-update-progress="">
                        <Typography.Text>{t(phaseKey)}</Typography.Text>
                        <Progress percent={state.percent ?? 0} status={state.percent === null && state.phase === "downloading" ? "active" : undefined} showInfo={state.percent !== null} />
                        <Typography.Text type="secondary">{amount}</Typography.Text>
                    </div>
                )}
                {state.error !== null && (
                    <Alert
                        type="error"
                        showIcon
                        title={t(errorTitleKey(state.errorStage))}
                        description={<span className="mivora-update-dialog-error" data-update-error="">{state.error}</span>}
                    />
                )}
                {showsManualLinks(state.phase, state.errorStage) && (
                    <div className="mivora-update-dialog-links">
                        <a href={versionDownloadPage(versionForLinks)} data-update-link="mirror" onClick={(event) => { event.preventDefault(); void openExternalUrl(versionDownloadPage(versionForLinks)); }}>
                            {t("updater.downloadFromMirror")}
                        </a>
                        <a href={RELEASES_PAGE_URL} data-update-link="manual" onClick={(event) => { event.preventDefault(); void openExternalUrl(RELEASES_PAGE_URL); }}>
                            {t("updater.manualDownload")}
                        </a>
                    </div>
                )}
            </div>
        </Modal>
    );
}
