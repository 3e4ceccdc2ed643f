// Where a resolved file target opens. The system opens folders, files outside the project and
// media and archive files; project files open in the window's own file views when a handler is
// registered for them (the file views register one), else with the system too.
import type { TerminalLinkTarget } from "./commands";

const SYSTEM_EXTENSIONS = new Set(
    "mp3 wav flac aac m4a ogg oga opus wma aiff mid midi mp4 mkv avi mov webm wmv m4v mpeg mpg 3gp zip 7z rar gz bz2 xz tar zst tgz iso".split(" "),
);

export type LinkOpening = { via: "system"; path: string } | { via: "project"; path: string; line?: number; column?: number };

function extensionOf(path: string): string {
    const name = path.split(/[\\/]/).pop() ?? "";
    const dot = name.lastIndexOf(".");
    return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

/** How a target opens, before the file views decide between a preview and an editor. */
export function linkOpeningFor(target: TerminalLinkTarget, line?: number, column?: number): LinkOpening {
    if (!target.inProject || target.kind === "directory" || SYSTEM_EXTENSIONS.has(extensionOf(target.path))) {
        return { via: "system", path: target.path };
    }
    const opening: LinkOpening = { via: "project", path: target.path };
    if (line !== undefined) opening.line = line;
    if (column !== undefined) opening.column = column;
    return opening;
}

export type ProjectFileOpener = (request: { projectPath: string; path: string; line?: number; column?: number }) => Promise<boolean>;

let projectFileOpener: ProjectFileOpener | null = null;

/** The file views' handler for project files; answers false when it leaves the file to the system. */
export function registerProjectFileOpener(opener: ProjectFileOpener | null): void {
    projectFileOpener = opener;
}

export function currentProjectFileOpener(): ProjectFileOpener | null {
    return projectFileOpener;
}
