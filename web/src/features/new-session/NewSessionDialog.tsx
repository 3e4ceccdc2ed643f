// The new-session dialog: choose an installed agent (with its version and the quota it has left),
// set its one launch option, see the exact command line that will run, name the session, create it.
// The rules live in newSessionModel.ts; this component holds the dialog's state for one opening.
import { Button, Modal, Progress, Tooltip } from "antd";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import type { AgentPermissionDefaults } from "../../agents/agentPermissions";
import { displayVersion, type AgentCliInfo } from "../../agents/agentCliInspection";
import type { AgentId } from "../../agents/agentProfiles";
import { commandPreview } from "./commandPreview";
import { isQuotaAgent, remainingPercent, type QuotaAgent } from "./launcherQuota";
import {
    canCreate,
    commitTypedName,
    dialogPermissions,
    LAUNCH_OPTIONS,
    offeredAgents,
    optionLabelKey,
    reconcileSelection,
    sessionName,
    skipsPermissions,
    stepSelection,
} from "./newSessionModel";
import "./newSessionDialog.css";

export const COPIED_MARK_MS = 1500;

export interface NewSessionDialogDeps {
    inspection: { stored(): AgentCliInfo[] | null; get(): Promise<AgentCliInfo[]> };
    /** The agent's usage snapshot; Claude's is the given session's. */
    readQuota(agent: QuotaAgent, claudeSessionId: string | null): Promise<unknown>;
    copy(text: string): Promise<void>;
    newId(): string;
    now(): number;
}

export interface NewSessionCreateRequest {
    sessionId: string;
    agentId: AgentId;
    name: string;
    permissions: AgentPermissionDefaults;
    titleSource: "manual" | "default";
}

export interface NewSessionDialogProps {
    open: boolean;
    /** Changes with every opening; an opening resets the dialog. */
    opening: number;
    projectPath: string;
    /** A Claude session of this project, whose usage Claude's quota is read from; null: none. */
    claudeSessionId: string | null;
    defaultAgentId: AgentId | null;
    permissionDefaults: AgentPermissionDefaults;
    /** Claude's effective effort in the project; null when not known. */
    claudeEffectiveEffort?: string | null;
    deps: NewSessionDialogDeps;
    onCreate(request: NewSessionCreateRequest): Promise<unknown>;
    onOpenAgentSettings(): void;
    onClose(): void;
}

type Detection = { agents: AgentCliInfo[] | null; running: boolean; failed: boolean };

interface Opening {
    openedAt: number;
    sessionId: string;
}

