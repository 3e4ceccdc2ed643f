// The remote workspace's stage: the host overview tab and one tab per opened remote session.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { openExternalUrl } from "../../../bridge/opener";
import { CONNECTING_STATES, type RemoteHost, type RemoteSessionSnapshot, type RemoteTab } from "../remoteModel";
import { AGENT_GUIDES, agentName, stateLabel, useHostState, useRemote } from "../remoteHooks";
import { remoteWorkspace } from "../remoteWorkspaceStore";
import { RemoteAuthTerminal } from "./RemoteAuthTerminal";
import { RemoteErrorMessage } from "./RemoteErrorMessage";
import { RemoteSessionTerminal } from "./RemoteSessionTerminal";
import { openNewSession, toggleConnection } from "./RemoteSidebarPanel";

function ConnectButton({ hostId }: { hostId: string }) {
    const { t } = useTranslation();
    const status = useHostState(hostId);
    const disconnecting = useRemote((state) => state.pendingActions[`${hostId}:disconnect`] === true);
    const text = status.connected ? t("remote.disconnect") : status.connecting ? t("remote.cancelConnection") : status.reconnecting ? t("remote.cancelReconnect") : t("remote.connect");
    const idle = !status.connected && !status.connecting && !status.reconnecting;
    return (
        <button type="button" data-action="remote-connect" className={status.connecting ? "is-spinning" : ""} disabled={idle && disconnecting} onClick={() => toggleConnection(hostId)}>
            {text}
        </button>
    );
}

function QuickReply({ hostId, state }: { hostId: string; state: string }) {
    const { t } = useTranslation();
    const [text, setText] = useState("");
    const [sending, setSending] = useState(false);
    const [key, setKey] = useState(`${hostId}:${state}`);
    if (key !== `${hostId}:${state}`) {
        setKey(`${hostId}:${state}`);
        setText("");
    }
    const send = () => {
        const remote = remoteWorkspace();
        setSending(true);
        remote.sendAuthInput(hostId, `${text}\r`).then(
            () => setText(""),
            (error) => remote.setError(hostId, String(error)),
        ).finally(() => setSending(false));
    };
    return (
        <div className="mivora-remote-quick-reply" data-remote-quick-reply="">
            <input type="password" value={text} disabled={sending} placeholder={t("remote.authentication.quickInputPlaceholder")} onChange={(event) => setText(event.target.value)} onKeyDown={(event) => event.key === "Enter" && send()} />
            <button type="button" disabled={sending} onClick={send}>{t("remote.authentication.send")}</button>
        </div>
    );
}

function EnvironmentSection({ host }: { host: RemoteHost }) {
    const { t } = useTranslation();
    const remote = remoteWorkspace();
    const inspection = useRemote((state) => state.inspections[host.id]);
    const server = useRemote((state) => state.connections[host.id]?.server);
    const [copied, setCopied] = useState(false);
    const version = server?.version ?? inspection?.helperVersion;
    const copy = (command: string) => {
        void navigator.clipboard?.writeText(command).then(() => setCopied(true), (error) => remote.setError(host.id, String(error)));
    };
    return (
        <section className="mivora-remote-environment" data-remote-environment="">
            <div>
                <span title={server?.root}>{version === undefined ? "—" : t("remote.server.version", { version })}</span>
                <button type="button" onClick={() => void remote.refreshHost(host.id, true).catch(() => undefined)}>{t("remote.refresh")}</button>
                <button type="button" onClick={() => remote.setPendingServerAction({ hostId: host.id, action: "stop" })}>{t("remote.server.stop")}</button>
                <button type="button" onClick={() => remote.setPendingServerAction({ hostId: host.id, action: "uninstall" })}>{t("remote.server.uninstall")}</button>
            </div>
            {inspection === undefined && <div className="mivora-remote-spinner" />}
            {inspection?.agents.map((agent) => (
                <div key={agent.id} className="mivora-remote-agent-row" data-remote-agent={agent.id}>
                    <strong>{agentName(t, agent.id)}</strong>
                    <span>{agent.installed ? (agent.version ?? t("remote.agent.installed")) : t("remote.agent.notInstalled")}</span>
                    <span>{t(`remote.auth.${agent.authStatus}`)}</span>
                    <button type="button" onClick={() => void openExternalUrl(AGENT_GUIDES[agent.id].guide)}>{t("remote.agent.guide")}</button>
                    {!agent.installed && <button type="button" onClick={() => copy(AGENT_GUIDES[agent.id].install)}>{t("remote.agent.copyInstall")}</button>}
                    <button type="button" onClick={() => copy(AGENT_GUIDES[agent.id].signIn)}>{t("remote.agent.copySignIn")}</button>
                    <span>{t(`remote.hook.${agent.hookStatus}`)}</span>
                    {agent.id === "codex" && agent.installed && agent.hookStatus === "pending" && <span className="mivora-remote-hint">{t("remote.hook.codexPending")}</span>}
                </div>
            ))}
            {copied && <div className="mivora-remote-hint">{t("remote.agent.copied")}</div>}
            {server?.root !== undefined && <div className="mivora-remote-root">{server.root}</div>}
        </section>
    );
}

