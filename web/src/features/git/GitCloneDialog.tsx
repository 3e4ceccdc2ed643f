// Cloning from the project switcher: the source address, a location (folder chooser) and a folder
// name derived from the address until edited, an optional branch and a shallow clone. The clone
// runs in the background; its progress shows in the status bar (GitCloneTasks), where it can be
// cancelled, and a finished clone opens as a project.
import { Button, Checkbox, Input } from "antd";
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import i18next from "i18next";
import { listen } from "../../bridge";
import { isFolderPickerUnavailable, pickFolder } from "../../bridge/commands";
import { PromptModal } from "../../components/PromptModal";
import { showToast } from "../../toast/showToast";
import { gitCommands, gitErrorText } from "./gitCommands";
import { cloneFolderName } from "./gitRemoteModel";
import { cloneTasks, cloneTaskText, type CloneEventPayload } from "./gitClone";

export function cloneDestination(location: string, name: string): string {
    const base = location.trim().replace(/[\\/]+$/, "");
    return `${base}/${name.trim()}`;
}

export function GitCloneDialog({ open, onClose }: { open: boolean; onClose(): void }) {
    const { t } = useTranslation();
    const [url, setUrl] = useState("");
    const [location, setLocation] = useState("");
    const [name, setName] = useState("");
    const [nameEdited, setNameEdited] = useState(false);
    const [branch, setBranch] = useState("");
    const [shallow, setShallow] = useState(false);
    const [busy, setBusy] = useState(false);
    const [error, setError] = useState<string | null>(null);

    const choose = async () => {
        try {
            const folder = await pickFolder();
            if (folder !== null) setLocation(folder);
        } catch (failure) {
            if (!isFolderPickerUnavailable(failure)) setError(gitErrorText(failure));
        }
    };

    const start = async () => {
        if (url.trim() === "" || location.trim() === "" || name.trim() === "") {
            setError(t("projectLauncher.cloneNeedsFields"));
            return;
        }
        setBusy(true);
        setError(null);
        try {
            const started = await gitCommands.cloneRepository({
                remoteUrl: url.trim(),
                parentDirectory: location.trim(),
                directoryName: name.trim(),
                branch: branch.trim() === "" ? null : branch.trim(),
                shallow,
            });
            cloneTasks.started({ taskId: started.taskId, projectPath: started.projectPath, directoryName: name.trim(), remoteUrl: url.trim() });
            showToast.info(t("projectLauncher.cloneStartedInBackground"));
            setUrl("");
            setName("");
            setNameEdited(false);
            onClose();
        } catch (failure) {
            setError(gitErrorText(failure));
        } finally {
            setBusy(false);
        }
    };

    return (
        <PromptModal open={open} width={560} title={t("projectLauncher.cloneTitle")} busy={busy} dialog="git-clone" onCancel={onClose}>
            <div className="mivora-create-project">
                <label>
                    <span>{t("projectLauncher.cloneSource")}</span>
                    <Input
                        name="cloneUrl"
                        value={url}
                        onChange={(event) => {
                            setUrl(event.target.value);
                            if (!nameEdited) setName(cloneFolderName(event.target.value));
                        }}
                    />
                </label>
                <label>
                    <span>{t("projectLauncher.cloneLocation")}</span>
                    <Input
                        name="cloneLocation"
                        value={location}
                        onChange={(event) => setLocation(event.target.value)}
                        addonAfter={
                            <button type="button" data-action="clone-choose-location" onClick={() => void choose()}>
                                {t("projectLauncher.createChooseLocation")}
                            </button>
                        }
                    />
                </label>
                <label>
                    <span>{t("projectLauncher.cloneFolderName")}</span>
                    <Input
                        name="cloneName"
                        value={name}
                        onChange={(event) => {
                            setName(event.target.value);
                            setNameEdited(true);
                        }}
                    />
                </label>
                <label>
                    <span>{t("projectLauncher.cloneBranch")}</span>
                    <Input name="cloneBranch" value={branch} onChange={(event) => setBranch(event.target.value)} />
                </label>
                <Checkbox name="cloneShallow" checked={shallow} onChange={(event) => setShallow(event.target.checked)}>
                    {t("projectLauncher.cloneShallow")}
                </Checkbox>
                {location.trim() !== "" && name.trim() !== "" && <p className="mivora-row-dir" data-clone-destination>{cloneDestination(location, name)}</p>}
                {error !== null && (
                    <p className="mivora-create-project-error" role="alert">
                        {error}
                    </p>
                )}
                <div className="mivora-create-project-actions">
                    <Button type="primary" data-action="clone-start" loading={busy} onClick={() => void start()}>
                        {t("projectLauncher.cloneStart")}
                    </Button>
                </div>
            </div>
        </PromptModal>
    );
}

/** Follows the clone events for the window; a finished clone is opened with `openProject`. */
export function useCloneEvents(openProject: (path: string) => void): void {
    const open = useRef(openProject);
    open.current = openProject;
    useEffect(() => {
        let stop: (() => void) | null = null;
        let gone = false;
        const release = cloneTasks.onEffect((effect) => {
            if (effect.kind === "open") open.current(effect.projectPath);
            else showToast.error(effect.error || i18next.t("projectLauncher.cloneFailed"));
        });
        void listen<CloneEventPayload>("git-clone-task-event", (payload) => {
            if (payload) cloneTasks.apply(payload);
        })
            .then((unlisten) => {
                if (gone) unlisten();
                else stop = unlisten;
            })
            .catch((error: unknown) => console.warn("clone events:", error));
        return () => {
            gone = true;
            release();
            stop?.();
        };
    }, []);
}

/** The running clones with their progress and a cancel each (shown in the status bar). */
export function GitCloneTasks() {
    const { t } = useTranslation();
    const tasks = useSyncExternalStore(
        (listener) => cloneTasks.subscribe(listener),
        () => cloneTasks.list(),
    );
    if (tasks.length === 0) return null;
    return (
        <span className="mivora-clone-tasks" data-clone-tasks>
            {tasks.map((task) => (
                <span key={task.taskId} className="mivora-clone-task" data-clone-task={task.taskId} title={task.remoteUrl}>
                    {task.directoryName}: <span data-clone-progress>{cloneTaskText(task, (stage) => t(`projectLauncher.cloneStages.${stage}`, { defaultValue: stage }))}</span>
                    <Button
                        size="small"
                        type="link"
                        data-action="clone-cancel"
                        onClick={() => void gitCommands.cancelClone(task.taskId).catch((error: unknown) => showToast.error(gitErrorText(error)))}
                    >
                        {t("projectLauncher.cloneCancel")}
                    </Button>
                </span>
            ))}
        </span>
    );
}
