// A slot's error: the translated text, and the original failure folded below it when it was mapped.
import { useTranslation } from "react-i18next";
import { errorLabel, useRemote } from "../remoteHooks";

export function RemoteErrorMessage({ slot, text }: { slot: string; text?: string | null }) {
    const { t } = useTranslation();
    const stored = useRemote((state) => state.errors[slot]);
    const detail = useRemote((state) => state.errorDetails[slot]);
    const shown = text ?? stored;
    if (!shown) return null;
    return (
        <div className="mivora-remote-error" role="alert" data-remote-error={slot}>
            <span>{errorLabel(t, shown)}</span>
            {detail !== undefined && text === undefined && (
                <details>
                    <summary>{t("remote.errors.diagnostic")}</summary>
                    <pre>{detail}</pre>
                </details>
            )}
        </div>
    );
}