function HostOverview({ host, visible }: { host: RemoteHost; visible: boolean }) {
    const { t } = useTranslation();
    const remote = remoteWorkspace();
    const info = useRemote((state) => state.connections[host.id]);
    const label = useRemote((state) => stateLabel(t, state, host.id));
    const status = useHostState(host.id);
    const hostError = useRemote((state) => state.errors[host.id]);
    const globalError = useRemote((state) => state.errors.global);
    const cwd = useRemote((state) => state.cwd);
    const agentId = useRemote((state) => state.agentId);
    const inspection = useRemote((state) => state.inspections[host.id]);
    const sessions = useRemote((state) => state.sessionsByHost[host.id]);
    const busy = status.connected || status.connecting || status.reconnecting;
    const readOnly = host.sshConfigFile !== undefined;
    const showAuth = info !== undefined && (CONNECTING_STATES.has(info.state) || (info.state === "error" && info.authOutput !== ""));
    const launchable = inspection?.agents.find((agent) => agent.id === agentId)?.installed === true;
    return (
        <div className="mivora-remote-overview" data-remote-overview={host.id}>
            <header>
                <h2>{host.name}</h2>
                <span>{host.target}{host.port !== undefined ? `:${host.port}` : ""}</span>
                {readOnly && <span className="mivora-remote-tag" title={host.sshConfigFile}>SSH</span>}
                <span data-remote-overview-state={status.state}>{label}</span>
                <button type="button" disabled={readOnly || busy} title={readOnly ? t("remote.host.configManaged") : undefined} onClick={() => remote.setHostEditor(host)}>{t("remote.host.edit")}</button>
                <button type="button" disabled={readOnly || busy} title={readOnly ? t("remote.host.configManaged") : undefined} onClick={() => void remote.removeHost(host.id)}>{t("remote.host.remove")}</button>
                <ConnectButton hostId={host.id} />
            </header>
            {hostError ? <RemoteErrorMessage slot={host.id} /> : info?.error ? <RemoteErrorMessage slot={host.id} text={info.error} /> : <RemoteErrorMessage slot="global" text={globalError} />}
            {showAuth && (
                <section className="mivora-remote-authentication">
                    <h3>{t("remote.authentication.title")}</h3>
                    <p>{t("remote.authentication.help")}</p>
                    <RemoteAuthTerminal info={info} focus={visible} />
                    {info.state === "authenticating" && <QuickReply hostId={host.id} state={info.state} />}
                    <p>{t("remote.authentication.install")}</p>
                </section>
            )}
            {status.connected && (
                <section className="mivora-remote-launch">
                    <label>
                        {t("remote.launch.directory")}
                        <input value={cwd} onChange={(event) => remote.setLaunchDirectory(event.target.value)} />
                    </label>
                    <select value={agentId} onChange={(event) => remote.setLaunchAgent(event.target.value as "codex" | "claude")}>
                        <option value="codex">Codex</option>
                        <option value="claude">Claude Code</option>
                    </select>
                    <button type="button" disabled={!launchable} onClick={() => void remote.createSession(host.id).catch(() => undefined)}>{t("remote.sessions.new")}</button>
                    <button type="button" data-action="remote-open-shell" onClick={() => void remote.createSession(host.id, "shell").catch(() => undefined)}>{t("remote.sessions.openShell")}</button>
                </section>
            )}
            {status.connected && <EnvironmentSection host={host} />}
            {sessions !== undefined && sessions.length > 0 && (
                <section className="mivora-remote-reattach">
                    <h3>{t("remote.sessions.title")}</h3>
                    <p>{t("remote.sessions.reattachHint")}</p>
                    {sessions.map((session) => (
                        <button type="button" key={session.id} data-remote-reattach={session.id} onClick={() => remote.openRemoteTab(host.id, session.id)}>
                            {session.title || agentName(t, session.agentId)} · {session.cwd} · {t(`remote.task.${session.taskState}`)}
                        </button>
                    ))}
                </section>
            )}
            <footer>{t("remote.sessions.survive")}</footer>
        </div>
    );
}

function Welcome() {
    const { t } = useTranslation();
    const remote = remoteWorkspace();
    return (
        <div className="mivora-remote-welcome">
            <h2>{t("remote.welcome.title")}</h2>
            <p>{t("remote.welcome.description")}</p>
            <RemoteErrorMessage slot="global" />
            {useRemote((state) => state.errors.global) && <button type="button" onClick={() => void remote.loadHosts().catch(() => undefined)}>{t("remote.refresh")}</button>}
            <button type="button" onClick={() => remote.setHostEditor(null)}>{t("remote.host.add")}</button>
        </div>
    );
}

