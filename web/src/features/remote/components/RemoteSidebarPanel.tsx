// The remote workspace's sidebar: the host list and the selected host's sessions.
import { Dropdown, Tooltip, type MenuProps } from "antd";
import { useTranslation } from "react-i18next";
import type { RemoteHost, RemoteSessionSnapshot } from "../remoteModel";
import { agentName, hostState, stateLabel, useHostState, useRemote } from "../remoteHooks";
import { remoteWorkspace } from "../remoteWorkspaceStore";

export function openNewSession(): void {
    const remote = remoteWorkspace();
    const state = remote.state;
    if (Object.values(state.connections).some((info) => info.state === "connected")) remote.setNewSessionModalOpen(true);
    else if (state.selectedHostId !== null) remote.openHostOverview(state.selectedHostId);
    else remote.setHostEditor(null);
}

export function toggleConnection(hostId: string): void {
    const remote = remoteWorkspace();
    const { connected, connecting, reconnecting } = hostState(remote.state, hostId);
    if (connected || connecting || reconnecting || remote.reconnectScheduled(hostId)) void remote.disconnectHost(hostId);
    else void remote.connectHost(hostId);
}

function HostRow({ host }: { host: RemoteHost }) {
    const { t } = useTranslation();
    const remote = remoteWorkspace();
    const selected = useRemote((state) => state.selectedHostId === host.id);
    const label = useRemote((state) => stateLabel(t, state, host.id));
    const status = useHostState(host.id);
    const removing = useRemote((state) => state.pendingActions[`${host.id}:delete`] === true);
    const busy = status.connected || status.connecting || status.reconnecting;
    const readOnly = host.sshConfigFile !== undefined;
    const toggleText = status.connected ? t("remote.disconnect") : status.connecting ? t("remote.cancelConnection") : status.reconnecting ? t("remote.cancelReconnect") : t("remote.connect");
    const menu: MenuProps = {
        items: [
            { key: "toggle", label: toggleText },
            { key: "overview", label: t("remote.host.overview") },
            ...(status.connected ? [{ key: "new", label: t("remote.sessions.new") }, { key: "shell", label: t("remote.sessions.openShell") }] : []),
            { key: "edit", label: t("remote.host.edit"), disabled: readOnly || busy },
            { key: "remove", label: t("remote.host.remove"), disabled: readOnly || busy || removing, danger: true },
        ],
        onClick: ({ key }) => {
            if (key === "toggle") {
                toggleConnection(host.id);
                if (!busy) remote.openHostOverview(host.id);
            } else if (key === "overview") remote.openHostOverview(host.id);
            else if (key === "new") {
                remote.setSelectedHost(host.id);
                remote.setNewSessionModalOpen(true);
            } else if (key === "shell") void remote.createSession(host.id, "shell").catch(() => undefined);
            else if (key === "edit") remote.setHostEditor(host);
            else if (key === "remove") void remote.removeHost(host.id);
        },
    };
    return (
        <Dropdown menu={menu} trigger={["contextMenu"]}>
            <div className={`mivora-remote-host-row${selected ? " is-selected" : ""}`} data-remote-host={host.id} onClick={() => remote.setSelectedHost(host.id)} role="button" tabIndex={0}>
                <span className={`mivora-remote-dot is-${status.state}`} />
                <Tooltip title={`${host.name} · ${host.target} (${label})`}>
                    <span className="mivora-remote-host-name">{host.name}</span>
                </Tooltip>
                {readOnly && <span className="mivora-remote-tag">SSH</span>}
                <span className="mivora-remote-host-target">{host.target}</span>
                <span className="mivora-remote-host-state" data-remote-host-state={status.state}>{label}</span>
                <button type="button" onClick={(event) => { event.stopPropagation(); remote.openHostOverview(host.id); }}>{t("remote.host.overview")}</button>
                <button type="button" data-action="remote-toggle-connection" onClick={(event) => { event.stopPropagation(); toggleConnection(host.id); }}>{toggleText}</button>
            </div>
        </Dropdown>
    );
}

