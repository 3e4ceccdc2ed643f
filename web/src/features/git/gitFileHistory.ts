// "mivora:git-file-history-open" {projectPath, path}: show one file's history in the graph. Every
// request is remembered until the panel of that project takes it, so that a panel that mounts
// later (the sidebar switched to git by the same click) still sees it.
import { sameProjectPath } from "./gitStatusModel";

export const GIT_FILE_HISTORY_EVENT = "mivora:git-file-history-open";

let pending: { projectPath: string; path: string } | null = null;

if (typeof window !== "undefined") {
    // Registered when the module loads, so before any panel's listener: the panel finds it pending.
    window.addEventListener(GIT_FILE_HISTORY_EVENT, (event) => {
        const detail = (event as CustomEvent<{ projectPath?: unknown; path?: unknown } | undefined>).detail;
        if (typeof detail?.projectPath === "string" && typeof detail.path === "string" && detail.path !== "")
            pending = { projectPath: detail.projectPath, path: detail.path };
    });
}

export function openGitFileHistory(projectPath: string, path: string): void {
    window.dispatchEvent(new CustomEvent(GIT_FILE_HISTORY_EVENT, { detail: { projectPath, path } }));
}

/** The remembered request for this project, taken (once). */
export function takeFileHistoryRequest(projectPath: string): string | null {
    if (pending === null || !sameProjectPath(pending.projectPath, projectPath)) return null;
    const { path } = pending;
    pending = null;
    return path;
}
