// Asks how the window closes: keep its sessions running in the background, or close now.
import { useEffect, useState } from "react";
import { Button, Checkbox } from "antd";
import { useTranslation } from "react-i18next";
import { PromptModal } from "../../../components/PromptModal";
import "../../../components/prompts.css";

export interface CloseWindowPromptProps {
    open: boolean;
    /** Whether "remember" starts ticked; it does unless the caller says otherwise. */
    defaultRemember?: boolean;
    /** While the chosen way of closing runs the choices do not take new clicks. */
    busy?: boolean;
    onKeepRunning(remember: boolean): void;
    onCloseNow(remember: boolean): void;
    onCancel(): void;
}

export function CloseWindowPrompt({ open, defaultRemember = true, busy = false, onKeepRunning, onCloseNow, onCancel }: CloseWindowPromptProps) {
    const { t } = useTranslation();
    const [remember, setRemember] = useState(defaultRemember);
    useEffect(() => {
        if (open) setRemember(defaultRemember);
    }, [open, defaultRemember]);

    return (
        <PromptModal open={open} width={640} title={t("background.closeTitle")} busy={busy} dialog="close-window" onCancel={onCancel}>
            <div className="mivora-close-choices">
                <button type="button" className="mivora-close-choice" data-action="keep-running" disabled={busy} onClick={() => onKeepRunning(remember)}>
                    <span className="mivora-close-choice-title">{t("background.keepRunning")}</span>
                    <span className="mivora-close-choice-hint">{t("background.keepRunningHint")}</span>
                </button>
                <button type="button" className="mivora-close-choice" data-action="close-now" disabled={busy} onClick={() => onCloseNow(remember)}>
                    <span className="mivora-close-choice-title">{t("background.closeNow")}</span>
                    <span className="mivora-close-choice-hint">{t("background.closeNowHint")}</span>
                </button>
            </div>
            <div className="mivora-prompt-footer">
                <Checkbox data-field="remember" checked={remember} disabled={busy} onChange={(event) => setRemember(event.target.checked)}>
                    {t("background.remember")}
                </Checkbox>
                <Button autoInsertSpace={false} data-action="cancel" disabled={busy} onClick={onCancel}>
                    {t("background.cancel")}
                </Button>
            </div>
        </PromptModal>
    );
}
