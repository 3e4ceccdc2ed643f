// The hooks page: one agent's hook entries of the project and the user configuration, a search and
// an event filter, groups by source, a detail view with delete (Claude), the repair of the global
// hook, the migration of the project's hooks, and Codex's status connection.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Button, Collapse, Empty, Input, Modal, Segmented, Select, Space, Tag, Typography } from "antd";
import { useTranslation } from "react-i18next";
import { useAppStore } from "../../app/appStores";
import { agentProfileOf } from "../../agents/agentProfiles";
import { errorText } from "../../core/errorText";
import { showToast } from "../../toast/showToast";
import type { SettingsPageProps } from "../settings/settingsPageRegistry";
import { agentHookCommands, type AgentHookCommands } from "./commands";
import {
    codexHealthAfterCallback,
    codexHealthAfterCheck,
    filterHooks,
    groupBySource,
    hookEvents,
    hookScopeCounts,
    hookSource,
    hookSummary,
    HOOK_AGENTS,
    isCodexCallback,
    type CodexHealth,
    type HookAgent,
    type HookCatalog,
    type HookDetail,
    type HookFilters,
    type HookInfo,
} from "./agentHooks";

function agentName(agent: HookAgent): string {
    return agentProfileOf(agent)?.displayName ?? agent;
}

// The configuration id under which a Codex hook callback was seen during this run of the window.
let codexCallbackSeenFor: string | null = null;
let lastCheckedConfigurationId: string | null = null;

function CodexHealthSection({ commands }: { commands: AgentHookCommands }) {
    const { t } = useTranslation();
    const [health, setHealth] = useState<CodexHealth>("unchecked");
    const [configPath, setConfigPath] = useState<string | null>(null);
    const [detail, setDetail] = useState<string | null>(null);
    const [checking, setChecking] = useState(false);
    useEffect(() => {
        let stop: (() => void) | null = null;
        let gone = false;
        void commands
            .onAgentStatus((payload) => {
                if (!isCodexCallback(payload)) return;
                codexCallbackSeenFor = lastCheckedConfigurationId;
                setHealth(codexHealthAfterCallback);
            })
            .then((unlisten) => {
                if (gone) unlisten();
                else stop = unlisten;
            });
        return () => {
            gone = true;
            stop?.();
        };
    }, [commands]);
    const check = () => {
        setChecking(true);
        commands
            .ensureStatusHook("codex")
            .then(
                (status) => {
                    lastCheckedConfigurationId = status.codexActivation?.configurationId ?? null;
                    setHealth(codexHealthAfterCheck(status, codexCallbackSeenFor));
                    setConfigPath(status.configPath);
                    setDetail(status.detail);
                },
                (error) => {
                    setHealth("error");
                    setDetail(errorText(error));
                },
            )
            .finally(() => setChecking(false));
    };
    return (
        <div className="mivora-hooks-codex" data-codex-health={health} style={{ margin: "12px 0" }}>
            <Space wrap>
                <Typography.Text strong>{t("settings.hooks.health.title")}</Typography.Text>
                <Tag color={health === "observed" ? "green" : health === "error" ? "red" : health === "disabled" ? "orange" : "default"}>{t(`settings.hooks.health.${health}`)}</Tag>
                <Button size="small" loading={checking} onClick={check}>
                    {t("settings.hooks.health.check")}
                </Button>
            </Space>
            {configPath && <div><Typography.Text type="secondary" code>{configPath}</Typography.Text></div>}
            {detail && health === "error" && <div><Typography.Text type="danger">{detail}</Typography.Text></div>}
        </div>
    );
}

