// The add-skill dialog: create a new skill or import a folder holding SKILL.md, for one scope and
// any agents, with a preview of the skills folders that will receive it and who reads each.
import { Alert, Button, Checkbox, Input, Modal, Radio } from "antd";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { isFolderPickerUnavailable } from "../../../../bridge/commands";
import { errorText } from "../../../../core/errorText";
import { agentName } from "./agentNames";
import type { SkillCommands } from "./commands";
import { AGENT_KINDS, installTargets, type AgentKind, type SkillInfo, type SkillRootInfo, type SkillScope } from "./skillsModel";

export interface AddSkillDialogProps {
    commands: SkillCommands;
    projectPath: string | null;
    roots: readonly SkillRootInfo[];
    onInstalled: (skills: SkillInfo[]) => void;
    onCancel: () => void;
}

export function AddSkillDialog({ commands, projectPath, roots, onInstalled, onCancel }: AddSkillDialogProps) {
    const { t } = useTranslation();
    const [mode, setMode] = useState<"create" | "import">("create");
    const [scope, setScope] = useState<SkillScope>(projectPath === null ? "user" : "workspace");
    const [agents, setAgents] = useState<AgentKind[]>(["claude"]);
    const [name, setName] = useState("");
    const [description, setDescription] = useState("");
    const [folder, setFolder] = useState("");
    const [error, setError] = useState<string | null>(null);
    const [busy, setBusy] = useState(false);

    const targets = installTargets(roots, agents, scope);
    const problem =
        agents.length === 0 ? t("settings.skills.addDialog.needAgent")
        : mode === "create" && name.trim() === "" ? t("settings.skills.addDialog.needName")
        : mode === "import" && folder.trim() === "" ? t("settings.skills.addDialog.needFolder")
        : null;

    const choose = async () => {
        try {
            const picked = await commands.pickFolder();
            if (picked !== null) setFolder(picked);
        } catch (failure) {
            setError(isFolderPickerUnavailable(failure) ? t("settings.skills.addDialog.folderPickerUnavailable") : errorText(failure));
        }
    };

    const submit = async () => {
        if (problem !== null) return;
        setBusy(true);
        setError(null);
        try {
            const installed = await commands.installSkill({
                agents,
                scope,
                name: mode === "create" ? name : "",
                description: mode === "create" ? description : "",
                sourceDirectory: mode === "import" ? folder.trim() : null,
                projectPath,
            });
            onInstalled(installed);
        } catch (failure) {
            setError(errorText(failure));
        } finally {
            setBusy(false);
        }
    };

    return (
        <Modal
            open
            title={t("settings.skills.addDialog.title")}
            onCancel={onCancel}
            destroyOnHidden
            footer={[
                <Button key="cancel" onClick={onCancel}>
                    {t("settings.skills.addDialog.cancel")}
                </Button>,
                <Button key="add" type="primary" data-skill-add-submit disabled={problem !== null} loading={busy} onClick={() => void submit()}>
                    {t("settings.skills.addDialog.submit")}
                </Button>,
            ]}
        >
            <div className="skill-add" data-skill-add-dialog>
                <Radio.Group
                    value={mode}
                    onChange={(event) => setMode(event.target.value as "create" | "import")}
                    options={[
                        { value: "create", label: <span data-skill-add-mode="create">{t("settings.skills.addDialog.create")}</span> },
                        { value: "import", label: <span data-skill-add-mode="import">{t("settings.skills.addDialog.import")}</span> },
                    ]}
                />
                <label className="skill-add__field">
                    <span>{t("settings.skills.addDialog.scope")}</span>
                    <Radio.Group
                        value={scope}
                        onChange={(event) => setScope(event.target.value as SkillScope)}
                        options={[
                            { value: "workspace", label: <span data-skill-add-scope="workspace">{t("settings.scope.workspace")}</span>, disabled: projectPath === null },
                            { value: "user", label: <span data-skill-add-scope="user">{t("settings.scope.user")}</span> },
                        ]}
                    />
                </label>
                <div className="skill-add__field">
                    <span>{t("settings.skills.addDialog.agents")}</span>
                    <Checkbox.Group
                        value={agents}
                        onChange={(value) => setAgents(AGENT_KINDS.filter((agent) => (value as AgentKind[]).includes(agent)))}
                        options={AGENT_KINDS.map((agent) => ({ value: agent, label: <span data-skill-add-agent={agent}>{agentName(agent)}</span> }))}
                    />
                </div>
                {mode === "create" ? (
                    <>
                        <label className="skill-add__field">
                            <span>{t("settings.skills.addDialog.name")}</span>
                            <Input data-skill-add-name value={name} onChange={(event) => setName(event.target.value)} />
                        </label>
                        <label className="skill-add__field">
                            <span>{t("settings.skills.addDialog.description")}</span>
                            <Input.TextArea data-skill-add-description rows={3} value={description} onChange={(event) => setDescription(event.target.value)} />
                        </label>
                    </>
                ) : (
                    <label className="skill-add__field">
                        <span>{t("settings.skills.addDialog.folder")}</span>
                        <span className="skill-add__folder">
                            <Input
                                data-skill-add-folder
                                placeholder={t("settings.skills.addDialog.folderPlaceholder")}
                                value={folder}
                                onChange={(event) => setFolder(event.target.value)}
                            />
                            <Button onClick={() => void choose()}>{t("settings.skills.addDialog.chooseFolder")}</Button>
                        </span>
                    </label>
                )}
                {targets.length > 0 && (
                    <div className="skill-add__preview" data-skill-add-preview>
                        <span>{t("settings.skills.addDialog.preview")}</span>
                        <ul>
                            {targets.map((target) => (
                                <li key={target.folder} data-skill-add-target={target.folder}>
                                    <code>{target.folder}</code>
                                    <span>{t("settings.skills.addDialog.readBy", { agents: target.readers.map(agentName).join(", ") })}</span>
                                </li>
                            ))}
                        </ul>
                    </div>
                )}
                {problem !== null && <span className="skill-add__problem">{problem}</span>}
                {error !== null && <Alert type="error" showIcon title={error} data-skill-add-error />}
            </div>
        </Modal>
    );
}