function SessionRow({ hostId, session, connected }: { hostId: string; session: RemoteSessionSnapshot; connected: boolean }) {
    const { t } = useTranslation();
    const remote = remoteWorkspace();
    const running = session.processState === "running";
    const menu: MenuProps = {
        items: [{ key: "open", label: t("remote.sessions.openTab") }, running ? { key: "stop", label: t("remote.sessions.stop"), disabled: !connected } : { key: "forget", label: t("remote.sessions.forget"), disabled: !connected }],
        onClick: ({ key }) => {
            if (key === "open") remote.openRemoteTab(hostId, session.id);
            else remote.setPendingStop({ hostId, session, ...(key === "forget" ? { action: "forget" as const } : {}) });
        },
    };
    return (
        <Dropdown menu={menu} trigger={["contextMenu"]}>
            <div className="mivora-remote-session-row" data-remote-session-row={session.id} role="button" tabIndex={0} onClick={() => remote.openRemoteTab(hostId, session.id)}>
                <span className={`mivora-remote-agent is-${session.agentId}`}>{session.agentId === "shell" ? ">_" : agentName(t, session.agentId).charAt(0)}</span>
                <span className="mivora-remote-session-title">{session.title || agentName(t, session.agentId)}</span>
                <span className="mivora-remote-session-cwd">{session.cwd}</span>
                <span className="mivora-remote-session-task">{connected ? t(`remote.task.${session.taskState}`) : t("remote.task.offline")}</span>
                <button
                    type="button"
                    disabled={!connected}
                    onClick={(event) => {
                        event.stopPropagation();
                        remote.setPendingStop({ hostId, session, ...(running ? {} : { action: "forget" as const }) });
                    }}
                >
                    {running ? t("remote.sessions.stop") : t("remote.sessions.forget")}
                </button>
            </div>
        </Dropdown>
    );
}

const NO_SESSIONS: readonly RemoteSessionSnapshot[] = [];

export function RemoteSidebarPanel() {
    const { t } = useTranslation();
    const remote = remoteWorkspace();
    const hosts = useRemote((state) => state.hosts);
    const loading = useRemote((state) => state.loading);
    const hostsCollapsed = useRemote((state) => state.hostsCollapsed);
    const sessionsCollapsed = useRemote((state) => state.sessionsCollapsed);
    const selected = useRemote((state) => state.hosts.find((host) => host.id === state.selectedHostId) ?? null);
    const sessions = useRemote((state) => (state.selectedHostId === null ? NO_SESSIONS : (state.sessionsByHost[state.selectedHostId] ?? NO_SESSIONS)));
    const connected = useRemote((state) => state.selectedHostId !== null && state.connections[state.selectedHostId]?.state === "connected");
    return (
        <aside className="mivora-remote-sidebar" data-remote-sidebar="">
            <header className="mivora-remote-sidebar-header">
                <button type="button" data-action="remote-new-session" onClick={openNewSession}>{t("remote.sessions.newTitle")}</button>
                <button type="button" data-action="remote-back-to-local" onClick={() => remote.setVisible(false)}>{t("remote.backToLocal")}</button>
                <button type="button" data-action="remote-reload-hosts" className={loading ? "is-spinning" : ""} onClick={() => void remote.loadHosts().catch(() => undefined)}>{t("remote.host.refreshConfig")}</button>
                <button type="button" data-action="remote-add-host" onClick={() => remote.setHostEditor(null)}>{t("remote.host.add")}</button>
            </header>
            <section>
                <h3 onClick={() => remote.toggleHostsCollapsed()}>{t("remote.host.list")} ({hosts.length})</h3>
                {!hostsCollapsed && (
                    <div className="mivora-remote-host-list">
                        {loading && hosts.length === 0 && <div className="mivora-remote-spinner" />}
                        {!loading && hosts.length === 0 && (
                            <div className="mivora-remote-empty">
                                {t("remote.host.empty")} <button type="button" onClick={() => remote.setHostEditor(null)}>{t("remote.host.add")}</button>
                            </div>
                        )}
                        {hosts.map((host) => <HostRow key={host.id} host={host} />)}
                    </div>
                )}
            </section>
            <section>
                <h3 onClick={() => remote.toggleSessionsCollapsed()}>
                    {selected !== null ? `${selected.name} · ` : ""}{t("remote.sessions.title")} ({sessions.length})
                </h3>
                {connected && selected !== null && <button type="button" onClick={() => void remote.createSession(selected.id, "shell").catch(() => undefined)}>{t("remote.sessions.openShell")}</button>}
                {!sessionsCollapsed && selected !== null && (
                    <div className="mivora-remote-session-list">
                        {sessions.length === 0 && <div className="mivora-remote-empty">{connected ? t("remote.sessions.emptyConnected") : t("remote.sessions.emptyDisconnected")}</div>}
                        {sessions.map((session) => <SessionRow key={session.id} hostId={selected.id} session={session} connected={connected} />)}
                    </div>
                )}
            </section>
            <footer className="mivora-remote-scope">{t("remote.host.scope")}</footer>
        </aside>
    );
}
