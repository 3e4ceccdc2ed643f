// The typed-path form: a project folder's path, trimmed, opened on submit. The launcher carries it,
// and so does the prompt that stands in for the folder picker where there is none.
import { useState } from "react";
import { Button, Input } from "antd";
import { useTranslation } from "react-i18next";

export interface ProjectPathFormProps {
    /** A typed path, trimmed and never empty. */
    onOpenPath(path: string): void;
    /** While a project is being opened the form takes no new request. */
    busy?: boolean;
    autoFocus?: boolean;
    className?: string;
}

export function ProjectPathForm({ onOpenPath, busy = false, autoFocus = false, className }: ProjectPathFormProps) {
    const { t } = useTranslation();
    const [path, setPath] = useState("");
    const typed = path.trim();
    return (
        <form
            className={className}
            onSubmit={(event) => {
                event.preventDefault();
                if (typed.length > 0 && !busy) onOpenPath(typed);
            }}
        >
            <Input
                name="projectPath"
                aria-label={t("home.projectPathLabel")}
                placeholder={t("home.projectPathPlaceholder")}
                value={path}
                autoComplete="off"
                spellCheck={false}
                autoFocus={autoFocus}
                onChange={(event) => setPath(event.target.value)}
            />
            <Button autoInsertSpace={false} htmlType="submit" data-action="open-project" disabled={busy || typed.length === 0}>
                {t("home.openPath")}
            </Button>
        </form>
    );
}