function SessionTab({ tab, session, host, active }: { tab: RemoteTab; session: RemoteSessionSnapshot | undefined; host: RemoteHost | undefined; active: boolean }) {
    const { t } = useTranslation();
    const remote = remoteWorkspace();
    const status = useHostState(tab.hostId);
    const hostError = useRemote((state) => state.errors[tab.hostId] ?? state.connections[tab.hostId]?.error ?? null);
    if (session === undefined) return active ? <div className="mivora-remote-empty">{t("remote.sessions.emptyDisconnected")}</div> : null;
    const running = session.processState === "running";
    return (
        <div className="mivora-remote-session-tab" data-remote-tab-body={session.id} style={{ display: active ? undefined : "none" }}>
            <div className="mivora-remote-session-toolbar">
                <span>{host?.name}</span>
                <span>{session.cwd}</span>
                <span data-remote-task-state={session.taskState}>{t(`remote.task.${session.taskState}`)}</span>
                {session.agentId !== "shell" && running && status.connected && !session.hookObserved && <span>{t("remote.sessions.awaitingHook")}</span>}
                {!status.connected && !status.connecting && <button type="button" onClick={() => void remote.connectHost(tab.hostId)}>{t("remote.connect")}</button>}
                <button type="button" data-action={running ? "remote-stop-session" : "remote-forget-session"} disabled={!status.connected} onClick={() => remote.setPendingStop({ hostId: tab.hostId, session, ...(running ? {} : { action: "forget" as const }) })}>
                    {running ? t("remote.sessions.stop") : t("remote.sessions.forget")}
                </button>
            </div>
            {hostError && <RemoteErrorMessage slot={tab.hostId} text={hostError} />}
            <RemoteSessionTerminal hostId={tab.hostId} session={session} active={active} />
        </div>
    );
}

export function RemoteWorkbenchMain({ visible }: { visible: boolean }) {
    const { t } = useTranslation();
    const remote = remoteWorkspace();
    const openTabs = useRemote((state) => state.openTabs);
    const activeTab = useRemote((state) => state.activeTab);
    const hosts = useRemote((state) => state.hosts);
    const sessionsByHost = useRemote((state) => state.sessionsByHost);
    const connections = useRemote((state) => state.connections);
    const selected = useRemote((state) => state.hosts.find((host) => host.id === state.selectedHostId) ?? null);
    const selectedLabel = useRemote((state) => (state.selectedHostId === null ? "" : stateLabel(t, state, state.selectedHostId)));
    const find = (tab: RemoteTab) => sessionsByHost[tab.hostId]?.find((session) => session.id === tab.sessionId);
    const isActive = (tab: RemoteTab) => activeTab !== null && activeTab.hostId === tab.hostId && activeTab.sessionId === tab.sessionId;
    return (
        <main className="mivora-remote-workbench" data-remote-workbench="" style={{ display: visible ? undefined : "none" }}>
            <nav className="mivora-remote-tabs" role="tablist">
                <div role="tab" tabIndex={0} aria-selected={activeTab === null} className={activeTab === null ? "is-active" : ""} onClick={() => remote.openHostOverview()} onKeyDown={(event) => (event.key === "Enter" || event.key === " ") && remote.openHostOverview()}>
                    {selected?.name ?? t("remote.host.overview")}
                </div>
                {openTabs.map((tab) => {
                    const session = find(tab);
                    const title = session?.title || (session ? agentName(t, session.agentId) : tab.sessionId);
                    const dot = connections[tab.hostId]?.state === "connected" ? (session?.taskState ?? "unknown") : "disconnected";
                    return (
                        <div key={`${tab.hostId}/${tab.sessionId}`} role="tab" tabIndex={0} aria-selected={isActive(tab)} data-remote-tab={tab.sessionId} className={isActive(tab) ? "is-active" : ""} title={`${title} · ${session?.cwd ?? ""}`} onClick={() => remote.openRemoteTab(tab.hostId, tab.sessionId)} onKeyDown={(event) => (event.key === "Enter" || event.key === " ") && remote.openRemoteTab(tab.hostId, tab.sessionId)}>
                            <span className={`mivora-remote-dot is-${dot}`} />
                            {title}
                            <button type="button" aria-label={t("remote.sessions.closeTabHint")} title={t("remote.sessions.closeTabHint")} onClick={(event) => { event.stopPropagation(); remote.closeRemoteTab(tab.hostId, tab.sessionId); }}>×</button>
                        </div>
                    );
                })}
                <button type="button" onClick={openNewSession}>{t("remote.sessions.newTitle")}</button>
                {selected !== null && (
                    <span className="mivora-remote-tabs-end">
                        <span>{selectedLabel}</span>
                        {connections[selected.id]?.state === "connected" && <button type="button" onClick={() => void remote.createSession(selected.id, "shell").catch(() => undefined)}>{t("remote.sessions.shell")}</button>}
                        <ConnectButton hostId={selected.id} />
                    </span>
                )}
            </nav>
            <div className="mivora-remote-stage">
                {activeTab === null && (selected === null ? <Welcome /> : <HostOverview host={selected} visible={visible} />)}
                {openTabs.map((tab) => (
                    <SessionTab key={`${tab.hostId}/${tab.sessionId}/${find(tab)?.instanceId ?? ""}`} tab={tab} session={find(tab)} host={hosts.find((host) => host.id === tab.hostId)} active={visible && isActive(tab)} />
                ))}
            </div>
        </main>
    );
}
