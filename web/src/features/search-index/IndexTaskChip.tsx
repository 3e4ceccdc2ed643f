// The status bar's index task: shown while the project's index is building, stale or in trouble,
// with its progress. It reads the status when the project changes, follows "search-index-status"
// for the same project and, while the index works, reads it again every second.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useAppStore } from "../../app/appStores";
import { searchIndexCommands, type SearchIndexCommands } from "./searchIndexCommands";
import { TASK_POLL_MS, indexTask, sameProject, taskNeedsPolling, type ProjectSearchIndexStatus } from "./searchIndexModel";

export function IndexTaskChip({ commands = searchIndexCommands, onPresence }: { commands?: SearchIndexCommands; onPresence?(present: boolean): void }) {
    const projectPath = useAppStore((state) => state.currentProjectPath);
    return <IndexTaskChipView commands={commands} projectPath={projectPath} onPresence={onPresence} />;
}

export function IndexTaskChipView({ commands, projectPath, onPresence }: { commands: SearchIndexCommands; projectPath: string | null; onPresence?(present: boolean): void }) {
    const { t } = useTranslation();
    const [status, setStatus] = useState<ProjectSearchIndexStatus | null>(null);
    const [failed, setFailed] = useState(false);
    const project = useRef(projectPath);
    project.current = projectPath;

    useEffect(() => {
        setStatus(null);
        setFailed(false);
        if (projectPath === null) return;
        let live = true;
        let unlisten: (() => void) | null = null;
        const read = () =>
            void commands.status(projectPath).then(
                (loaded) => {
                    if (!live) return;
                    setStatus(loaded);
                    setFailed(false);
                },
                (error: unknown) => {
                    if (!live) return;
                    console.warn("Failed to load search index progress:", error);
                    setFailed(true);
                },
            );
        read();
        commands
            .onStatus((event) => {
                if (live && sameProject(event.projectPath, project.current)) setStatus(event);
            })
            .then(
                (stop) => {
                    if (live) unlisten = stop;
                    else stop();
                },
                (error: unknown) => console.warn("Failed to load search index progress:", error),
            );
        return () => {
            live = false;
            unlisten?.();
        };
    }, [commands, projectPath]);

    const polling = taskNeedsPolling(status);
    useEffect(() => {
        if (!polling || projectPath === null) return;
        const timer = setInterval(() => {
            void commands.status(projectPath).then(setStatus, () => setFailed(true));
        }, TASK_POLL_MS);
        return () => clearInterval(timer);
    }, [polling, projectPath, commands]);

    const task = indexTask(status, failed);
    const present = task !== null;
    useEffect(() => {
        onPresence?.(present);
    }, [onPresence, present]);
    if (task === null) return null;
    const label = t(`statusBar.backgroundTasks.index.${task.state}`);
    return (
        <span className="mivora-status-bar-index-task" data-status-index-task={task.state} title={task.error ?? label}>
            <span>{label}</span>
            {task.percent !== null && <span data-status-index-percent="">{` ${task.percent}%`}</span>}
        </span>
    );
}
