// The MCP servers page: one agent's servers of every scope, a search, the form to add or edit one,
// delete, test, and the agent's configuration file. Values of "env" and "headers" never appear in
// the list; the form shows them only when asked to.
import { useCallback, useEffect, useMemo, useState } from "react";
import { Button, Empty, Input, Modal, Radio, Segmented, Select, Space, Tag, Typography } from "antd";
import { useTranslation } from "react-i18next";
import { useAppStore } from "../../app/appStores";
import { agentProfileOf } from "../../agents/agentProfiles";
import { errorText } from "../../core/errorText";
import { showToast } from "../../toast/showToast";
import type { SettingsPageProps } from "../settings/settingsPageRegistry";
import { mcpServerCommands, type McpServerCommands } from "./commands";
import {
    configFromForm,
    emptyForm,
    filterServers,
    formFromServer,
    maskValue,
    MCP_AGENTS,
    mcpScopes,
    mcpTypes,
    scopeCounts,
    scopeNeedsProject,
    serverKey,
    validateForm,
    withoutServer,
    withSavedServer,
    type KeyValueRow,
    type McpAgent,
    type McpServerCatalog,
    type McpServerForm,
    type McpServerInfo,
    type McpServerTestResult,
} from "./mcpServers";

function agentName(agent: McpAgent): string {
    return agentProfileOf(agent)?.displayName ?? agent;
}

function KeyValueRows({ rows, reveal, onChange, label }: { rows: KeyValueRow[]; reveal: boolean; onChange(rows: KeyValueRow[]): void; label: string }) {
    const { t } = useTranslation();
    const set = (index: number, patch: Partial<KeyValueRow>) => onChange(rows.map((row, i) => (i === index ? { ...row, ...patch } : row)));
    return (
        <div className="mivora-mcp-rows" data-rows={label}>
            {rows.map((row, index) => (
                <Space.Compact key={index} style={{ display: "flex", marginBottom: 4 }}>
                    <Input aria-label={`${label} ${t("settings.mcpServers.form.key")}`} placeholder={t("settings.mcpServers.form.key")} value={row.key} onChange={(e) => set(index, { key: e.target.value })} />
                    {reveal ? (
                        <Input aria-label={`${label} ${t("settings.mcpServers.form.value")}`} placeholder={t("settings.mcpServers.form.value")} value={row.value} onChange={(e) => set(index, { value: e.target.value })} />
                    ) : (
                        <Input.Password
                            aria-label={`${label} ${t("settings.mcpServers.form.value")}`}
                            visibilityToggle={false}
                            placeholder={t("settings.mcpServers.form.value")}
                            value={row.value}
                            onChange={(e) => set(index, { value: e.target.value })}
                        />
                    )}
                    <Button onClick={() => onChange(rows.filter((_, i) => i !== index))}>×</Button>
                </Space.Compact>
            ))}
            <Button size="small" onClick={() => onChange([...rows, { key: "", value: "" }])}>
                {t("settings.mcpServers.form.addRow")}
            </Button>
        </div>
    );
}

interface FormState {
    mode: "add" | "edit";
    scope: string;
    form: McpServerForm;
}

