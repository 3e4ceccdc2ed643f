// The remote workspace's dialogs (host editor, new session, stop or forget, helper stop or
// uninstall); mounting it starts the connection poll and unmounting stops it.
import { Modal } from "antd";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import type { RemoteAgentId } from "../remoteModel";
import { agentName, useRemote } from "../remoteHooks";
import { remoteWorkspace } from "../remoteWorkspaceStore";
import { RemoteErrorMessage } from "./RemoteErrorMessage";

function HostEditor() {
    const { t } = useTranslation();
    const remote = remoteWorkspace();
    const open = useRemote((state) => state.editorOpen);
    const draft = useRemote((state) => state.hostDraft);
    const saving = useRemote((state) => state.pendingActions.save === true);
    return (
        <Modal open={open} maskClosable={false} destroyOnHidden title={draft.id ? t("remote.editor.editTitle") : t("remote.editor.addTitle")} okText={t("remote.editor.save")} cancelText={t("remote.editor.cancel")} confirmLoading={saving} onOk={() => void remote.saveHost()} onCancel={() => !saving && remote.setHostEditor(false)}>
            <p>{t("remote.editor.intro")}</p>
            <label className="mivora-remote-field">
                {t("remote.editor.name")}
                <input autoFocus maxLength={120} data-field="name" value={draft.name} onChange={(event) => remote.setHostDraft({ name: event.target.value })} />
            </label>
            <label className="mivora-remote-field">
                {t("remote.editor.target")}
                <input data-field="target" placeholder="user@example.com" value={draft.target} onChange={(event) => remote.setHostDraft({ target: event.target.value })} />
                <small>{t("remote.editor.targetHelp")}</small>
            </label>
            <label className="mivora-remote-field">
                {t("remote.editor.port")}
                <input inputMode="numeric" data-field="port" placeholder={t("remote.editor.portPlaceholder")} value={draft.port} onChange={(event) => remote.setHostDraft({ port: event.target.value })} />
            </label>
            <label className="mivora-remote-field">
                {t("remote.editor.identity")}
                <input data-field="identityFile" placeholder={t("remote.editor.identityPlaceholder")} value={draft.identityFile} onChange={(event) => remote.setHostDraft({ identityFile: event.target.value })} />
            </label>
            <RemoteErrorMessage slot="editor" />
        </Modal>
    );
}

function NewSessionDialog() {
    const { t } = useTranslation();
    const remote = remoteWorkspace();
    const open = useRemote((state) => state.newSessionModalOpen);
    const hosts = useRemote((state) => state.hosts);
    const connections = useRemote((state) => state.connections);
    const inspections = useRemote((state) => state.inspections);
    const connectedHosts = hosts.filter((host) => connections[host.id]?.state === "connected");
    const [hostId, setHostId] = useState("");
    const [agent, setAgent] = useState<RemoteAgentId>("codex");
    const [cwd, setCwd] = useState("~");
    const launching = useRemote((state) => hostId !== "" && state.pendingActions[`${hostId}:launch`] === true);
    useEffect(() => {
        if (!open) return;
        const state = remote.state;
        const selected = state.selectedHostId !== null && state.connections[state.selectedHostId]?.state === "connected" ? state.selectedHostId : null;
        setHostId(selected ?? hosts.find((host) => state.connections[host.id]?.state === "connected")?.id ?? "");
        setAgent(state.agentId);
        setCwd(state.cwd);
        // Taken from the store when the dialog opens only.
        // eslint-disable-next-line react-hooks/exhaustive-deps
    }, [open]);
    const installed = agent === "shell" || inspections[hostId]?.agents.find((entry) => entry.id === agent)?.installed === true;
    const allowed = hostId !== "" && installed && !launching;
    const start = () => {
        if (!allowed) return;
        remote.setLaunchDirectory(cwd);
        if (agent !== "shell") remote.setLaunchAgent(agent);
        remote.setError(hostId, null);
        void remote.createSession(hostId, agent, cwd).catch(() => undefined);
    };
    return (
        <Modal open={open} maskClosable={false} title={t("remote.sessions.newTitle")} okText={t("remote.launch.start")} cancelText={t("remote.editor.cancel")} okButtonProps={{ disabled: !allowed }} confirmLoading={launching} onOk={start} onCancel={() => !launching && remote.setNewSessionModalOpen(false)}>
            {connectedHosts.length === 0 ? (
                <p>{t("remote.launch.noHost")}</p>
            ) : (
                <>
                    <select value={hostId} data-field="host" onChange={(event) => setHostId(event.target.value)}>
                        {connectedHosts.map((host) => <option key={host.id} value={host.id}>{host.name} ({host.target})</option>)}
                    </select>
                    <select value={agent} data-field="agent" onChange={(event) => setAgent(event.target.value as RemoteAgentId)}>
                        {(["codex", "claude", "shell"] as const).map((id) => <option key={id} value={id}>{agentName(t, id)}</option>)}
                    </select>
                    <input value={cwd} data-field="cwd" onChange={(event) => setCwd(event.target.value)} onKeyDown={(event) => event.key === "Enter" && start()} />
                    {!installed && <p>{t("remote.agent.notInstalled")}</p>}
                    {hostId !== "" && <RemoteErrorMessage slot={hostId} />}
                </>
            )}
        </Modal>
    );
}

