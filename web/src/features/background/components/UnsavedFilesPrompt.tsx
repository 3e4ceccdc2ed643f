// Lists the documents that are still unsaved when the window closes or the application quits.
// With the intent "close" the choice also closes the window; with "resolve" it only settles those
// documents, and the user quits again afterwards.
import { Button } from "antd";
import { useTranslation } from "react-i18next";
import { PromptModal } from "../../../components/PromptModal";
import "../../../components/prompts.css";

export type UnsavedFilesIntent = "close" | "resolve";

export interface UnsavedFilesPromptProps {
    open: boolean;
    paths: string[];
    intent: UnsavedFilesIntent;
    busy?: boolean;
    onSave(): void;
    onDiscard(): void;
    onCancel(): void;
}

export function UnsavedFilesPrompt({ open, paths, intent, busy = false, onSave, onDiscard, onCancel }: UnsavedFilesPromptProps) {
    const { t } = useTranslation();
    const closing = intent === "close";
    return (
        <PromptModal
            open={open}
            width={560}
            title={t("background.unsavedTitle")}
            busy={busy}
            dialog="unsaved-files"
            data={{ "data-intent": intent }}
            maskClosable={false}
            onCancel={onCancel}
        >
            {!closing && <p className="mivora-prompt-hint">{t("background.unsavedResolveHint")}</p>}
            <ul className="mivora-unsaved-paths">
                {paths.map((path) => (
                    <li key={path} title={path}>
                        {path}
                    </li>
                ))}
            </ul>
            <div className="mivora-prompt-footer mivora-prompt-footer-end">
                <Button autoInsertSpace={false} data-action="cancel" disabled={busy} onClick={onCancel}>
                    {t("background.cancel")}
                </Button>
                <Button autoInsertSpace={false} danger data-action="discard" disabled={busy} onClick={onDiscard}>
                    {t(closing ? "background.discardAndClose" : "background.discardChanges")}
                </Button>
                <Button autoInsertSpace={false} type="primary" data-action="save" loading={busy} onClick={onSave}>
                    {t(closing ? "background.saveAndClose" : "background.saveChanges")}
                </Button>
            </div>
        </PromptModal>
    );
}
