// The agents page: which agents' programs are installed and where, their versions against the
// latest published ones, their quotas where one can be read, the commands that install them from a
// Linux shell (to copy: the application never runs them), the default agent and the permission
// defaults that sessions start with.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Button, Popover, Progress, Radio, Select, Switch, Tag, Tooltip, Typography } from "antd";
import { CopyOutlined, ReloadOutlined } from "@ant-design/icons";
import { useTranslation } from "react-i18next";
import { useStore } from "zustand";
import { appStore, useAppStore } from "../../../app/appStores";
import { invoke } from "../../../bridge";
import { agentCliInspection, displayVersion, type AgentCliInfo } from "../../../agents/agentCliInspection";
import { CLAUDE_EFFORTS, CODEX_APPROVAL_MODES, CODEX_EFFORTS, CODEX_SANDBOX_MODES, ANTIGRAVITY_MODES, QODER_PERMISSION_MODES, permissionDefaultsFrom, type AgentPermissionDefaults, type AgentPermissionPatch, type StoredAgentPermissions } from "../../../agents/agentPermissions";
import type { AgentId } from "../../../agents/agentProfiles";
import { showToast } from "../../../toast/showToast";
import type { SettingsPageProps } from "../settingsPageRegistry";
import { AGENT_REGISTRY, CAPABILITIES, isUsable, type AgentRegistryEntry } from "./agents/agentRegistry";
import { keptSnapshot, quotaSummary, type QuotaSummary } from "./agents/agentQuota";
import { updateStatus, VersionChecks, type VersionCheck } from "./agents/agentVersions";
import { globalPermissionMode, permissionParticipants, withGlobalPermissionMode } from "./agents/globalPermissions";
import { copyToClipboard, launchCommandFor } from "./agents/launchCommand";
import "./agents/agentsPage.css";

const QUOTA_POLL_MS = 180_000;
const QUOTA_FRESH_ON_SHOW_MS = 60_000;

// Kept for the page's life across visits.
const versionChecks = new VersionChecks({
    check: (agentId) => invoke<string>("check_agent_latest_version", { agentId }),
    now: () => Date.now(),
});

function useCopy() {
    const { t } = useTranslation();
    return useCallback(
        (text: string) => {
            copyToClipboard(text).then(
                () => showToast.success(t("settings.agents.copied")),
                () => showToast.error(t("settings.agents.installCommandCopyFailed")),
            );
        },
        [t],
    );
}

/** The Claude session whose rate limits are read: the active one, else the window's first. */
function claudeSessionId(): string | null {
    const state = appStore.getState();
    const sessions = state.currentProjectPath === null ? [] : (state.projectSessions[state.currentProjectPath] ?? []);
    const claude = sessions.filter((session) => session.agentId === "claude");
    return (claude.find((session) => session.isActive) ?? claude[0])?.id ?? null;
}

function useClaudeQuota(installed: boolean | null, failedText: string) {
    const [snapshot, setSnapshot] = useState<unknown>(undefined);
    const [loading, setLoading] = useState(false);
    const lastRead = useRef(0);
    const round = useRef(0);
    const read = useCallback(
        (force: boolean) => {
            if (installed === false) return;
            const sessionId = claudeSessionId();
            if (sessionId === null) {
                setSnapshot(null);
                return;
            }
            const mine = ++round.current;
            setLoading(true);
            invoke<unknown>("get_claude_rate_limits", { sessionId, forceRefresh: force })
                .then(
                    (answer) => {
                        if (mine === round.current) setSnapshot((previous: unknown) => keptSnapshot(previous, answer));
                    },
                    () => {
                        if (mine === round.current) showToast.warning({ key: "settings-agents-quota", title: failedText });
                    },
                )
                .finally(() => {
                    lastRead.current = Date.now();
                    if (mine === round.current) setLoading(false);
                });
        },
        [installed, failedText],
    );
    useEffect(() => {
        read(false);
        const timer = window.setInterval(() => {
            if (document.visibilityState === "visible") read(false);
        }, QUOTA_POLL_MS);
        const onVisible = () => {
            if (document.visibilityState === "visible" && Date.now() - lastRead.current >= QUOTA_FRESH_ON_SHOW_MS) read(false);
        };
        document.addEventListener("visibilitychange", onVisible);
        return () => {
            window.clearInterval(timer);
            document.removeEventListener("visibilitychange", onVisible);
        };
    }, [read]);
    return { snapshot, loading, read };
}

