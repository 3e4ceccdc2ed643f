// A project's small icon: its own image when it has one, else its initial on a colour taken from
// its path.
import "./projectAvatar.css";

export interface ProjectEntry {
    path: string;
    name: string;
    /** Address of the project's icon image, when it has one. */
    iconSrc?: string | null;
}

function hue(path: string): number {
    let hash = 0;
    for (const char of path) hash = (hash * 31 + char.charCodeAt(0)) >>> 0;
    return hash % 360;
}

export function ProjectAvatar({ project, size = 20 }: { project: ProjectEntry; size?: number }) {
    const style = { width: size, height: size, fontSize: Math.round(size * 0.55) };
    if (project.iconSrc) return <img className="mivora-project-avatar" src={project.iconSrc} alt="" style={style} draggable={false} />;
    const initial = Array.from(project.name.trim())[0]?.toUpperCase() ?? "?";
    return (
        <span className="mivora-project-avatar" aria-hidden="true" style={{ ...style, background: `hsl(${hue(project.path)} 45% 42%)` }}>
            {initial}
        </span>
    );
}