function HookDetailModal({ agent, hook, projectPath, commands, onClose, onDeleted }: { agent: HookAgent; hook: HookInfo; projectPath: string | null; commands: AgentHookCommands; onClose(): void; onDeleted(): void }) {
    const { t } = useTranslation();
    const [detail, setDetail] = useState<HookDetail | null>(null);
    useEffect(() => {
        commands.detail(agent, hook.scope, hook.id, projectPath).then(setDetail, (error) => showToast.error(errorText(error)));
    }, [agent, hook, projectPath, commands]);
    const source = hookSource(hook.command);
    const remove = () =>
        Modal.confirm({
            title: t("settings.hooks.confirmDelete"),
            okButtonProps: { danger: true },
            okText: t("settings.hooks.delete"),
            onOk: () =>
                commands.deleteClaude(hook.scope, hook.id, projectPath).then(
                    () => {
                        showToast.success(t("settings.hooks.deleteSuccess"));
                        onDeleted();
                    },
                    (error) => showToast.error(t("settings.hooks.deleteFailed", { error: errorText(error) })),
                ),
        });
    return (
        <Modal open title={t("settings.hooks.detailTitle")} onCancel={onClose} footer={null} width={640}>
            <div className="mivora-hook-detail" data-hook-detail={hook.id} data-hook-source={source}>
                <p>
                    <Tag>{t(`settings.hooks.sources.${source}`)}</Tag>
                    <Typography.Text type="secondary">{t("settings.hooks.sourceNote")}</Typography.Text>
                </p>
                <p>
                    {t("settings.hooks.event")}: <Typography.Text code>{hook.event}</Typography.Text>
                    {hook.matcher !== "" && (
                        <>
                            {" "}
                            {t("settings.hooks.matcher")}: <Typography.Text code>{hook.matcher}</Typography.Text>
                        </>
                    )}
                </p>
                <p>
                    {t("settings.hooks.command")}: <Typography.Text code>{hook.command}</Typography.Text>
                </p>
                <p>
                    {t("settings.hooks.configPath")}: <Typography.Text code>{hook.configPath}</Typography.Text>
                </p>
                {detail && <pre style={{ maxHeight: 240, overflow: "auto" }}>{detail.rawConfig}</pre>}
                <Space>
                    <Button
                        onClick={() =>
                            commands.openPath(hook.configPath).catch((error) => showToast.error(t("settings.hooks.openConfigFailed", { error: errorText(error) })))
                        }
                    >
                        {t("settings.hooks.openConfig")}
                    </Button>
                    {agent === "claude" ? (
                        <Button danger data-hook-action="delete" onClick={remove}>
                            {t("settings.hooks.delete")}
                        </Button>
                    ) : (
                        <Typography.Text type="secondary">{t("settings.hooks.deleteClaudeOnly")}</Typography.Text>
                    )}
                </Space>
            </div>
        </Modal>
    );
}

