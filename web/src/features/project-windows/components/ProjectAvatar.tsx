// A project's small icon, from the window's icon store: the chosen image or emoji, the detected
// icon in mode "auto", else two initials (or a folder mark) on the project's colour.
import { FolderFilled } from "@ant-design/icons";
import { useEffect } from "react";
import { iconProjectKey, shownIcon } from "../../project-icons/projectIconModel";
import { dropDetectedIcon, loadProjectIcons, refreshProjectIcon, useProjectIcons } from "../../project-icons/projectIconStore";
import "./projectAvatar.css";

export interface ProjectEntry {
    path: string;
    name: string;
    /** Address of the project's icon image, when the caller already has one. */
    iconSrc?: string | null;
}

export function ProjectAvatar({ project, size = 20 }: { project: ProjectEntry; size?: number }) {
    const key = iconProjectKey(project.path);
    const preference = useProjectIcons((state) => state.preferences[key]);
    const detected = useProjectIcons((state) => state.detected[key]?.src ?? null);

    useEffect(() => {
        void loadProjectIcons([project.path]).then(() => refreshProjectIcon(project.path));
    }, [project.path]);

    const style = { width: size, height: size, fontSize: Math.round(size * (size >= 28 ? 0.42 : 0.5)) };
    if (project.iconSrc) return <img className="mivora-project-avatar" src={project.iconSrc} alt="" style={style} draggable={false} />;
    const icon = shownIcon(project.name, project.path, preference, detected);
    if (icon.kind === "image") {
        return <img className="mivora-project-avatar" data-icon-kind="image" src={icon.src} alt="" style={style} draggable={false} onError={() => (icon.src === detected ? dropDetectedIcon(project.path) : undefined)} />;
    }
    return (
        <span className="mivora-project-avatar" data-icon-kind={icon.kind} aria-hidden="true" style={{ ...style, background: icon.color }}>
            {icon.kind === "folder" ? <FolderFilled /> : icon.text}
        </span>
    );
}
