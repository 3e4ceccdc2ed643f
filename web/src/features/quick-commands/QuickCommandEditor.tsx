// The editor of one quick command (add or edit): label, action, agent, the command or prompt (a
// script can be chosen with the host's file dialog and is written as its command line) and
// whether Enter follows. Ctrl or Cmd + Enter saves. The caller sends the save.
import { useState } from "react";
import { Button, Checkbox, Input, Modal, Radio, Select } from "antd";
import { useTranslation } from "react-i18next";
import { AGENT_IDS, agentProfileOf } from "../../agents/agentProfiles";
import { invoke } from "../../bridge";
import { errorText } from "../../core/errorText";
import { commandFromDraft, MAX_COMMAND_CHARS, MAX_LABEL_CHARS, SCRIPT_EXTENSIONS, scriptCommand, type QuickCommand, type QuickCommandDraft } from "./quickCommands";

/** Asks the host's file dialog for a script; null when the user cancelled. */
export async function chooseScriptFile(title: string, scriptsName: string, allName: string): Promise<string | null> {
    const chosen = await invoke<unknown>("plugin:dialog|open", {
        directory: false,
        title,
        filters: [
            { name: scriptsName, extensions: [...SCRIPT_EXTENSIONS] },
            { name: allName, extensions: ["*"] },
        ],
    });
    return typeof chosen === "string" && chosen !== "" ? chosen : null;
}

export interface QuickCommandEditorProps {
    projectPath: string | null;
    editing: QuickCommand | null;
    agents?: readonly string[];
    /** The script chooser; the host's file dialog by default. */
    chooseScript?: () => Promise<string | null>;
    onCancel(): void;
    /** Saves; resolves false when the save failed (the editor stays open). */
    onSave(command: QuickCommand, previous: QuickCommand | null): Promise<boolean>;
}

function newId(): string {
    return typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : `qc-${Date.now()}-${Math.random().toString(36).slice(2)}`;
}

export function QuickCommandEditor({ projectPath, editing, agents = AGENT_IDS, chooseScript, onCancel, onSave }: QuickCommandEditorProps) {
    const { t } = useTranslation();
    const [scriptError, setScriptError] = useState<string | null>(null);
    const pickScript = async () => {
        try {
            const path = await (chooseScript ?? (() => chooseScriptFile(t("quickCommands.chooseScript"), t("quickCommands.scriptFiles"), t("quickCommands.allFiles"))))();
            setScriptError(null);
            if (path === null) return;
            const choice = scriptCommand(projectPath ?? "", path);
            setDraft((current) => ({ ...current, command: choice.command, label: current.label.trim() === "" ? choice.label : current.label }));
        } catch (error) {
            setScriptError(`${t("quickCommands.chooseScriptFailed")}: ${errorText(error)}`);
        }
    };
    const [draft, setDraft] = useState<QuickCommandDraft>(() => ({
        label: editing?.label ?? "",
        action: editing?.action ?? "terminal-command",
        agentId: editing?.agentId ?? null,
        command: editing?.command ?? "",
        appendEnter: editing?.appendEnter ?? true,
    }));
    const [problem, setProblem] = useState<string | null>(null);
    const [saving, setSaving] = useState(false);
    const patch = (next: Partial<QuickCommandDraft>) => setDraft((current) => ({ ...current, ...next }));
    const submit = async () => {
        const command = commandFromDraft(draft, projectPath, editing?.id ?? newId());
        if (typeof command === "string") {
            setProblem(command);
            return;
        }
        setProblem(null);
        setSaving(true);
        const done = await onSave(command, editing);
        setSaving(false);
        if (done) onCancel();
    };
    return (
        <Modal
            open
            title={t(editing === null ? "quickCommands.addTitle" : "quickCommands.editTitle")}
            okText={t("quickCommands.save")}
            cancelText={t("quickCommands.cancel")}
            confirmLoading={saving}
            onOk={() => void submit()}
            onCancel={onCancel}
            destroyOnHidden
        >
            <div
                className="mivora-quick-command-editor"
                data-quick-command-editor={editing === null ? "add" : "edit"}
                onKeyDown={(event) => {
                    if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
                        event.preventDefault();
                        void submit();
                    }
                }}
            >
                <label>{t("quickCommands.label")}</label>
                <Input aria-label="label" maxLength={MAX_LABEL_CHARS} value={draft.label} onChange={(e) => patch({ label: e.target.value })} />
                <label>{t("quickCommands.action")}</label>
                <Radio.Group
                    value={draft.action}
                    onChange={(e) => patch({ action: e.target.value })}
                    optionType="button"
                    options={[
                        { value: "terminal-command", label: t("quickCommands.actionTerminal") },
                        { value: "agent-prompt", label: t("quickCommands.actionAgent") },
                    ]}
                />
                {draft.action === "agent-prompt" && (
                    <>
                        <label>{t("quickCommands.agent")}</label>
                        {agents.length === 0 ? (
                            <div>{t("quickCommands.noInstalledAgents")}</div>
                        ) : (
                            <Select
                                aria-label="agent"
                                value={draft.agentId ?? undefined}
                                onChange={(value: string) => patch({ agentId: value })}
                                options={agents.map((id) => ({ value: id, label: agentProfileOf(id)?.displayName ?? id }))}
                                style={{ width: "100%" }}
                            />
                        )}
                    </>
                )}
                <label>{t(draft.action === "agent-prompt" ? "quickCommands.prompt" : "quickCommands.command")}</label>
                <Input.TextArea aria-label="command" rows={5} maxLength={MAX_COMMAND_CHARS} value={draft.command} onChange={(e) => patch({ command: e.target.value })} />
                {draft.action === "terminal-command" && (
                    <div style={{ margin: "4px 0" }}>
                        <Button size="small" data-quick-command-action="choose-script" onClick={() => void pickScript()}>
                            {t("quickCommands.chooseScript")}
                        </Button>
                        {scriptError !== null && (
                            <div className="mivora-form-error" data-script-error>
                                {scriptError}
                            </div>
                        )}
                    </div>
                )}
                <Checkbox checked={draft.appendEnter} onChange={(e) => patch({ appendEnter: e.target.checked })}>
                    {t("quickCommands.appendEnterHint")}
                </Checkbox>
                {problem !== null && (
                    <div className="mivora-form-error" data-form-error={problem}>
                        {t(`quickCommands.problems.${problem}`)}
                    </div>
                )}
            </div>
        </Modal>
    );
}