function ServerFormModal({
    agent,
    state,
    scopes,
    onCancel,
    onSubmit,
}: {
    agent: McpAgent;
    state: FormState;
    scopes: string[];
    onCancel(): void;
    onSubmit(scope: string, form: McpServerForm): Promise<boolean>;
}) {
    const { t } = useTranslation();
    const [form, setForm] = useState(state.form);
    const [scope, setScope] = useState(state.scope);
    const [reveal, setReveal] = useState(false);
    const [saving, setSaving] = useState(false);
    const problem = validateForm(form);
    const [touched, setTouched] = useState(false);
    const patch = (next: Partial<McpServerForm>) => setForm((current) => ({ ...current, ...next }));
    const submit = async () => {
        setTouched(true);
        if (problem !== null) return;
        setSaving(true);
        const done = await onSubmit(scope, form);
        setSaving(false);
        if (done) onCancel();
    };
    return (
        <Modal
            open
            title={t(state.mode === "add" ? "settings.mcpServers.form.addTitle" : "settings.mcpServers.form.editTitle")}
            okText={t("settings.mcpServers.form.save")}
            cancelText={t("settings.mcpServers.form.cancel")}
            confirmLoading={saving}
            onOk={() => void submit()}
            onCancel={onCancel}
            destroyOnHidden
        >
            <div className="mivora-mcp-form" data-mcp-form={state.mode}>
                <label>{t("settings.mcpServers.form.name")}</label>
                <Input aria-label="name" value={form.name} disabled={state.mode === "edit"} onChange={(e) => patch({ name: e.target.value })} />
                {state.mode === "add" && (
                    <>
                        <label>{t("settings.mcpServers.form.scope")}</label>
                        <Select aria-label="scope" value={scope} onChange={setScope} options={scopes.map((s) => ({ value: s, label: t(`settings.scope.${s}`) }))} style={{ width: "100%" }} />
                    </>
                )}
                <label>{t("settings.mcpServers.form.type")}</label>
                <Radio.Group value={form.type} onChange={(e) => patch({ type: e.target.value })} optionType="button" options={mcpTypes(agent).map((type) => ({ value: type, label: type }))} />
                {form.type === "stdio" ? (
                    <>
                        <label>{t("settings.mcpServers.form.command")}</label>
                        <Input aria-label="command" value={form.command} onChange={(e) => patch({ command: e.target.value })} />
                        <label>{t("settings.mcpServers.form.args")}</label>
                        <Input.TextArea aria-label="args" rows={3} value={form.args} onChange={(e) => patch({ args: e.target.value })} />
                        <label>{t("settings.mcpServers.form.cwd")}</label>
                        <Input aria-label="cwd" value={form.cwd} onChange={(e) => patch({ cwd: e.target.value })} />
                    </>
                ) : (
                    <>
                        <label>{t("settings.mcpServers.form.url")}</label>
                        <Input aria-label="url" value={form.url} onChange={(e) => patch({ url: e.target.value })} />
                    </>
                )}
                <Space style={{ justifyContent: "space-between", width: "100%", marginTop: 8 }}>
                    <label>{t("settings.mcpServers.form.env")}</label>
                    <Button size="small" type="link" onClick={() => setReveal(!reveal)}>
                        {t(reveal ? "settings.mcpServers.form.hide" : "settings.mcpServers.form.show")}
                    </Button>
                </Space>
                <KeyValueRows label="env" rows={form.env} reveal={reveal} onChange={(env) => patch({ env })} />
                <label>{t("settings.mcpServers.form.headers")}</label>
                <KeyValueRows label="headers" rows={form.headers} reveal={reveal} onChange={(headers) => patch({ headers })} />
                {touched && problem !== null && (
                    <Typography.Text type="danger" data-form-error={problem}>
                        {t(`settings.mcpServers.errors.${problem}`)}
                    </Typography.Text>
                )}
            </div>
        </Modal>
    );
}

function secretKeys(map: Record<string, string>): string {
    return Object.entries(map)
        .map(([key, value]) => `${key}=${maskValue(value)}`)
        .join(", ");
}