export default function AgentsPage(_props: SettingsPageProps) {
    const { t, i18n } = useTranslation();
    const [inspection, setInspection] = useState<AgentCliInfo[] | null>(() => agentCliInspection().stored());
    const [refreshing, setRefreshing] = useState(false);
    const checks = useStore(versionChecks.store);
    const storedPermissions = useAppStore((state) => state.agentPermissionDefaults);
    const defaultAgentId = useAppStore((state) => state.defaultAgentId);
    const permissions = useMemo(() => permissionDefaultsFrom(storedPermissions as AgentPermissionPatch), [storedPermissions]);
    const installedSet = useMemo(() => (inspection === null ? null : new Set(inspection.filter((entry) => entry.installed).map((entry) => entry.id))), [inspection]);
    const claudeInstalled = installedSet === null ? null : installedSet.has("claude");
    const claudeQuota = useClaudeQuota(claudeInstalled, t("settings.agents.quota.refreshFailed"));

    const refresh = useCallback(
        (force: boolean) => {
            void versionChecks.refresh(AGENT_REGISTRY.map((entry) => entry.id), force);
            setRefreshing(true);
            agentCliInspection()
                .get({ force })
                .then(
                    (result) => {
                        setInspection(result);
                        if (force) showToast.success(t("settings.agents.refreshSuccess"));
                    },
                    () => showToast.error(t("settings.agents.refreshFailed")),
                )
                .finally(() => setRefreshing(false));
            if (force) claudeQuota.read(true);
        },
        [t, claudeQuota],
    );
    const opened = useRef(false);
    useEffect(() => {
        if (opened.current) return;
        opened.current = true;
        refresh(false);
    }, [refresh]);

    const setPermissions = (next: AgentPermissionDefaults) => appStore.getState().applySettings({ agentPermissionDefaults: next as StoredAgentPermissions });
    const setDefaultAgent = (agentId: AgentId) => {
        appStore.getState().applySettings({ defaultAgentId: agentId });
        const entry = AGENT_REGISTRY.find((candidate) => candidate.id === agentId);
        showToast.success(t("settings.agents.defaultChanged", { name: entry?.displayName ?? agentId }));
    };

    const participants = permissionParticipants(installedSet);
    const globalMode = globalPermissionMode(permissions, participants);
    const installedCount = installedSet?.size ?? 0;
    const oldestCheck = inspection === null || inspection.length === 0 ? null : Math.min(...inspection.map((entry) => entry.checkedAt));
    const infoOf = (id: AgentId) => inspection?.find((entry) => entry.id === id) ?? null;
    const quotaOf = (id: AgentId): QuotaSummary =>
        quotaSummary(id, { installed: installedSet === null ? null : installedSet.has(id), snapshot: id === "claude" ? claudeQuota.snapshot : undefined, loading: claudeQuota.loading });

    return (
        <div className="mivora-agents-page" data-settings-page-body="agents">
            <div className="mivora-agents-header">
                <div>
                    <Typography.Title level={4} style={{ margin: 0 }}>
                        {t("settings.agents.title")}
                    </Typography.Title>
                    <Typography.Text type="secondary" data-agents-detected="">
                        {t("settings.agents.detected", { installed: installedCount, total: AGENT_REGISTRY.length })}
                        {oldestCheck !== null && ` · ${t("settings.agents.checkedAt", { time: new Date(oldestCheck).toLocaleString(i18n.language) })}`}
                    </Typography.Text>
                </div>
                <Button icon={<ReloadOutlined />} loading={refreshing} onClick={() => refresh(true)} data-action="agents-refresh">
                    {t("settings.agents.refresh")}
                </Button>
            </div>
            <div className="mivora-agents-controls">
                <label>
                    <Typography.Text>{t("settings.agents.defaultAgent")}</Typography.Text>{" "}
                    <Select
                        style={{ minWidth: 180 }}
                        value={defaultAgentId ?? undefined}
                        placeholder={t("settings.agents.defaultAgentNone")}
                        onChange={(value: AgentId) => setDefaultAgent(value)}
                        options={AGENT_REGISTRY.map((entry) => ({ value: entry.id, label: entry.displayName, disabled: installedSet !== null && !installedSet.has(entry.id) }))}
                    />
                </label>
                <div>
                    <Typography.Text>{t("settings.agents.globalPermissions.title")}</Typography.Text>{" "}
                    <Radio.Group
                        value={globalMode}
                        optionType="button"
                        onChange={(event) => setPermissions(withGlobalPermissionMode(permissions, event.target.value as "yolo" | "manual"))}
                        options={[
                            { value: "manual", label: t("settings.agents.globalPermissions.manual") },
                            { value: "yolo", label: t("settings.agents.globalPermissions.yolo") },
                            { value: "custom", label: t("settings.agents.globalPermissions.custom"), disabled: true },
                        ]}
                        data-global-permission={globalMode}
                    />
                </div>
            </div>
            <div className="mivora-agents-list">
                {AGENT_REGISTRY.map((entry) => (
                    <AgentCard
                        key={entry.id}
                        entry={entry}
                        info={infoOf(entry.id)}
                        check={checks[entry.id]}
                        quota={quotaOf(entry.id)}
                        permissions={permissions}
                        isDefault={defaultAgentId === entry.id}
                        canBeDefault={installedSet === null || installedSet.has(entry.id)}
                        onPermissions={setPermissions}
                        onDefault={() => setDefaultAgent(entry.id)}
                    />
                ))}
            </div>
        </div>
    );
}