function StopDialog() {
    const { t } = useTranslation();
    const remote = remoteWorkspace();
    const pending = useRemote((state) => state.pendingStop);
    const running = useRemote((state) => pending !== null && (state.pendingActions[`${pending.hostId}:stop`] === true || state.pendingActions[`${pending.hostId}:forget`] === true));
    if (pending === null) return null;
    const forget = pending.action === "forget";
    const confirm = () => {
        const work = forget ? remote.forgetSession(pending.hostId, pending.session) : remote.stopSession(pending.hostId, pending.session);
        void work.catch(() => undefined);
    };
    return (
        <Modal open maskClosable={false} title={forget ? t("remote.sessions.forgetTitle") : t("remote.sessions.stopTitle")} okText={forget ? t("remote.sessions.forget") : t("remote.sessions.stop")} okButtonProps={{ danger: true }} cancelText={t("remote.editor.cancel")} confirmLoading={running} onOk={confirm} onCancel={() => !running && remote.setPendingStop(null)}>
            <p>{forget ? t("remote.sessions.forgetDescription", { name: pending.session.title }) : t("remote.sessions.stopDescription", { name: pending.session.title, pid: pending.session.pid })}</p>
            <RemoteErrorMessage slot={pending.hostId} />
        </Modal>
    );
}

function ServerDialog() {
    const { t } = useTranslation();
    const remote = remoteWorkspace();
    const pending = useRemote((state) => state.pendingServerAction);
    const running = useRemote((state) => pending !== null && state.pendingActions[`${pending.hostId}:server`] === true);
    if (pending === null) return null;
    const title = pending.action === "stop" ? t("remote.server.stop") : t("remote.server.uninstall");
    return (
        <Modal open maskClosable={false} title={title} okText={title} okButtonProps={{ danger: true }} cancelText={t("remote.editor.cancel")} confirmLoading={running} onOk={() => void remote.manageServer(pending.hostId, pending.action).catch(() => undefined)} onCancel={() => !running && remote.setPendingServerAction(null)}>
            <p>{t("remote.server.manageDescription")}</p>
            <RemoteErrorMessage slot={pending.hostId} />
        </Modal>
    );
}

export function RemoteWorkspaceModals() {
    useEffect(() => remoteWorkspace().startPoll(), []);
    return (
        <>
            <HostEditor />
            <NewSessionDialog />
            <StopDialog />
            <ServerDialog />
        </>
    );
}
