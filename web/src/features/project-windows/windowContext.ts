// Which project this window shows. The application owns that; the page reads it at start and
// follows "window-context-updated", and never derives it from the window label.
import { projectNameFromPath } from "../../workspace/workspace";

export const WINDOW_CONTEXT_UPDATED = "window-context-updated";

export interface WindowProjectContext {
    windowLabel: string;
    mode: "launcher" | "project";
    projectPath: string | null;
    projectName: string | null;
}

export interface CurrentProject {
    path: string;
    name: string;
}

/** The context as the page uses it, or null for a value that is not one. A project context needs a
 * path; its name falls back to the path's last segment. */
export function parseWindowContext(value: unknown): WindowProjectContext | null {
    if (value === null || typeof value !== "object") return null;
    const raw = value as Record<string, unknown>;
    if (typeof raw.windowLabel !== "string") return null;
    if (raw.mode === "launcher") return { windowLabel: raw.windowLabel, mode: "launcher", projectPath: null, projectName: null };
    if (raw.mode !== "project" || typeof raw.projectPath !== "string" || raw.projectPath.length === 0) return null;
    const name = typeof raw.projectName === "string" && raw.projectName.length > 0 ? raw.projectName : projectNameFromPath(raw.projectPath);
    return { windowLabel: raw.windowLabel, mode: "project", projectPath: raw.projectPath, projectName: name };
}

export function currentProjectOf(context: WindowProjectContext | null): CurrentProject | null {
    return context?.mode === "project" && context.projectPath !== null ? { path: context.projectPath, name: context.projectName ?? projectNameFromPath(context.projectPath) } : null;
}

/** Where a project opens: this window, a new one, or whichever the application picks. */
export type OpenDisposition = "current_window" | "new_window" | "auto";

/** The choice the user makes between this window and a new one. */
export type WindowChoice = Exclude<OpenDisposition, "auto">;
