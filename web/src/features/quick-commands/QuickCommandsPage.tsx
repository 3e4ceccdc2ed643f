// The settings page of the open project's quick commands: list, search, add, edit, delete and
// refresh. A save or delete first checks that the window still shows the command's project.
import { useCallback, useEffect, useMemo, useState } from "react";
import { Button, Empty, Input, Modal, Space, Tag, Typography } from "antd";
import { useTranslation } from "react-i18next";
import { appStore, useAppStore } from "../../app/appStores";
import { agentProfileOf } from "../../agents/agentProfiles";
import { listen } from "../../bridge";
import { errorText } from "../../core/errorText";
import { showToast } from "../../toast/showToast";
import type { SettingsPageProps } from "../settings/settingsPageRegistry";
import { quickCommandCommands, type QuickCommandCommands } from "./commands";
import { QuickCommandEditor } from "./QuickCommandEditor";
import { trustCommand } from "./quickCommandUsage";
import { belongsTo, normalizeSearchText, type QuickCommand } from "./quickCommands";

const currentProject = () => appStore.getState().currentProjectPath;

export function QuickCommandsView({ commands = quickCommandCommands }: { commands?: QuickCommandCommands }) {
    const { t } = useTranslation();
    const projectPath = useAppStore((state) => state.currentProjectPath);
    const [list, setList] = useState<QuickCommand[]>([]);
    const [search, setSearch] = useState("");
    const [editor, setEditor] = useState<{ editing: QuickCommand | null; projectPath: string | null } | null>(null);

    const load = useCallback(() => {
        if (projectPath === null) {
            setList([]);
            return;
        }
        commands.load(projectPath).then(
            (loaded) => {
                if (currentProject() === projectPath) setList(loaded.filter((command) => belongsTo(command, projectPath)));
            },
            (error) => showToast.error({ key: "quick-commands-load-error", title: t("quickCommands.loadFailed"), description: errorText(error), duration: 8 }),
        );
    }, [commands, projectPath, t]);
    useEffect(() => load(), [load]);
    useEffect(() => {
        let unlisten: (() => void) | null = null;
        let gone = false;
        void listen("quick-commands-updated", () => load())
            .then((stop) => (gone ? stop() : (unlisten = stop)))
            .catch(() => undefined);
        return () => {
            gone = true;
            unlisten?.();
        };
    }, [load]);

    const shown = useMemo(() => {
        const q = normalizeSearchText(search);
        if (q === "") return list;
        return list.filter((c) => normalizeSearchText(c.label).includes(q) || normalizeSearchText(c.command).includes(q));
    }, [list, search]);

    const stillShown = (project: string | null) => {
        if (project !== null && currentProject() === project) return true;
        showToast.error({ key: "quick-commands-project-changed", title: t("quickCommands.projectChanged"), duration: 8 });
        return false;
    };

    const save = async (command: QuickCommand, previous: QuickCommand | null): Promise<boolean> => {
        if (!stillShown(command.scope.repositoryId)) return false;
        try {
            await commands.save(command, previous?.scope ?? null);
            trustCommand(command.scope.repositoryId, command.id, command.command);
            load();
            return true;
        } catch (error) {
            showToast.error({ key: "quick-commands-save-error", title: t("quickCommands.saveFailed"), description: errorText(error), duration: 8 });
            return false;
        }
    };

    const remove = (command: QuickCommand) => {
        Modal.confirm({
            title: t("quickCommands.deleteConfirmTitle"),
            content: command.label,
            okText: t("quickCommands.delete"),
            cancelText: t("quickCommands.cancel"),
            onOk: async () => {
                if (!stillShown(command.scope.repositoryId)) return;
                try {
                    await commands.remove(command.id, command.scope);
                    load();
                } catch (error) {
                    showToast.error({ key: "quick-commands-delete-error", title: t("quickCommands.deleteFailed"), description: errorText(error), duration: 8 });
                }
            },
        });
    };

    return (
        <div className="mivora-settings-page" data-settings-page="quickCommands">
            <Typography.Title level={4}>{t("settings.menu.quickCommands")}</Typography.Title>
            <Typography.Paragraph type="secondary">{t("quickCommands.projectStorageHint")}</Typography.Paragraph>
            <Space style={{ marginBottom: 12 }}>
                <Input.Search aria-label="search" allowClear placeholder={t("quickCommands.search")} value={search} onChange={(e) => setSearch(e.target.value)} />
                <Button type="primary" data-quick-command-action="add" disabled={projectPath === null} onClick={() => setEditor({ editing: null, projectPath })}>
                    {t("quickCommands.add")}
                </Button>
                <Button data-quick-command-action="refresh" onClick={load}>
                    {t("quickCommands.refresh")}
                </Button>
            </Space>
            {projectPath === null && <Typography.Paragraph>{t("quickCommands.selectProjectToAdd")}</Typography.Paragraph>}
            {shown.length === 0 ? (
                <Empty description={t("quickCommands.empty")} />
            ) : (
                <div className="mivora-quick-command-list">
                    {shown.map((command) => (
                        <div key={command.id} className="mivora-quick-command-row" data-quick-command={command.id} style={{ display: "flex", gap: 8, alignItems: "center", padding: "6px 0" }}>
                            <Tag>{command.action === "agent-prompt" ? (agentProfileOf(command.agentId)?.displayName ?? command.agentId ?? "") : t("quickCommands.actionTerminal")}</Tag>
                            <strong>{command.label}</strong>
                            <code style={{ flex: 1, whiteSpace: "pre-wrap", overflow: "hidden" }}>{command.command}</code>
                            <Button size="small" data-quick-command-action="edit" onClick={() => setEditor({ editing: command, projectPath })}>
                                {t("quickCommands.edit")}
                            </Button>
                            <Button size="small" danger data-quick-command-action="delete" onClick={() => remove(command)}>
                                {t("quickCommands.delete")}
                            </Button>
                        </div>
                    ))}
                </div>
            )}
            {editor !== null && <QuickCommandEditor projectPath={editor.projectPath} editing={editor.editing} onCancel={() => setEditor(null)} onSave={save} />}
        </div>
    );
}

export default function QuickCommandsPage(_props: SettingsPageProps) {
    return <QuickCommandsView />;
}