export function NewSessionDialog(props: NewSessionDialogProps) {
    const { t } = useTranslation();
    const { open, opening, deps, defaultAgentId, permissionDefaults } = props;
    const [session, setSession] = useState<Opening>(() => ({ openedAt: deps.now(), sessionId: deps.newId() }));
    const [detection, setDetection] = useState<Detection>({ agents: null, running: false, failed: false });
    const [selected, setSelected] = useState<AgentId | null>(null);
    const [chosen, setChosen] = useState<Partial<Record<AgentId, string>>>({});
    const [typedName, setTypedName] = useState<string | null>(null);
    const [editing, setEditing] = useState<string | null>(null);
    const [quotas, setQuotas] = useState<Partial<Record<AgentId, number>>>({});
    const [creating, setCreating] = useState(false);
    const [copied, setCopied] = useState(false);
    const creatingRef = useRef(false);
    const quotaRequested = useRef(new Set<AgentId>());

    // Opening resets the dialog and fills the agents from the stored inspection, then the fresh one.
    useEffect(() => {
        if (!open) return;
        let current = true;
        setSession({ openedAt: deps.now(), sessionId: deps.newId() });
        setSelected(null);
        setChosen({});
        setTypedName(null);
        setEditing(null);
        setQuotas({});
        setCopied(false);
        quotaRequested.current = new Set();
        const stored = deps.inspection.stored();
        setDetection({ agents: stored, running: true, failed: false });
        deps.inspection.get().then(
            (agents) => {
                if (current) setDetection({ agents, running: false, failed: false });
            },
            (error: unknown) => {
                console.warn("Agent detection failed:", error);
                if (current) setDetection((previous) => ({ agents: previous.agents, running: false, failed: previous.agents === null }));
            },
        );
        return () => {
            current = false;
        };
        // Only a new opening resets; the dependencies are read at that moment.
        // eslint-disable-next-line react-hooks/exhaustive-deps
    }, [open, opening]);

    const offered = useMemo(() => offeredAgents(detection.agents), [detection.agents]);
    const agentId = reconcileSelection(selected, offered, defaultAgentId);
    useEffect(() => {
        if (agentId !== selected) setSelected(agentId);
    }, [agentId, selected]);

    // Quotas: read once per opening for each offered agent that has one.
    useEffect(() => {
        if (!open) return;
        for (const entry of offered) {
            const id = entry.id;
            if (!isQuotaAgent(id) || quotaRequested.current.has(id)) continue;
            if (id === "claude" && props.claudeSessionId === null) continue;
            quotaRequested.current.add(id);
            const forOpening = opening;
            deps.readQuota(id, props.claudeSessionId).then(
                (snapshot) => {
                    const percent = remainingPercent(id, snapshot);
                    if (forOpening !== opening) return;
                    setQuotas((previous) => {
                        const { [id]: _dropped, ...rest } = previous;
                        return percent === null ? rest : { ...rest, [id]: percent };
                    });
                },
                (error: unknown) => console.warn("Launcher quota unavailable", id, error),
            );
        }
    }, [open, opening, offered, deps, props.claudeSessionId]);

    useEffect(() => {
        if (!copied) return;
        const timer = setTimeout(() => setCopied(false), COPIED_MARK_MS);
        return () => clearTimeout(timer);
    }, [copied]);

    const permissions = agentId === null ? permissionDefaults : dialogPermissions(permissionDefaults, agentId, chosen[agentId]);
    const { name, titleSource } = sessionName(typedName, agentId, session.openedAt);
    const preview =
        agentId === null ? null : commandPreview({ sessionId: session.sessionId, projectPath: props.projectPath, name, agentId, permissions });
    const skipping = agentId === null ? null : skipsPermissions(permissions, agentId);
    const createEnabled = canCreate({ selected: agentId, name, detecting: detection.running, creating });

    const create = async () => {
        if (!createEnabled || agentId === null || creatingRef.current) return;
        creatingRef.current = true;
        setCreating(true);
        try {
            await props.onCreate({ sessionId: session.sessionId, agentId, name: name.trim(), permissions, titleSource });
            props.onClose();
        } finally {
            creatingRef.current = false;
            setCreating(false);
        }
    };

    const onKeyDown = (event: ReactKeyboardEvent<HTMLDivElement>) => {
        if (editing !== null) return;
        if (event.altKey && (event.key === "ArrowLeft" || event.key === "ArrowRight")) {
            event.preventDefault();
            setSelected(stepSelection(agentId, offered, event.key === "ArrowRight" ? 1 : -1));
            return;
        }
        const target = event.target as HTMLElement;
        if (event.key === "Enter" && !event.altKey && target.tagName !== "SELECT" && target.tagName !== "BUTTON") {
            event.preventDefault();
            void create();
        }
    };

    const copyPreview = () => {
        if (preview === null) return;
        deps.copy(preview).then(
            () => setCopied(true),
            (error: unknown) => console.warn("Could not copy the command line:", error),
        );
    };

    const option = agentId === null ? undefined : LAUNCH_OPTIONS[agentId];

    let agentList: React.ReactNode;
    if (detection.agents === null) {
        agentList = <p className="mivora-new-session-note">{t(detection.failed ? "newSession.detectionFailed" : "newSession.detecting")}</p>;
    } else if (offered.length === 0) {
        agentList = <p className="mivora-new-session-note">{t("newSession.noAgents")}</p>;
    } else {
        agentList = (
            <div className="mivora-new-session-agents" role="radiogroup" aria-label={t("newSession.agent")}>
                {offered.map((entry) => {
                    const percent = quotas[entry.id];
                    return (
                        <button
                            type="button"
                            key={entry.id}
                            role="radio"
                            aria-checked={entry.id === agentId}
                            data-agent-id={entry.id}
                            className="mivora-new-session-agent"
                            onClick={() => setSelected(entry.id)}
                        >
                            <span className="mivora-new-session-agent-name">{entry.name}</span>
                            <span className="mivora-new-session-agent-version">{entry.version !== null ? displayVersion(entry.version) : t("newSession.versionUnknown")}</span>
                            {percent !== undefined && (
                                <Tooltip title={t("newSession.quotaRemaining", { percent })}>
                                    <span className="mivora-new-session-quota" data-quota={percent}>
                                        <Progress type="circle" size={28} percent={percent} format={() => `${percent}`} />
                                    </span>
                                </Tooltip>
                            )}
                        </button>
                    );
                })}
            </div>
        );
    }

    return (
        <Modal
            open={open}
            title={t("newSession.title")}
            onCancel={() => {
                if (editing === null) props.onClose();
            }}
            keyboard={editing === null}
            destroyOnHidden
            modalRender={(node) => <div onKeyDown={onKeyDown}>{node}</div>}
            footer={
                <Button type="primary" data-action="create-session" disabled={!createEnabled} loading={creating} onClick={() => void create()}>
                    {t("newSession.create")}
                </Button>
            }
        >
            <div className="mivora-new-session" data-new-session-dialog>
                {agentList}
                {agentId !== null && (
                    <>
                        <div className="mivora-new-session-row">
                            {option !== undefined && (
                                <label className="mivora-new-session-option">
                                    <span>{t(option.key === "effort" ? "newSession.effort" : "newSession.permissionMode")}</span>
                                    <select
                                        data-launch-option={option.key}
                                        value={chosen[agentId] ?? "inherit"}
                                        onChange={(event) => setChosen((previous) => ({ ...previous, [agentId]: event.target.value }))}
                                    >
                                        {option.values.map((value) => (
                                            <option key={value} value={value}>
                                                {t(optionLabelKey(agentId, value, props.claudeEffectiveEffort ?? null))}
                                            </option>
                                        ))}
                                    </select>
                                </label>
                            )}
                            {skipping !== null && (
                                <button type="button" className="mivora-new-session-permissions" data-permissions={skipping ? "yolo" : "manual"} onClick={props.onOpenAgentSettings}>
                                    {t(skipping ? "newSession.yoloActive" : "newSession.manualActive")}
                                </button>
                            )}
                        </div>
                        {preview !== null && (
                            <button type="button" className="mivora-new-session-preview" data-command-preview title={t("newSession.copyCommand")} onClick={copyPreview}>
                                <code>
                                    <span aria-hidden>$ </span>
                                    <span data-command-line>{preview}</span>
                                </code>
                                {copied && <span className="mivora-new-session-copied">{t("newSession.commandCopied")}</span>}
                            </button>
                        )}
                        <div className="mivora-new-session-name">
                            <span>{t("newSession.name")}</span>
                            {editing === null ? (
                                <button type="button" data-session-name onClick={() => setEditing(name)}>
                                    {name}
                                </button>
                            ) : (
                                <input
                                    autoFocus
                                    data-session-name-input
                                    value={editing}
                                    aria-label={t("newSession.name")}
                                    onChange={(event) => setEditing(event.target.value)}
                                    onBlur={() => setEditing(null)}
                                    onKeyDown={(event) => {
                                        if (event.key === "Enter") {
                                            event.preventDefault();
                                            event.stopPropagation();
                                            setTypedName(commitTypedName(typedName, editing, name));
                                            setEditing(null);
                                        } else if (event.key === "Escape") {
                                            event.preventDefault();
                                            event.stopPropagation();
                                            setEditing(null);
                                        }
                                    }}
                                />
                            )}
                        </div>
                    </>
                )}
            </div>
        </Modal>
    );
}