export function McpServersView({ commands = mcpServerCommands }: { commands?: McpServerCommands }) {
    const { t } = useTranslation();
    const projectPath = useAppStore((state) => state.currentProjectPath);
    const [agent, setAgent] = useState<McpAgent>("claude");
    const [scope, setScope] = useState("all");
    const [search, setSearch] = useState("");
    const [catalog, setCatalog] = useState<McpServerCatalog | null>(null);
    const [loading, setLoading] = useState(false);
    const [formState, setFormState] = useState<FormState | null>(null);
    const [tests, setTests] = useState<Record<string, McpServerTestResult | "running">>({});

    const load = useCallback(() => {
        setLoading(true);
        commands
            .list(agent, projectPath)
            .then(
                (answer) => setCatalog(answer),
                (error) => {
                    setCatalog(null);
                    showToast.error({ key: "mcp-server-catalog-load-failed", title: t("settings.mcpServers.loadFailed"), description: errorText(error), duration: 8 });
                },
            )
            .finally(() => setLoading(false));
    }, [agent, projectPath, commands, t]);
    useEffect(() => {
        setScope("all");
        setTests({});
        load();
    }, [load]);

    const scopes = useMemo(() => mcpScopes(agent).filter((s) => projectPath !== null || !scopeNeedsProject(s)), [agent, projectPath]);
    const servers = catalog?.servers ?? [];
    const counts = useMemo(() => scopeCounts(servers, search), [servers, search]);
    const shown = useMemo(() => filterServers(servers, scope, search), [servers, scope, search]);
    const setServers = (next: McpServerInfo[]) => setCatalog((current) => (current === null ? current : { ...current, servers: next }));

    const submit = async (targetScope: string, form: McpServerForm): Promise<boolean> => {
        const mode = formState?.mode ?? "add";
        const name = form.name.trim();
        try {
            const saved =
                mode === "add"
                    ? await commands.add(agent, targetScope, name, configFromForm(form), projectPath)
                    : await commands.update(agent, targetScope, name, configFromForm(form), projectPath);
            setServers(withSavedServer(servers, saved));
            showToast.success(t(mode === "add" ? "settings.mcpServers.addSuccess" : "settings.mcpServers.updateSuccess", { name: saved.name }));
            return true;
        } catch (error) {
            showToast.error(t(mode === "add" ? "settings.mcpServers.addFailed" : "settings.mcpServers.updateFailed", { error: errorText(error) }));
            return false;
        }
    };

    const remove = (server: McpServerInfo) =>
        Modal.confirm({
            title: t("settings.mcpServers.confirmDelete", { name: server.name }),
            content: t("settings.mcpServers.confirmDeleteDesc", { agent: agentName(agent) }),
            okButtonProps: { danger: true },
            okText: t("settings.mcpServers.delete"),
            cancelText: t("settings.mcpServers.form.cancel"),
            onOk: () =>
                commands.remove(agent, server.scope, server.name, projectPath).then(
                    () => {
                        setServers(withoutServer(servers, server.scope, server.name));
                        showToast.success(t("settings.mcpServers.deleteSuccess", { name: server.name }));
                    },
                    (error) => showToast.error(t("settings.mcpServers.deleteFailed", { error: errorText(error) })),
                ),
        });

    const test = (server: McpServerInfo) => {
        const key = serverKey(server);
        setTests((current) => ({ ...current, [key]: "running" }));
        commands.test(agent, server.scope, server.name, projectPath).then(
            (result) => setTests((current) => ({ ...current, [key]: result })),
            (error) => setTests((current) => ({ ...current, [key]: { success: false, message: t("settings.mcpServers.testFailed", { error: errorText(error) }) } })),
        );
    };

    const openConfig = (path: string) => commands.openPath(path).catch((error) => showToast.error(t("settings.mcpServers.openConfigFailed", { error: errorText(error) })));
    const configPathOfScope = scope === "all" ? catalog?.userConfigPath : catalog?.scopeConfigPaths[scope];

    return (
        <div className="mivora-mcp-page" data-settings-page-body="mcpServers">
            <Typography.Title level={4}>{t("settings.mcpServers.title")}</Typography.Title>
            <Typography.Paragraph type="secondary">{t("settings.mcpServers.description")}</Typography.Paragraph>
            <Segmented
                value={agent}
                onChange={(value) => setAgent(value as McpAgent)}
                options={MCP_AGENTS.map((id) => ({ value: id, label: <span data-mcp-agent={id}>{agentName(id)}</span> }))}
            />
            <Space wrap style={{ margin: "12px 0" }}>
                <Segmented
                    value={scope}
                    onChange={(value) => setScope(String(value))}
                    options={[
                        { value: "all", label: t("settings.scope.all") },
                        ...scopes.map((s) => ({ value: s, label: <span data-mcp-scope={s}>{`${t(`settings.scope.${s}`)} (${counts[s] ?? 0})`}</span> })),
                    ]}
                />
                <Input.Search allowClear aria-label="search" placeholder={t("settings.mcpServers.search")} value={search} onChange={(e) => setSearch(e.target.value)} style={{ width: 220 }} />
                <Button type="primary" data-mcp-action="add" onClick={() => setFormState({ mode: "add", scope: scope === "all" ? "user" : scope, form: emptyForm() })}>
                    {t("settings.mcpServers.add")}
                </Button>
                <Button onClick={load} loading={loading}>
                    {t("settings.mcpServers.refresh")}
                </Button>
                {configPathOfScope && (
                    <Button data-mcp-action="open-config" onClick={() => void openConfig(configPathOfScope)}>
                        {t("settings.mcpServers.openConfig")}
                    </Button>
                )}
            </Space>
            {shown.length === 0 ? (
                <Empty description={t("settings.mcpServers.empty")} />
            ) : (
                <div className="mivora-mcp-list">
                    {shown.map((server) => {
                        const result = tests[serverKey(server)];
                        return (
                            <div key={serverKey(server)} className="mivora-mcp-row" data-mcp-server={server.name} data-scope={server.scope} style={{ padding: "8px 0", borderBottom: "1px solid rgba(128,128,128,0.2)" }}>
                                <Space wrap>
                                    <Typography.Text strong>{server.name}</Typography.Text>
                                    <Tag>{server.serverType}</Tag>
                                    <Tag color="blue">{t(`settings.scope.${server.scope}`)}</Tag>
                                    <Typography.Text type="secondary" code>
                                        {server.serverType === "stdio" ? [server.command ?? "", ...server.args].join(" ") : (server.url ?? "")}
                                    </Typography.Text>
                                </Space>
                                {(Object.keys(server.env).length > 0 || Object.keys(server.headers).length > 0) && (
                                    <div>
                                        <Typography.Text type="secondary" data-mcp-secrets>
                                            {[secretKeys(server.env), secretKeys(server.headers)].filter((text) => text !== "").join(" · ")}
                                        </Typography.Text>
                                    </div>
                                )}
                                <Space style={{ marginTop: 4 }}>
                                    <Button size="small" data-mcp-action="test" loading={result === "running"} onClick={() => test(server)}>
                                        {t("settings.mcpServers.test")}
                                    </Button>
                                    <Button size="small" data-mcp-action="edit" onClick={() => setFormState({ mode: "edit", scope: server.scope, form: formFromServer(server) })}>
                                        {t("settings.mcpServers.edit")}
                                    </Button>
                                    <Button size="small" danger data-mcp-action="delete" onClick={() => remove(server)}>
                                        {t("settings.mcpServers.delete")}
                                    </Button>
                                    <Button size="small" type="link" onClick={() => void openConfig(server.configPath)}>
                                        {t("settings.mcpServers.openConfig")}
                                    </Button>
                                </Space>
                                {result !== undefined && result !== "running" && (
                                    <div>
                                        <Typography.Text type={result.success ? "success" : "danger"} data-mcp-test-result={result.success ? "success" : "failure"}>
                                            {result.message}
                                        </Typography.Text>
                                    </div>
                                )}
                            </div>
                        );
                    })}
                </div>
            )}
            {formState !== null && <ServerFormModal agent={agent} state={formState} scopes={scopes} onCancel={() => setFormState(null)} onSubmit={submit} />}
        </div>
    );
}

export default function McpServersPage(_props: SettingsPageProps) {
    return <McpServersView />;
}
