// The archive of every project's sessions: search, agent and project filters, order, groups by
// project in pages, restore one or the selection, delete one, or delete the whole archive.
import { useMemo, useState } from "react";
import { Button, Checkbox, Collapse, Empty, Input, Modal, Pagination, Select, Space, Typography } from "antd";
import { useTranslation } from "react-i18next";
import { appStore, useAppStore } from "../../../app/appStores";
import type { SettingsPageProps } from "../settingsPageRegistry";
import {
    agentKeyLabel,
    archiveTime,
    archivedRows,
    deleteAllArchived,
    deleteArchived,
    filterChoices,
    filteredRows,
    keepExisting,
    pageGroups,
    PAGE_SIZES,
    restoreArchived,
    type ArchiveSort,
    type PageSize,
} from "./archived/archivedSessions";

function restore(ids: ReadonlySet<string>) {
    const state = appStore.getState();
    appStore.setState(restoreArchived({ projectSessions: state.projectSessions, projectArchivedSessions: state.projectArchivedSessions }, ids));
}

function remove(ids: ReadonlySet<string>) {
    appStore.setState({ projectArchivedSessions: deleteArchived(appStore.getState().projectArchivedSessions, ids) });
}

export default function ArchivedSessionsPage(_props: SettingsPageProps) {
    const { t, i18n } = useTranslation();
    const archive = useAppStore((state) => state.projectArchivedSessions);
    const [text, setText] = useState("");
    const [agent, setAgent] = useState<string | null>(null);
    const [project, setProject] = useState<string | null>(null);
    const [sort, setSort] = useState<ArchiveSort>("recent");
    const [page, setPage] = useState(0);
    const [pageSize, setPageSize] = useState<PageSize>(20);
    const [chosen, setChosen] = useState<Set<string>>(new Set());

    const rows = useMemo(() => archivedRows(archive), [archive]);
    const choices = useMemo(() => filterChoices(rows), [rows]);
    const shown = useMemo(() => filteredRows(rows, { text, agent, project, sort }), [rows, text, agent, project, sort]);
    const lastPage = Math.max(0, Math.ceil(shown.length / pageSize) - 1);
    const currentPage = Math.min(page, lastPage);
    const groups = pageGroups(shown, currentPage, pageSize);
    const visibleIds = groups.flatMap((group) => group.rows.map((row) => row.session.id));
    const selection = keepExisting(chosen, rows);
    const allVisibleChosen = visibleIds.length > 0 && visibleIds.every((id) => selection.has(id));
    const now = Date.now();

    const toggle = (id: string, on: boolean) => {
        const next = new Set(selection);
        if (on) next.add(id);
        else next.delete(id);
        setChosen(next);
    };
    const timeText = (at: number) => {
        const when = archiveTime(at, now);
        const clock = when.time.toLocaleTimeString(i18n.language, { hour: "2-digit", minute: "2-digit" });
        return when.key === null ? when.time.toLocaleDateString(i18n.language) : t(when.key, { time: clock });
    };
    const confirmDelete = (ids: Set<string>) =>
        Modal.confirm({
            title: t("settings.archived.deleteConfirmTitle"),
            content: t("settings.archived.deleteConfirm"),
            okButtonProps: { danger: true },
            okText: t("settings.archived.delete"),
            cancelText: t("settings.archived.cancel"),
            onOk: () => remove(ids),
        });
    const confirmDeleteAll = () =>
        Modal.confirm({
            title: t("settings.archived.deleteAllConfirmTitle"),
            content: t("settings.archived.deleteAllConfirm", { count: rows.length }),
            okButtonProps: { danger: true },
            okText: t("settings.archived.deleteAll"),
            cancelText: t("settings.archived.cancel"),
            onOk: () => appStore.setState({ projectArchivedSessions: deleteAllArchived(appStore.getState().projectArchivedSessions) }),
        });

    return (
        <div className="mivora-archived-page" data-settings-page="archived">
            <Typography.Title level={4}>{t("settings.archived.title")}</Typography.Title>
            <Typography.Paragraph type="secondary">{t("settings.archived.description")}</Typography.Paragraph>
            <Space wrap style={{ marginBottom: 12 }}>
                <Input.Search allowClear placeholder={t("settings.archived.search")} value={text} onChange={(event) => setText(event.target.value)} style={{ width: 220 }} />
                <Select
                    style={{ minWidth: 150 }}
                    value={agent ?? ""}
                    onChange={(value: string) => setAgent(value === "" ? null : value)}
                    options={[{ value: "", label: t("settings.archived.allAgents") }, ...choices.agents.map((key) => ({ value: key, label: agentKeyLabel(key) }))]}
                />
                <Select
                    style={{ minWidth: 150 }}
                    value={project ?? ""}
                    onChange={(value: string) => setProject(value === "" ? null : value)}
                    options={[{ value: "", label: t("settings.archived.allProjects") }, ...choices.projects.map((entry) => ({ value: entry.path, label: entry.label }))]}
                />
                <Select
                    style={{ minWidth: 130 }}
                    value={sort}
                    onChange={(value: ArchiveSort) => setSort(value)}
                    options={(["recent", "oldest", "name"] as const).map((value) => ({ value, label: t(`settings.archived.sort.${value}`) }))}
                />
            </Space>
            <Space wrap style={{ marginBottom: 12 }}>
                <Checkbox
                    checked={allVisibleChosen}
                    disabled={visibleIds.length === 0}
                    onChange={(event) => {
                        const next = new Set(selection);
                        for (const id of visibleIds) event.target.checked ? next.add(id) : next.delete(id);
                        setChosen(next);
                    }}
                    data-action="archived-select-page"
                >
                    {t("settings.archived.selectPage")}
                </Checkbox>
                <Button disabled={selection.size === 0} onClick={() => { restore(selection); setChosen(new Set()); }} data-action="archived-restore-selected">
                    {t("settings.archived.restoreSelected", { count: selection.size })}
                </Button>
                <Button danger disabled={rows.length === 0} onClick={confirmDeleteAll} data-action="archived-delete-all">
                    {t("settings.archived.deleteAll")}
                </Button>
            </Space>
            {shown.length === 0 ? (
                <Empty description={t(rows.length === 0 ? "settings.archived.empty" : "settings.archived.noMatches")} />
            ) : (
                <>
                    <Collapse
                        defaultActiveKey={groups.map((group) => group.projectPath)}
                        items={groups.map((group) => ({
                            key: group.projectPath,
                            label: (
                                <span title={group.projectPath}>
                                    {group.projectLabel} <Typography.Text type="secondary">({group.rows.length})</Typography.Text>
                                </span>
                            ),
                            children: group.rows.map((row) => (
                                <div key={row.session.id} className="mivora-archived-row" data-archived-session={row.session.id} style={{ display: "flex", alignItems: "center", gap: 8, padding: "4px 0" }}>
                                    <Checkbox checked={selection.has(row.session.id)} onChange={(event) => toggle(row.session.id, event.target.checked)} />
                                    <span style={{ flex: 1, minWidth: 0, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>{row.session.name}</span>
                                    <Typography.Text type="secondary">{agentKeyLabel(row.agentKey)}</Typography.Text>
                                    <Typography.Text type="secondary">{timeText(row.archivedAt)}</Typography.Text>
                                    <Button size="small" onClick={() => restore(new Set([row.session.id]))} data-action="archived-restore">
                                        {t("settings.archived.restore")}
                                    </Button>
                                    <Button size="small" danger onClick={() => confirmDelete(new Set([row.session.id]))} data-action="archived-delete">
                                        {t("settings.archived.delete")}
                                    </Button>
                                </div>
                            )),
                        }))}
                    />
                    <Pagination
                        style={{ marginTop: 12 }}
                        current={currentPage + 1}
                        pageSize={pageSize}
                        total={shown.length}
                        showSizeChanger
                        pageSizeOptions={PAGE_SIZES.map(String)}
                        onChange={(next, size) => {
                            setPage(next - 1);
                            if (size !== pageSize) setPageSize(size as PageSize);
                        }}
                    />
                </>
            )}
        </div>
    );
}
