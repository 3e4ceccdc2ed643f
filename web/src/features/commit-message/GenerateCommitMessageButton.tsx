// The commit box's "generate message" button: asks the default agent to write the message for the
// current changes with the chosen commit-message profile, and fills the message field with the
// answer; a failure shows its kind (rate limit, login, quota, network, time-out, ...).
import { Dropdown } from "antd";
import { RobotOutlined } from "@ant-design/icons";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../../bridge";
import { useAppStore } from "../../app/appStores";
import { showToast } from "../../toast/showToast";
import { generationFailureText, pickProfile, readGenerationFailure } from "./commitMessageModel";

export interface GenerateCommitMessageButtonProps {
    projectPath: string;
    hasChanges: boolean;
    onMessage(message: string): void;
}

export function GenerateCommitMessageButton({ projectPath, hasChanges, onMessage }: GenerateCommitMessageButtonProps) {
    const { t } = useTranslation();
    const agentId = useAppStore((state) => state.defaultAgentId);
    const profiles = useAppStore((state) => state.gitCommitMessageProfiles);
    const defaultId = useAppStore((state) => state.defaultGitCommitMessageProfileId);
    const [chosen, setChosen] = useState<string | null>(null);
    const [running, setRunning] = useState(false);

    const generate = async () => {
        if (running) return;
        if (!agentId) {
            showToast.warning(t("settings.agents.defaultRequired"));
            return;
        }
        const profile = pickProfile(profiles, chosen, defaultId);
        if (profile === null) {
            showToast.warning(t("sidebar.gitCommitMessageProfileRequired"));
            return;
        }
        if (!hasChanges) {
            showToast.warning(t("sidebar.gitNoChanges"));
            return;
        }
        setRunning(true);
        try {
            const answer = await invoke<string>("git_generate_commit_message", { projectPath, agentId, profileInstructions: profile.instructions });
            const message = typeof answer === "string" ? answer.trim() : "";
            if (message !== "") {
                onMessage(message);
                showToast.success(t("sidebar.gitGenerateCommitMessageSuccessWithProfile", { profile: profile.name }));
            }
        } catch (error) {
            showToast.error(generationFailureText(readGenerationFailure(error), t));
        } finally {
            setRunning(false);
        }
    };

    return (
        <Dropdown.Button
            size="small"
            data-action="git-generate-commit-message"
            loading={running}
            disabled={!hasChanges}
            onClick={() => void generate()}
            menu={{
                selectable: true,
                selectedKeys: [pickProfile(profiles, chosen, defaultId)?.id ?? ""],
                items: profiles.map((profile) => ({ key: profile.id, label: profile.name })),
                onClick: ({ key }) => setChosen(key),
            }}
        >
            <RobotOutlined /> {t("sidebar.gitGenerateCommitMessage")}
        </Dropdown.Button>
    );
}
