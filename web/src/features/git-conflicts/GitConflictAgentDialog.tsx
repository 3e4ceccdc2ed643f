// Asking an agent to resolve the conflicts: the installed agents, a prompt prefilled with the
// project, the sorted conflicted paths and the operation, and a fresh look at the repository
// before sending (a changed conflict list rebuilds the prompt instead of sending a stale one).
import { Input, Modal, Radio } from "antd";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { agentCliInspection, type AgentCliInfo } from "../../agents/agentCliInspection";
import { showToast } from "../../toast/showToast";
import { gitCommands } from "../git/gitCommands";
import { operationLabelKey } from "../git/gitStatusModel";
import { conflictDrafts } from "./conflictDrafts";
import { conflictAgentPromptValues } from "./conflictModel";

export interface GitConflictAgentDialogProps {
    open: boolean;
    projectPath: string;
    operationState: string | null;
    conflicted: string[];
    panelBusy(projectPath: string): boolean;
    onClose(): void;
    onAsk(agentId: string, prompt: string): void;
}

function sameList(a: string[], b: string[]): boolean {
    return a.length === b.length && a.every((value, i) => value === b[i]);
}

export function GitConflictAgentDialog({ open, projectPath, operationState, conflicted, panelBusy, onClose, onAsk }: GitConflictAgentDialogProps) {
    const { t } = useTranslation();
    const [agents, setAgents] = useState<AgentCliInfo[]>([]);
    const [agentId, setAgentId] = useState<string | null>(null);
    const [basis, setBasis] = useState({ operationState, conflicted });
    const promptFor = (state: string | null, paths: string[]) => t("sidebar.gitConflictAgentPrompt", conflictAgentPromptValues(projectPath, paths, t(operationLabelKey(state))));
    const [prompt, setPrompt] = useState(() => promptFor(operationState, conflicted));

    useEffect(() => {
        if (!open) return;
        setBasis({ operationState, conflicted });
        setPrompt(promptFor(operationState, conflicted));
        void agentCliInspection()
            .get()
            .then((found) => {
                const installed = found.filter((agent) => agent.installed);
                setAgents(installed);
                setAgentId((current) => current ?? installed[0]?.id ?? null);
            })
            .catch(() => setAgents([]));
        // Only a new opening prefills the prompt again.
        // eslint-disable-next-line react-hooks/exhaustive-deps
    }, [open]);

    const send = async () => {
        if (agentId === null) return;
        const [info, statuses] = await Promise.all([gitCommands.repoInfo(projectPath), gitCommands.status(projectPath)]);
        const state = info.branchInfo?.operationState ?? null;
        const paths = [...new Set(statuses.filter((file) => file.statusType === "conflicted").map((file) => file.path))].sort();
        if (state !== basis.operationState || !sameList(paths, [...basis.conflicted].sort())) {
            setBasis({ operationState: state, conflicted: paths });
            setPrompt(promptFor(state, paths));
            showToast.warning(t("sidebar.gitConflictAgentChanged"));
            return;
        }
        if (panelBusy(projectPath) || conflictDrafts.isBusy(projectPath) || conflictDrafts.hasUnsavedEdit(projectPath)) {
            showToast.warning(t("sidebar.gitConflictBusy"));
            return;
        }
        onAsk(agentId, prompt);
        onClose();
    };

    return (
        <Modal open={open} width={720} title={t("sidebar.gitConflictAgentTitle")} onCancel={onClose} onOk={() => void send()} okButtonProps={{ disabled: agentId === null }}>
            {agents.length === 0 ? (
                <p>{t("sidebar.gitConflictAgentNone")}</p>
            ) : (
                <Radio.Group value={agentId} onChange={(event) => setAgentId(event.target.value as string)}>
                    {agents.map((agent) => (
                        <Radio key={agent.id} value={agent.id}>
                            {agent.name}
                        </Radio>
                    ))}
                </Radio.Group>
            )}
            <Input.TextArea data-git-conflict-agent-prompt value={prompt} autoSize={{ minRows: 6, maxRows: 16 }} onChange={(event) => setPrompt(event.target.value)} />
        </Modal>
    );
}
