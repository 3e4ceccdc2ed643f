// The "searchIndex" settings page: the project's full-text index (its state, the instant-search
// switch, rebuild, pause or resume, delete) and the index cache (its folder, quota and clearing).
import { Button, Input, Popconfirm, Space, Switch, Tag, Typography } from "antd";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useAppStore } from "../../app/appStores";
import { showToast } from "../../toast/showToast";
import { pickFolder } from "../../bridge/commands";
import type { SettingsPageProps } from "../settings/settingsPageRegistry";
import { SettingsRow, SettingsSection } from "../settings/pages/settingsRows";
import { searchIndexCommands, type SearchIndexCommands } from "./searchIndexCommands";
import {
    PAGE_POLL_MS,
    formatBytes,
    formatQuotaGiB,
    isBuilding,
    parseQuotaGiB,
    quotaBytes,
    relocatedCacheRoot,
    sameProject,
    type ProjectSearchIndexStatus,
    type SearchIndexStorageStatus,
} from "./searchIndexModel";

const STATE_COLORS: Record<string, string> = {
    ready: "green",
    preflight: "blue",
    building: "blue",
    updating: "blue",
    paused: "orange",
    stale: "orange",
    failed: "red",
    unsupported: "red",
    disabled: "default",
};

export default function SearchIndexPage(_props: SettingsPageProps) {
    const projectPath = useAppStore((state) => state.currentProjectPath);
    return <SearchIndexPageView commands={searchIndexCommands} projectPath={projectPath} />;
}

function errorText(error: unknown): string {
    return error instanceof Error ? error.message : String(error);
}

