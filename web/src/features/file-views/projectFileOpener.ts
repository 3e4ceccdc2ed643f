// How a project file named by a terminal link opens in the window: a binary file that is no
// Office document goes back to the system; a PDF, and a Markdown file named without a line, open
// as a preview tab; everything else opens as an editor tab, moved to the line and column when
// given. A window that switched project while the file was inspected opens nothing.
import { useEffect } from "react";
import { registerProjectFileOpener, type ProjectFileOpener } from "../terminal-extras/linkOpening";
import { fileCommands, type ProjectFileStatus } from "./fileCommands";
import { isMarkdownPath, isOfficePath, normalizeDocumentPath } from "./fileDocument";
import { listenForFileNavigation, requestFileNavigation, type FileNavigationDetail } from "./fileNavigation";

export interface ProjectFileOpenerDeps {
    inspect(projectPath: string, path: string): Promise<ProjectFileStatus>;
    /** The project the window shows now. */
    currentProjectPath(): string | null;
    openFile(path: string, permanent: boolean): void;
    navigate(detail: FileNavigationDetail): void;
    /** The window's project changed while the file was being inspected. */
    contextChanged(): void;
}

export function createProjectFileOpener(deps: ProjectFileOpenerDeps): ProjectFileOpener {
    return async ({ projectPath, path, line, column }) => {
        const status = await deps.inspect(projectPath, path);
        const current = deps.currentProjectPath();
        if (current === null || normalizeDocumentPath(current) !== normalizeDocumentPath(projectPath)) {
            deps.contextChanged();
            return true;
        }
        if (status.kind === "binary" && !isOfficePath(path)) return false;
        if (status.kind === "pdf" || (isMarkdownPath(path) && line === undefined)) {
            deps.openFile(path, false);
            return true;
        }
        if (line !== undefined) deps.navigate(column === undefined ? { path, lineNumber: line } : { path, lineNumber: line, startColumn: column });
        deps.openFile(path, true);
        return true;
    };
}

/** Registers the window's opener while the project's parts are shown. */
export function useProjectFileOpener(deps: Omit<ProjectFileOpenerDeps, "inspect" | "navigate">): void {
    const { currentProjectPath, openFile, contextChanged } = deps;
    useEffect(() => {
        listenForFileNavigation();
        registerProjectFileOpener(createProjectFileOpener({ inspect: fileCommands.inspect, navigate: requestFileNavigation, currentProjectPath, openFile, contextChanged }));
        return () => registerProjectFileOpener(null);
    }, [currentProjectPath, openFile, contextChanged]);
}