export function HooksView({ commands = agentHookCommands }: { commands?: AgentHookCommands }) {
    const { t } = useTranslation();
    const projectPath = useAppStore((state) => state.currentProjectPath);
    const [agent, setAgent] = useState<HookAgent>("claude");
    const [filters, setFilters] = useState<HookFilters>({ scope: "all", event: "all", search: "" });
    const [catalog, setCatalog] = useState<HookCatalog | null>(null);
    const [loading, setLoading] = useState(false);
    const [open, setOpen] = useState<HookInfo | null>(null);
    const round = useRef(0);

    const load = useCallback(() => {
        const mine = ++round.current;
        setLoading(true);
        commands
            .list(agent, projectPath)
            .then(
                (answer) => mine === round.current && setCatalog(answer),
                (error) => {
                    if (mine !== round.current) return;
                    setCatalog(null);
                    showToast.error(t("settings.hooks.loadFailed", { error: errorText(error) }));
                },
            )
            .finally(() => mine === round.current && setLoading(false));
    }, [agent, projectPath, commands, t]);
    useEffect(() => {
        setFilters({ scope: "all", event: "all", search: "" });
        load();
    }, [load]);

    const hooks = catalog?.hooks ?? [];
    const shown = useMemo(() => filterHooks(hooks, filters), [hooks, filters]);
    const counts = useMemo(() => hookScopeCounts(hooks, filters), [hooks, filters]);
    const events = useMemo(() => hookEvents(hooks), [hooks]);
    const summary = hookSummary(shown);

    const repair = () =>
        commands.repair(agent, projectPath).then(
            (answer) => {
                setCatalog(answer);
                setFilters((current) => ({ ...current, scope: "user" }));
                showToast.success(t("settings.hooks.repairSuccess", { agent: agentName(agent) }));
            },
            (error) => showToast.error(t("settings.hooks.repairFailedWithError", { error: errorText(error) })),
        );
    const migrate = () => {
        if (projectPath === null) return;
        Modal.confirm({
            title: t("settings.hooks.migrate"),
            content: t("settings.hooks.migrateConfirm"),
            onOk: () =>
                commands.migrate(projectPath).then(
                    (result) => {
                        setCatalog(result.catalog);
                        showToast.success(t("settings.hooks.migrationSuccess", { count: result.removedCount }));
                    },
                    (error) => showToast.error(t("settings.hooks.migrationFailed", { error: errorText(error) })),
                ),
        });
    };

    return (
        <div className="mivora-hooks-page" data-settings-page-body="hooks">
            <Typography.Title level={4}>{t("settings.hooks.title")}</Typography.Title>
            <Typography.Paragraph type="secondary">{t("settings.hooks.description")}</Typography.Paragraph>
            <Segmented value={agent} onChange={(value) => setAgent(value as HookAgent)} options={HOOK_AGENTS.map((id) => ({ value: id, label: <span data-hook-agent={id}>{agentName(id)}</span> }))} />
            <Space wrap style={{ margin: "12px 0" }}>
                <Segmented
                    value={filters.scope}
                    onChange={(value) => setFilters({ ...filters, scope: value as HookFilters["scope"] })}
                    options={[
                        { value: "all", label: t("settings.scope.all") },
                        { value: "workspace", label: `${t("settings.scope.workspace")} (${counts.workspace})`, disabled: projectPath === null },
                        { value: "user", label: `${t("settings.scope.user")} (${counts.user})` },
                    ]}
                />
                <Input.Search allowClear aria-label="search" placeholder={t("settings.hooks.search")} value={filters.search} onChange={(e) => setFilters({ ...filters, search: e.target.value })} style={{ width: 240 }} />
                <Select
                    style={{ minWidth: 160 }}
                    value={filters.event}
                    onChange={(event: string) => setFilters({ ...filters, event })}
                    options={[{ value: "all", label: t("settings.hooks.allEvents") }, ...events.map((event) => ({ value: event, label: event }))]}
                />
                <Button onClick={load} loading={loading}>
                    {t("settings.hooks.refresh")}
                </Button>
                <Button onClick={() => void repair()}>{t("settings.hooks.repair")}</Button>
                {agent === "claude" && projectPath !== null && <Button onClick={migrate}>{t("settings.hooks.migrate")}</Button>}
            </Space>
            <Typography.Paragraph type="secondary" data-hook-summary>
                {t("settings.hooks.summary", summary)}
            </Typography.Paragraph>
            {agent === "codex" && <CodexHealthSection commands={commands} />}
            {shown.length === 0 ? (
                <Empty description={t("settings.hooks.empty")} />
            ) : (
                <Collapse
                    defaultActiveKey={["mivora", "orca", "pebrel", "other"]}
                    items={groupBySource(shown).map((group) => ({
                        key: group.source,
                        label: (
                            <span data-hook-group={group.source}>
                                {t(`settings.hooks.sources.${group.source}`)} ({group.hooks.length})
                            </span>
                        ),
                        children: group.hooks.map((hook) => (
                            <div key={`${hook.scope}:${hook.id}`} className="mivora-hook-row" data-hook-id={hook.id} style={{ cursor: "pointer", padding: "4px 0" }} onClick={() => setOpen(hook)}>
                                <Space wrap>
                                    <Typography.Text strong>{hook.name}</Typography.Text>
                                    <Tag>{t(`settings.scope.${hook.scope === "workspace" ? "workspace" : "user"}`)}</Tag>
                                    <Typography.Text type="secondary" code>
                                        {hook.commandPreview}
                                    </Typography.Text>
                                </Space>
                            </div>
                        )),
                    }))}
                />
            )}
            {open !== null && (
                <HookDetailModal
                    agent={agent}
                    hook={open}
                    projectPath={projectPath}
                    commands={commands}
                    onClose={() => setOpen(null)}
                    onDeleted={() => {
                        setOpen(null);
                        load();
                    }}
                />
            )}
        </div>
    );
}

export default function HooksPage(_props: SettingsPageProps) {
    return <HooksView />;
}
