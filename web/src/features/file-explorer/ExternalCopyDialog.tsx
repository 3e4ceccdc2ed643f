// The dialog before files from outside the project are copied in (from the system clipboard or a
// drop from the desktop): the destination folder and, for a single source, its new name, and
// whether to open a copied file afterwards.
import { Checkbox, Input, Modal } from "antd";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { showToast } from "../../toast/showToast";
import { baseName, externalCopyNewName, externalCopyProblem } from "./explorerModel";

export interface ExternalCopyRequest {
    sources: string[];
    destination: string;
}

export interface ExternalCopyChoice {
    destination: string;
    newName: string | null;
    openAfterCopy: boolean;
}

export interface ExternalCopyDialogProps {
    request: ExternalCopyRequest;
    /** The names the destination holds now (for the name clash check). */
    listNames(destination: string): Promise<string[]>;
    /** Runs the copy; the dialog stays open while it runs and closes when it resolves. */
    onConfirm(choice: ExternalCopyChoice): Promise<void>;
    onCancel(): void;
}

export function ExternalCopyDialog({ request, listNames, onConfirm, onCancel }: ExternalCopyDialogProps) {
    const { t } = useTranslation();
    const single = request.sources.length === 1;
    const [destination, setDestination] = useState(request.destination);
    const [name, setName] = useState(single ? baseName(request.sources[0]!) : "");
    const [openAfterCopy, setOpenAfterCopy] = useState(false);
    const [busy, setBusy] = useState(false);

    const confirm = async () => {
        if (busy) return;
        setBusy(true);
        try {
            const renamed = externalCopyNewName(request.sources, name);
            let existingNames: string[] = [];
            if (renamed !== null && destination.trim() !== "") {
                try {
                    existingNames = await listNames(destination.trim());
                } catch {
                    existingNames = [];
                }
            }
            const problem = externalCopyProblem({ destination, sources: request.sources, name, existingNames });
            if (problem !== null) {
                showToast.warning(t(problem));
                return;
            }
            await onConfirm({ destination: destination.trim(), newName: renamed, openAfterCopy });
        } finally {
            setBusy(false);
        }
    };

    return (
        <Modal
            open
            title={t("sidebar.externalCopyTitle")}
            okText={t("sidebar.confirm")}
            cancelText={t("sidebar.cancel")}
            confirmLoading={busy}
            onOk={() => void confirm()}
            onCancel={onCancel}
            destroyOnHidden
        >
            <div className="mivora-external-copy" data-dialog="external-copy">
                <ul className="mivora-external-copy-sources">
                    {request.sources.map((source) => (
                        <li key={source} title={source}>{source}</li>
                    ))}
                </ul>
                <label className="mivora-external-copy-field">
                    <span>{t("sidebar.externalCopyDestination")}</span>
                    <Input value={destination} data-field="destination" onChange={(event) => setDestination(event.target.value)} />
                </label>
                {single && (
                    <label className="mivora-external-copy-field">
                        <span>{t("sidebar.externalCopyName")}</span>
                        <Input value={name} data-field="name" onChange={(event) => setName(event.target.value)} onPressEnter={() => void confirm()} />
                    </label>
                )}
                <Checkbox checked={openAfterCopy} data-field="open-after-copy" onChange={(event) => setOpenAfterCopy(event.target.checked)}>
                    {t("sidebar.externalCopyOpenAfter")}
                </Checkbox>
            </div>
        </Modal>
    );
}
