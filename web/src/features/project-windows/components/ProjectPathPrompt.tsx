// The typed path in place of the folder picker, where the window has none (a page served without
// a desktop): "Open folder" asks for the folder's path instead.
import { useTranslation } from "react-i18next";
import { PromptModal } from "../../../components/PromptModal";
import { ProjectPathForm } from "./ProjectPathForm";
import "./launcher.css";

export interface ProjectPathPromptProps {
    open: boolean;
    busy: boolean;
    onOpenPath(path: string): void;
    onCancel(): void;
}

export function ProjectPathPrompt({ open, busy, onOpenPath, onCancel }: ProjectPathPromptProps) {
    const { t } = useTranslation();
    return (
        <PromptModal open={open} width={520} title={t("home.openPathTitle")} busy={busy} dialog="project-path" onCancel={onCancel}>
            <p>{t("home.folderPickerUnavailable")}</p>
            <ProjectPathForm className="mivora-launcher-path" onOpenPath={onOpenPath} busy={busy} autoFocus />
        </PromptModal>
    );
}
