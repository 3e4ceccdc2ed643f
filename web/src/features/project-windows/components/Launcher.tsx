// The launcher home of a window without a project: open a folder, type a path, or pick a recent
// project.
import { Button } from "antd";
import { FolderOpenOutlined } from "@ant-design/icons";
import { memo } from "react";
import { useTranslation } from "react-i18next";
import { ProjectAvatar, type ProjectEntry } from "./ProjectAvatar";
import { ProjectPathForm } from "./ProjectPathForm";
import "./launcher.css";
import { CreateProjectButton } from "../../project-creation/CreateProjectDialog";

export interface LauncherProps {
    recentProjects: ProjectEntry[];
    onOpenFolder(): void;
    /** A typed path (trimmed, never empty) or a recent project's path. */
    onOpenPath(path: string): void;
    /** While a project is being opened the form and the list do not take new requests. */
    busy?: boolean;
}

export const Launcher = memo(function Launcher({ recentProjects, onOpenFolder, onOpenPath, busy = false }: LauncherProps) {
    const { t } = useTranslation();
    return (
        <section className="mivora-launcher" data-mode="launcher">
            <div className="mivora-launcher-body">
                <h2 className="mivora-launcher-title">{t("home.welcome")}</h2>
                <Button autoInsertSpace={false} type="primary" size="large" icon={<FolderOpenOutlined />} data-action="open-folder" disabled={busy} onClick={onOpenFolder}>
                    {t("home.openFolder")}
                </Button>
                <CreateProjectButton onCreated={onOpenPath} disabled={busy} />
                <ProjectPathForm className="mivora-launcher-path" onOpenPath={onOpenPath} busy={busy} />
                <div className="mivora-launcher-recent">
                    <h3>{t("home.recentProjects")}</h3>
                    {recentProjects.length === 0 ? (
                        <p className="mivora-launcher-empty">{t("home.noRecentProjects")}</p>
                    ) : (
                        <ul>
                            {recentProjects.map((project) => (
                                <li key={project.path}>
                                    <button
                                        type="button"
                                        data-recent-project={project.path}
                                        title={project.path}
                                        disabled={busy}
                                        onClick={() => onOpenPath(project.path)}
                                    >
                                        <ProjectAvatar project={project} size={28} />
                                        <span className="mivora-launcher-recent-text">
                                            <span className="mivora-launcher-recent-name">{project.name}</span>
                                            <span className="mivora-launcher-recent-path">{project.path}</span>
                                        </span>
                                    </button>
                                </li>
                            ))}
                        </ul>
                    )}
                </div>
            </div>
        </section>
    );
});