interface AgentCardProps {
    entry: AgentRegistryEntry;
    info: AgentCliInfo | null;
    check: VersionCheck | undefined;
    quota: QuotaSummary;
    permissions: AgentPermissionDefaults;
    isDefault: boolean;
    canBeDefault: boolean;
    onPermissions(next: AgentPermissionDefaults): void;
    onDefault(): void;
}

function AgentCard({ entry, info, check, quota, permissions, isDefault, canBeDefault, onPermissions, onDefault }: AgentCardProps) {
    const { t } = useTranslation();
    const copy = useCopy();
    const [open, setOpen] = useState(false);
    const installed = info?.installed ?? null;
    const version = info?.version ?? null;
    const status = version !== null && check?.latest ? updateStatus(version, check.latest) : "unknown";
    const details = (
        <div className="mivora-agent-popover" data-agent-popover={entry.id}>
            <Typography.Text>
                {t("settings.agents.installedVersion")}: {version !== null ? displayVersion(version) : t("settings.agents.notInstalled")}
            </Typography.Text>
            {info?.executablePath && (
                <CommandRow text={info.executablePath} label={t("settings.agents.executablePath")} onCopy={copy} kind="path" />
            )}
            <QuotaView summary={quota} />
            <Button size="small" disabled={isDefault || !canBeDefault} onClick={onDefault}>
                {isDefault ? t("settings.agents.isDefault") : t("settings.agents.setDefault")}
            </Button>
            <LaunchSettings agentId={entry.id} permissions={permissions} onChange={onPermissions} />
            {entry.installCommands.map((command) => (
                <CommandRow key={command.command} text={command.command} label={t("settings.agents.installCommand", { shell: "Bash" })} onCopy={copy} kind="install" />
            ))}
            <CommandRow text={launchCommandFor(entry.id, permissions)} label={t("settings.agents.launchCommand")} onCopy={copy} kind="launch" />
            <div>
                {CAPABILITIES.filter((capability) => isUsable(entry.capabilities[capability])).map((capability) => (
                    <Tag key={capability} color={entry.capabilities[capability] === "full" ? "green" : "gold"}>
                        {t(`settings.agents.capabilities.${capability}`)}
                    </Tag>
                ))}
            </div>
        </div>
    );
    return (
        <section className="mivora-agent-card" data-agent-card={entry.id} data-installed={installed === null ? "unknown" : String(installed)}>
            <div className="mivora-agent-title">
                <span className="mivora-agent-avatar" style={{ background: entry.brandColor }} aria-hidden="true">
                    {entry.displayName.slice(0, 1)}
                </span>
                <Popover content={details} trigger="click" open={open} onOpenChange={setOpen} placement="bottomLeft">
                    <button type="button" className="mivora-agent-name" data-action="agent-details">
                        {entry.displayName}
                    </button>
                </Popover>
                {isDefault && <Tag color="blue">{t("settings.agents.isDefault")}</Tag>}
                <Tag color={installed ? "green" : undefined}>{installed === null ? t("settings.agents.checking") : installed ? t("settings.agents.installed") : t("settings.agents.notInstalled")}</Tag>
            </div>
            <Typography.Text type="secondary">
                <code>{entry.command}</code>
                {version !== null && ` · ${displayVersion(version)}`}
            </Typography.Text>
            <VersionLine check={check} status={status} />
            <QuotaView summary={quota} />
            {entry.installCommands.map((command) => (
                <CommandRow key={command.command} text={command.command} label={t("settings.agents.installCommand", { shell: "Bash" })} onCopy={copy} kind="install" />
            ))}
        </section>
    );
}

function VersionLine({ check, status }: { check: VersionCheck | undefined; status: ReturnType<typeof updateStatus> }) {
    const { t } = useTranslation();
    if (check === undefined) return null;
    if (check.status === "checking" && check.latest === null) return <Typography.Text type="secondary">{t("settings.agents.updates.checking")}</Typography.Text>;
    if (check.status === "error" && check.latest === null) return <Typography.Text type="danger">{t("settings.agents.updates.checkFailed")}</Typography.Text>;
    const latest = check.latest === null ? "" : displayVersion(check.latest);
    return (
        <Typography.Text type={status === "updateAvailable" ? "warning" : "secondary"} data-agent-update={status}>
            {t(`settings.agents.updates.${status}`, { version: latest })}
            {check.status === "error" && ` · ${t("settings.agents.updates.checkFailed")}`}
        </Typography.Text>
    );
}

