// The dock's file picker: the project's files matching what was typed.
import { Input, Modal } from "antd";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../core/errorText";
import { explorerCommands } from "../file-explorer/explorerCommands";
import { DOCK_PICKER_DELAY_MS, pickerFiles } from "./filePicker";

/** The dock's file picker: the project's files matching what was typed, searched 180 ms after the
 * last keystroke; only the newest search counts. */
export function DockFilePicker({ projectPath, onPick, onClose }: { projectPath: string; onPick(path: string): void; onClose(): void }) {
    const { t } = useTranslation();
    const [query, setQuery] = useState("");
    const [files, setFiles] = useState<Array<{ name: string; path: string }>>([]);
    const [error, setError] = useState<string | null>(null);
    const generation = useRef(0);
    useEffect(() => {
        const mine = ++generation.current;
        const trimmed = query.trim();
        if (trimmed === "") {
            setFiles([]);
            setError(null);
            return;
        }
        const timer = window.setTimeout(() => {
            explorerCommands.search(projectPath, trimmed).then(
                (entries) => {
                    if (mine !== generation.current) return;
                    setFiles(pickerFiles(entries));
                    setError(null);
                },
                (failure: unknown) => {
                    if (mine === generation.current) setError(errorText(failure));
                },
            );
        }, DOCK_PICKER_DELAY_MS);
        return () => window.clearTimeout(timer);
    }, [projectPath, query]);
    return (
        <Modal open title={t("auxiliaryDock.filePickerTitle")} footer={null} onCancel={onClose} width={560}>
            <div data-dock-file-picker="">
                <Input autoFocus data-dock-picker-input="" placeholder={t("auxiliaryDock.filePickerPlaceholder")} value={query} onChange={(event) => setQuery(event.target.value)} />
                {error !== null && <div className="mivora-dock-picker-error">{t("auxiliaryDock.filePickerFailed", { error })}</div>}
                <ul className="mivora-dock-picker-list">
                    {query.trim() !== "" && files.length === 0 && error === null && <li className="mivora-dock-picker-empty">{t("auxiliaryDock.filePickerEmpty")}</li>}
                    {files.map((file) => (
                        <li key={file.path} data-dock-picker-file={file.path} title={file.path} onClick={() => onPick(file.path)}>
                            <span className="mivora-dock-picker-name">{file.name}</span>
                            <span className="mivora-dock-picker-path">{file.path.startsWith(`${projectPath}/`) ? file.path.slice(projectPath.length + 1) : file.path}</span>
                        </li>
                    ))}
                </ul>
            </div>
        </Modal>
    );
}
