// Asks where a project opens: in this window (T) or in a new one (W); D toggles whether the
// answer is remembered.
import { useEffect, useRef, useState } from "react";
import { Alert, Button, Checkbox } from "antd";
import { useTranslation } from "react-i18next";
import { PromptModal } from "../../../components/PromptModal";
import "../../../components/prompts.css";
import type { WindowChoice } from "../windowContext";

export interface ProjectOpenChoiceProps {
    open: boolean;
    projectName: string;
    projectPath: string;
    /** The open is running: the choices wait for it. */
    busy?: boolean;
    /** The failure of the last attempt, shown after "sidebar.projectWindowOpenFailed". */
    error?: string | null;
    onChoose(disposition: WindowChoice, remember: boolean): void;
    onCancel(): void;
}

/** What a key pressed in the dialog does, or null for any other key. */
export function projectChoiceKey(event: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey" | "isComposing">): "current_window" | "new_window" | "toggle-remember" | null {
    if (event.ctrlKey || event.metaKey || event.altKey || event.isComposing) return null;
    switch (event.key.toLowerCase()) {
        case "t":
            return "current_window";
        case "w":
            return "new_window";
        case "d":
            return "toggle-remember";
        default:
            return null;
    }
}

export function ProjectOpenChoice({ open, projectName, projectPath, busy = false, error = null, onChoose, onCancel }: ProjectOpenChoiceProps) {
    const { t } = useTranslation();
    const [remember, setRemember] = useState(false);
    // The key handler reads the latest values without being registered again on every change.
    const live = useRef({ remember, busy, onChoose });
    live.current = { remember, busy, onChoose };

    useEffect(() => {
        if (open) setRemember(false);
    }, [open, projectPath]);

    useEffect(() => {
        if (!open) return;
        const onKey = (event: KeyboardEvent) => {
            if (event.repeat) return;
            const action = projectChoiceKey(event);
            if (action === null) return;
            event.preventDefault();
            event.stopPropagation();
            if (live.current.busy) return;
            if (action === "toggle-remember") setRemember((value) => !value);
            else live.current.onChoose(action, live.current.remember);
        };
        window.addEventListener("keydown", onKey, true);
        return () => window.removeEventListener("keydown", onKey, true);
    }, [open]);

    return (
        <PromptModal open={open} width={480} title={t("titleBar.openChoiceTitle", { name: projectName })} busy={busy} dialog="project-open-choice" onCancel={onCancel}>
            <p className="mivora-prompt-hint" title={projectPath}>
                {projectPath}
            </p>
            <div className="mivora-open-choices">
                <Button autoInsertSpace={false} type="primary" data-action="open-current-window" disabled={busy} onClick={() => onChoose("current_window", remember)}>
                    {t("titleBar.openInCurrentWindow")}
                    <kbd>T</kbd>
                </Button>
                <Button autoInsertSpace={false} data-action="open-new-window" disabled={busy} onClick={() => onChoose("new_window", remember)}>
                    {t("titleBar.openInNewWindow")}
                    <kbd>W</kbd>
                </Button>
            </div>
            <div className="mivora-prompt-footer">
                <Checkbox data-field="remember" checked={remember} disabled={busy} onChange={(event) => setRemember(event.target.checked)}>
                    {t("titleBar.rememberChoice")}
                    <kbd>D</kbd>
                </Checkbox>
            </div>
            {error !== null && error !== "" && (
                <Alert className="mivora-prompt-error" type="error" showIcon title={t("sidebar.projectWindowOpenFailed")} description={error} />
            )}
        </PromptModal>
    );
}
