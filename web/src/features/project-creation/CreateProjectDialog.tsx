// Creating a project: a location (the folder dialog, or typed where the window has none) and a
// folder name; the new folder is made inside the location and then opened like any project.
import { PlusOutlined } from "@ant-design/icons";
import { Button, Input } from "antd";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../../bridge";
import { isFolderPickerUnavailable, pickFolder } from "../../bridge/commands";
import { errorText } from "../../core/errorText";
import { PromptModal } from "../../components/PromptModal";

export function createProjectFolder(location: string, name: string): Promise<string> {
    return invoke<string>("create_project_directory", { projectPath: location, parentPath: location, name: name.trim() });
}

export function CreateProjectButton({ onCreated, disabled = false }: { onCreated(path: string): void; disabled?: boolean }) {
    const { t } = useTranslation();
    const [open, setOpen] = useState(false);
    return (
        <>
            <Button autoInsertSpace={false} size="large" icon={<PlusOutlined />} data-action="create-project" disabled={disabled} onClick={() => setOpen(true)}>
                {t("projectLauncher.createProject")}
            </Button>
            <CreateProjectDialog open={open} onClose={() => setOpen(false)} onCreated={onCreated} />
        </>
    );
}

export function CreateProjectDialog({ open, onClose, onCreated }: { open: boolean; onClose(): void; onCreated(path: string): void }) {
    const { t } = useTranslation();
    const setOpen = (next: boolean) => {
        if (!next) onClose();
    };
    const [location, setLocation] = useState("");
    const [name, setName] = useState("");
    const [busy, setBusy] = useState(false);
    const [error, setError] = useState<string | null>(null);

    const choose = async () => {
        try {
            const folder = await pickFolder();
            if (folder !== null) setLocation(folder);
        } catch (failure) {
            if (!isFolderPickerUnavailable(failure)) setError(errorText(failure));
        }
    };

    const create = async () => {
        if (location.trim() === "" || name.trim() === "") {
            setError(t("projectLauncher.createNeedsLocationAndName"));
            return;
        }
        setBusy(true);
        setError(null);
        try {
            const created = await createProjectFolder(location.trim(), name);
            setOpen(false);
            setName("");
            onCreated(created);
        } catch (failure) {
            setError(errorText(failure));
        } finally {
            setBusy(false);
        }
    };

    return (
        <>
            <PromptModal open={open} width={480} title={t("projectLauncher.createProject")} busy={busy} dialog="create-project" onCancel={() => setOpen(false)}>
                <div className="mivora-create-project">
                    <label>
                        <span>{t("projectLauncher.createLocation")}</span>
                        <Input name="createLocation" value={location} onChange={(event) => setLocation(event.target.value)} addonAfter={<button type="button" data-action="choose-location" onClick={() => void choose()}>{t("projectLauncher.createChooseLocation")}</button>} />
                    </label>
                    <label>
                        <span>{t("projectLauncher.createName")}</span>
                        <Input name="createName" value={name} onChange={(event) => setName(event.target.value)} onPressEnter={() => void create()} />
                    </label>
                    {error !== null && <p className="mivora-create-project-error" role="alert">{error}</p>}
                    <div className="mivora-create-project-actions">
                        <Button onClick={() => setOpen(false)} disabled={busy}>{t("sidebar.cancel")}</Button>
                        <Button type="primary" data-action="confirm-create-project" loading={busy} onClick={() => void create()}>{t("projectLauncher.create")}</Button>
                    </div>
                </div>
            </PromptModal>
        </>
    );
}