function QuotaView({ summary }: { summary: QuotaSummary }) {
    const { t } = useTranslation();
    if (summary.kind === "text") return <Typography.Text type="secondary">{t(summary.key)}</Typography.Text>;
    return (
        <div className="mivora-agent-rings">
            {summary.rings.map((ring) => (
                <Tooltip key={ring.label} title={t("settings.agents.quota.remaining", { percent: ring.remainingPercent })}>
                    <Progress type="circle" size={40} percent={ring.remainingPercent} format={() => ring.label} />
                </Tooltip>
            ))}
        </div>
    );
}

function CommandRow({ text, label, onCopy, kind }: { text: string; label: string; onCopy(text: string): void; kind: "install" | "launch" | "path" }) {
    const { t } = useTranslation();
    return (
        <div className="mivora-agent-command" data-command-kind={kind}>
            <Typography.Text type="secondary">{label}</Typography.Text>
            <code>{text}</code>
            <Tooltip title={t("settings.agents.copy")}>
                <Button size="small" icon={<CopyOutlined />} aria-label={t("settings.agents.copy")} data-action="copy-command" onClick={() => onCopy(text)} />
            </Tooltip>
        </div>
    );
}

function LaunchSettings({ agentId, permissions, onChange }: { agentId: AgentId; permissions: AgentPermissionDefaults; onChange(next: AgentPermissionDefaults): void }) {
    const { t } = useTranslation();
    const select = (value: string, values: readonly string[], change: (value: string) => void) => (
        <Select size="small" style={{ minWidth: 150 }} value={value} onChange={change} options={values.map((option) => ({ value: option, label: option }))} />
    );
    const row = (label: string, control: React.ReactNode) => (
        <div className="mivora-agent-option">
            <Typography.Text>{label}</Typography.Text>
            {control}
        </div>
    );
    switch (agentId) {
        case "claude":
            return (
                <>
                    {row(t("settings.agents.launch.skipPermissions"), <Switch size="small" checked={permissions.claude.skipPermissions} onChange={(on) => onChange({ ...permissions, claude: { ...permissions.claude, skipPermissions: on } })} />)}
                    {row(t("settings.agents.launch.effort"), select(permissions.claude.effort, CLAUDE_EFFORTS, (effort) => onChange({ ...permissions, claude: { ...permissions.claude, effort } })))}
                </>
            );
        case "codex": {
            const codex = permissions.codex;
            const set = (patch: Partial<typeof codex>) => onChange({ ...permissions, codex: { ...codex, ...patch } });
            return (
                <>
                    {row(t("settings.agents.launch.yolo"), <Switch size="small" checked={codex.yolo} onChange={(yolo) => set({ yolo })} />)}
                    {codex.yolo && <Typography.Text type="secondary">{t("settings.agents.launch.yoloOverrides")}</Typography.Text>}
                    {row(t("settings.agents.launch.approvalMode"), <Select size="small" disabled={codex.yolo} style={{ minWidth: 150 }} value={codex.approvalMode} onChange={(approvalMode: string) => set({ approvalMode })} options={CODEX_APPROVAL_MODES.filter((mode) => mode !== "untrusted").map((mode) => ({ value: mode, label: mode }))} />)}
                    {row(t("settings.agents.launch.sandboxMode"), <Select size="small" disabled={codex.yolo} style={{ minWidth: 150 }} value={codex.sandboxMode} onChange={(sandboxMode: string) => set({ sandboxMode })} options={CODEX_SANDBOX_MODES.map((mode) => ({ value: mode, label: mode }))} />)}
                    {row(t("settings.agents.launch.effort"), select(codex.effort, CODEX_EFFORTS, (effort) => set({ effort })))}
                </>
            );
        }
        case "antigravity": {
            const antigravity = permissions.antigravity;
            const set = (patch: Partial<typeof antigravity>) => onChange({ ...permissions, antigravity: { ...antigravity, ...patch } });
            return (
                <>
                    {row(t("settings.agents.launch.skipPermissions"), <Switch size="small" checked={antigravity.dangerouslySkipPermissions} onChange={(on) => set({ dangerouslySkipPermissions: on })} />)}
                    {row(t("settings.agents.launch.sandbox"), <Switch size="small" checked={antigravity.sandbox} onChange={(sandbox) => set({ sandbox })} />)}
                    {row(t("settings.agents.launch.mode"), select(antigravity.mode, ANTIGRAVITY_MODES, (mode) => set({ mode })))}
                </>
            );
        }
        case "qoder":
            return row(t("settings.agents.launch.permissionMode"), select(permissions.qoder.permissionMode, QODER_PERMISSION_MODES, (permissionMode) => onChange({ ...permissions, qoder: { permissionMode } })));
        default:
            return <Typography.Text type="secondary">{t("settings.agents.launch.none")}</Typography.Text>;
    }
}