export function SearchIndexPageView({ commands, projectPath }: { commands: SearchIndexCommands; projectPath: string | null }) {
    const { t } = useTranslation();
    const [status, setStatus] = useState<ProjectSearchIndexStatus | null>(null);
    const [loadError, setLoadError] = useState<string | null>(null);
    const [eventError, setEventError] = useState(false);
    const [storage, setStorage] = useState<SearchIndexStorageStatus | null>(null);
    const [quotaText, setQuotaText] = useState("");
    const [busy, setBusy] = useState(false);
    const project = useRef(projectPath);
    project.current = projectPath;

    const readStorage = useCallback(() => {
        void commands.storage().then(
            (loaded) => {
                setStorage(loaded);
                setQuotaText(formatQuotaGiB(loaded.quotaBytes));
            },
            (error: unknown) => setLoadError(errorText(error)),
        );
    }, [commands]);

    const readStatus = useCallback(() => {
        if (projectPath === null) return;
        void commands.status(projectPath).then(
            (loaded) => {
                if (sameProject(project.current, loaded.projectPath) || sameProject(project.current, projectPath)) {
                    setStatus(loaded);
                    setLoadError(null);
                }
            },
            (error: unknown) => setLoadError(errorText(error)),
        );
    }, [commands, projectPath]);

    useEffect(() => {
        setStatus(null);
        readStatus();
        readStorage();
    }, [readStatus, readStorage]);

    useEffect(() => {
        if (projectPath === null) return;
        let unlisten: (() => void) | null = null;
        let live = true;
        commands
            .onStatus((event) => {
                if (!sameProject(event.projectPath, project.current)) return;
                setStatus(event);
                if (event.state === "ready") readStorage();
            })
            .then(
                (stop) => {
                    if (live) unlisten = stop;
                    else stop();
                },
                () => setEventError(true),
            );
        return () => {
            live = false;
            unlisten?.();
        };
    }, [commands, projectPath, readStorage]);

    const building = isBuilding(status?.state);
    useEffect(() => {
        if (!building) return;
        const timer = setInterval(readStatus, PAGE_POLL_MS);
        return () => clearInterval(timer);
    }, [building, readStatus]);

    const run = async (action: () => Promise<ProjectSearchIndexStatus>, done?: string) => {
        setBusy(true);
        try {
            setStatus(await action());
            if (done !== undefined) showToast.success(t(done));
        } catch (error) {
            showToast.error(errorText(error));
        } finally {
            setBusy(false);
        }
    };
    const runStorage = async (action: () => Promise<SearchIndexStorageStatus>, done: string) => {
        setBusy(true);
        try {
            const next = await action();
            setStorage(next);
            setQuotaText(formatQuotaGiB(next.quotaBytes));
            showToast.success(t(done));
        } catch (error) {
            showToast.error(errorText(error));
        } finally {
            setBusy(false);
        }
    };

    if (projectPath === null) {
        return (
            <div data-settings-page="searchIndex">
                <Typography.Title level={4}>{t("settings.searchIndex.title")}</Typography.Title>
                <Typography.Paragraph data-index-open-project-first="">{t("settings.searchIndex.openProjectFirst")}</Typography.Paragraph>
            </div>
        );
    }
    const quota = parseQuotaGiB(quotaText);
    const state = status?.state;
    return (
        <div data-settings-page="searchIndex" style={{ display: "flex", flexDirection: "column", gap: 16 }}>
            <Typography.Title level={4}>{t("settings.searchIndex.title")}</Typography.Title>
            {loadError !== null && <Typography.Text type="danger">{t("settings.searchIndex.loadFailed", { error: loadError })}</Typography.Text>}
            {eventError && <Typography.Text type="warning">{t("settings.searchIndex.eventFailed")}</Typography.Text>}
            <SettingsSection title={t("settings.searchIndex.projectSection")} name="project">
                <SettingsRow label={t("settings.searchIndex.stateLabel")} name="state">
                    <span data-index-state={status === null ? "loading" : status.state}>
                        <Tag color={state === undefined ? "default" : STATE_COLORS[state]}>
                            {status === null ? t("settings.searchIndex.loading") : t(`settings.searchIndex.states.${status.state}`)}
                        </Tag>
                    </span>
                </SettingsRow>
                {status !== null && (
                    <SettingsRow label={t("settings.searchIndex.countsLabel")} name="counts">
                        <span data-index-counts="">
                            {t("settings.searchIndex.counts", {
                                indexed: status.indexedFiles,
                                total: status.totalFiles ?? status.processedFiles,
                                skipped: status.skippedFiles,
                                size: formatBytes(status.indexSizeBytes),
                            })}
                            {status.updatedAt !== null && ` · ${t("settings.searchIndex.updatedAt", { time: new Date(status.updatedAt).toLocaleString() })}`}
                        </span>
                    </SettingsRow>
                )}
                {status?.error != null && (
                    <Typography.Text type="danger" data-index-error="">
                        {status.error}
                    </Typography.Text>
                )}
                <SettingsRow label={t("settings.searchIndex.instantSearch")} hint={t("settings.searchIndex.instantSearchHint")} name="enabled">
                    <Switch
                        data-index-switch=""
                        checked={status?.enabled ?? false}
                        disabled={status === null || busy}
                        onChange={(enabled) =>
                            void run(() => commands.setEnabled(projectPath, enabled), enabled ? "settings.searchIndex.enabledSuccess" : "settings.searchIndex.disabledSuccess")
                        }
                    />
                </SettingsRow>
                <SettingsRow label={t("settings.searchIndex.autoIndexNewFolders")} name="auto">
                    <Tag>{t("settings.searchIndex.comingSoon")}</Tag>
                </SettingsRow>
                <Space wrap>
                    <Button data-index-rebuild="" disabled={building || busy} onClick={() => void run(() => commands.rebuild(projectPath), "settings.searchIndex.rebuildStarted")}>
                        {t("settings.searchIndex.rebuild")}
                    </Button>
                    {state === "paused" ? (
                        <Button data-index-resume="" disabled={busy} onClick={() => void run(() => commands.resume(projectPath))}>
                            {t("settings.searchIndex.resume")}
                        </Button>
                    ) : (
                        <Button data-index-pause="" disabled={!building || busy} onClick={() => void run(() => commands.pause(projectPath))}>
                            {t("settings.searchIndex.pause")}
                        </Button>
                    )}
                    <Popconfirm
                        title={t("settings.searchIndex.deleteConfirm")}
                        onConfirm={() =>
                            void run(async () => {
                                const next = await commands.remove(projectPath);
                                readStorage();
                                return next;
                            }, "settings.searchIndex.deleteSuccess")
                        }
                    >
                        <Button danger data-index-delete="" disabled={building || busy}>
                            {t("settings.searchIndex.delete")}
                        </Button>
                    </Popconfirm>
                </Space>
            </SettingsSection>
            <SettingsSection title={t("settings.searchIndex.storageSection")} name="storage">
                <SettingsRow label={t("settings.searchIndex.location")} name="location">
                    <Space>
                        <Typography.Text code data-index-cache-root="">
                            {storage?.cacheRoot ?? "…"}
                        </Typography.Text>
                        <Button
                            disabled={storage === null || busy}
                            onClick={() =>
                                void pickFolder().then(
                                    (folder) => {
                                        if (folder === null || storage === null) return;
                                        void runStorage(() => commands.setStorage(relocatedCacheRoot(folder), storage.quotaBytes), "settings.searchIndex.locationChanged");
                                    },
                                    (error: unknown) => showToast.error(errorText(error)),
                                )
                            }
                        >
                            {t("settings.searchIndex.changeLocation")}
                        </Button>
                    </Space>
                </SettingsRow>
                <SettingsRow label={t("settings.searchIndex.used")} name="used">
                    <span data-index-used="">{storage === null ? "…" : t("settings.searchIndex.usedValue", { used: formatBytes(storage.usedBytes), count: storage.projectCount })}</span>
                </SettingsRow>
                <SettingsRow label={t("settings.searchIndex.quota")} hint={t("settings.searchIndex.quotaHint")} name="quota">
                    <Space>
                        <Input
                            data-index-quota=""
                            style={{ width: 120 }}
                            suffix="GiB"
                            value={quotaText}
                            status={quota === null ? "error" : undefined}
                            onChange={(event) => setQuotaText(event.target.value)}
                        />
                        <Button
                            data-index-save-quota=""
                            disabled={quota === null || storage === null || busy}
                            onClick={() => {
                                if (quota === null || storage === null) return;
                                void runStorage(() => commands.setStorage(storage.cacheRoot, quotaBytes(quota)), "settings.searchIndex.quotaSaved");
                            }}
                        >
                            {t("settings.searchIndex.saveQuota")}
                        </Button>
                    </Space>
                </SettingsRow>
                <Popconfirm
                    title={t("settings.searchIndex.clearConfirm")}
                    onConfirm={() =>
                        void runStorage(async () => {
                            const next = await commands.clearCache();
                            setStatus(null);
                            readStatus();
                            return next;
                        }, "settings.searchIndex.cacheCleared")
                    }
                >
                    <Button danger disabled={busy}>
                        {t("settings.searchIndex.clearCache")}
                    </Button>
                </Popconfirm>
            </SettingsSection>
        </div>
    );
}
